// quillfern-inspect: shows a developer or a privacy reviewer what the library
// does for a given app: the report it sends, where its launch flag lives, and
// how to clear that flag. Every fact comes from the library's own code, with
// the main bundle and the user defaults pointed at the app.
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <quillfern/DownloadTracker.h>
#include <quillfern/Version.h>
#include <nlohmann/json.hpp>

#include "download_check/download_report.h"
#include "platform/linux/app_services.h"
#include "platform/linux/main_bundle.h"
#include "platform/plist/file_user_defaults.h"
#include "platform/plist/plist_bundle.h"
#include "platform/plist/property_list.h"
#include "platform/posix/files.h"
#include "platform/services.h"
#include "tracker/do_not_track.h"
#include "tracker/launch_flag.h"

namespace {

namespace fs = std::filesystem;
namespace platform = quillfern::platform;
namespace linux_impl = quillfern::platform::linux_impl;

constexpr const char* kProgram = "quillfern-inspect";

constexpr const char* kUsage =
    R"(usage: quillfern-inspect COMMAND APP [--named] [--executable NAME] [--json]
       quillfern-inspect --help | --version

Shows what the Quillfern library does for the app in the folder APP: the
folder that holds the app's Info.plist, the folder of its executable
(APP.app/Contents/MacOS, whose Info.plist is ../Info.plist), or the
application bundle APP.app itself.

Commands:
  report   print the six report entries exactly as the library sends them
           (one compact JSON object)
  flag     print the launch key, the user-defaults file, whether the launch
           flag is set and whether DO_NOT_TRACK in this environment turns
           tracking off; with --json, as one JSON object
           {"launchKey":...,"defaultsFile":...,"set":true|false|null,
           "doNotTrack":true|false}, and exit with 0 when the flag is set and
           3 when it is not; "set" is null, with exit status 1, when the
           user-defaults file is larger than 1 GiB, which neither the library
           nor the tool reads
  reset    clear the launch flag, so that the app's next launch reports its
           download again (refused for a user-defaults file over 1 GiB)

Options:
  --named            APP is the folder the app names as its bundle with
                     quillfern_set_main_bundle_path (or setMainBundlePath):
                     its Info.plist, or App.app's Contents/Info.plist, is
                     read as the library reads it then, and the executable
                     is not looked for in APP
  --executable NAME  the file name of the app's executable; needed only when
                     the app has no bundle identifier (the user-defaults file
                     and the vendor identifier are then named after it) and
                     the folder does not hold exactly one executable
  --json             (flag only) print JSON and tell the state by the exit
                     status
  -h, --help         show this help
  --version          show the version

The user-defaults file is found as the app would find it, from
XDG_CONFIG_HOME, HOME or the account's home folder.

Exit status:
  0 on success (flag --json: the flag is set)
  1 when the app cannot be inspected, or its user-defaults file is too
    large to be read
  2 on a usage error
  3 from flag --json when the flag is not set
)";

// The exit status of flag --json when the launch flag is not set.
constexpr int kFlagNotSet = 3;

// A failure to report to the user; the message is printed as it is.
struct Failure {
    std::string message;
    int status = 1;
};

[[noreturn]] void usageError(const std::string& problem) {
    throw Failure{problem + "\nTry '" + std::string(kProgram) + " --help'.", 2};
}

struct Arguments {
    std::string command;
    std::string app;
    std::optional<std::string> executable;
    bool named = false;
    bool json = false;
};

Arguments parseArguments(int argc, char** argv) {
    Arguments arguments;
    std::vector<std::string> positional;
    for (int i = 1; i < argc; ++i) {
        std::string argument = argv[i];
        if (argument == "-h" || argument == "--help") {
            std::cout << kUsage;
            std::exit(0);
        }
        if (argument == "--version") {
            std::cout << kProgram << " " << QUILLFERN_VERSION_STRING << '\n';
            std::exit(0);
        }
        if (argument == "--named") {
            arguments.named = true;
        } else if (argument == "--json") {
            arguments.json = true;
        } else if (argument == "--executable") {
            if (i + 1 >= argc) {
                usageError("--executable needs a file name");
            }
            arguments.executable = argv[++i];
        } else if (argument.rfind("--executable=", 0) == 0) {
            arguments.executable = argument.substr(std::strlen("--executable="));
        } else if (argument.size() > 1 && argument[0] == '-') {
            usageError("unknown option " + argument);
        } else {
            positional.push_back(argument);
        }
    }
    if (positional.empty()) {
        usageError("no command given");
    }
    arguments.command = positional[0];
    if (arguments.command != "report" && arguments.command != "flag" &&
        arguments.command != "reset") {
        usageError("unknown command '" + arguments.command + "'");
    }
    if (positional.size() < 2) {
        usageError("'" + arguments.command + "' needs the app's folder");
    }
    if (positional.size() > 2) {
        usageError("too many arguments");
    }
    arguments.app = positional[1];
    if (arguments.json && arguments.command != "flag") {
        usageError("--json goes with the flag command only");
    }
    if (arguments.executable &&
        (arguments.executable->empty() || arguments.executable->find('/') != std::string::npos)) {
        usageError("--executable takes a file name, not a path");
    }
    return arguments;
}

// The app as the library sees it when it runs from APP.
struct App {
    fs::path folder;
    fs::path infoPlist;
    bool hasInfoPlist = false;
    std::shared_ptr<platform::plist_impl::PlistBundle> bundle;
    std::optional<std::string> bundleIdentifier;
    // The executable's file name, when it matters and can be told.
    std::optional<std::string> executableName;
    // The folder is one the app names as its bundle.
    bool named = false;
};

std::string quoted(const fs::path& path) {
    return "'" + path.string() + "'";
}

// The one executable file in `folder`, if there is exactly one.
std::optional<std::string> soleExecutable(const fs::path& folder) {
    std::optional<std::string> found;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(folder, error)) {
        std::error_code statusError;
        if (!entry.is_regular_file(statusError)) {
            continue;
        }
        const auto permissions = entry.status(statusError).permissions();
        if ((permissions & (fs::perms::owner_exec | fs::perms::group_exec |
                            fs::perms::others_exec)) == fs::perms::none) {
            continue;
        }
        if (found) {
            return std::nullopt;
        }
        found = entry.path().filename().string();
    }
    return found;
}

// The folder an app names as its bundle, taken exactly as the library takes
// it; the executable is whatever runs the app (an interpreter, say), so only
// --executable tells it.
App openNamedApp(const Arguments& arguments) {
    App app;
    app.folder = arguments.app;
    app.infoPlist = linux_impl::namedBundleInfoPlist(fs::absolute(app.folder));
    app.bundle = std::make_shared<platform::plist_impl::PlistBundle>(app.infoPlist);
    if (!app.bundle->infoDictionary()) {
        throw Failure{
            "the library does not take " + quoted(app.folder) +
            " as a bundle (quillfern_set_main_bundle_path returns 1): " + quoted(app.infoPlist) +
            " is missing, unreadable or not a property list (XML or binary) whose top "
            "level is a dictionary"};
    }
    app.hasInfoPlist = true;
    app.named = true;
    app.bundleIdentifier = app.bundle->bundleIdentifier();
    app.executableName = arguments.executable;
    return app;
}

App openApp(const Arguments& arguments) {
    if (arguments.named) {
        return openNamedApp(arguments);
    }
    App app;
    app.folder = arguments.app;
    std::error_code error;
    fs::file_status status = fs::status(app.folder, error);
    if (!fs::exists(status)) {
        throw Failure{quoted(app.folder) + ": no such folder"};
    }
    if (!fs::is_directory(status)) {
        throw Failure{quoted(app.folder) +
                      " is not a folder: give the folder that holds the app's Info.plist or "
                      "its executable"};
    }

    // An application bundle (App.app) keeps everything in its Contents/.
    if (!fs::exists(app.folder / "Info.plist", error) &&
        fs::is_directory(app.folder / "Contents", error) &&
        (fs::exists(app.folder / "Contents" / "Info.plist", error) ||
         fs::is_directory(app.folder / "Contents" / "MacOS", error))) {
        app.folder /= "Contents";
    }
    app.infoPlist = platform::plist_impl::PlistBundle::infoPlistPathForDirectory(app.folder);
    app.bundle = std::make_shared<platform::plist_impl::PlistBundle>(app.infoPlist);
    fs::file_status plistStatus = fs::status(app.infoPlist, error);
    app.hasInfoPlist = fs::exists(plistStatus);
    if (app.hasInfoPlist) {
        if (fs::is_directory(plistStatus)) {
            throw Failure{"cannot read " + quoted(app.infoPlist) + ": it is a folder"};
        }
        // Read as the library reads it. What opens but is no regular file
        // of a size the library reads is refused below, as one it cannot
        // parse.
        platform::posix_impl::FileRead probe = platform::posix_impl::readRegularFile(
            app.infoPlist, platform::plist_impl::kMaxPropertyListFileSize);
        if (probe.error != 0) {
            throw Failure{"cannot read " + quoted(app.infoPlist) + ": " +
                          std::strerror(probe.error)};
        }
        // The library reads the file with its own parser; what it cannot
        // read, it ignores, so the tool refuses it.
        if (!app.bundle->infoDictionary()) {
            throw Failure{"cannot read " + quoted(app.infoPlist) +
                          ": it is not a property list (XML or binary) whose top level is a "
                          "dictionary"};
        }
    } else {
        std::cerr << kProgram << ": note: no Info.plist at " << quoted(app.infoPlist)
                  << "; the library then uses its fallback values\n";
    }
    app.bundleIdentifier = app.bundle->bundleIdentifier();

    if (arguments.executable) {
        app.executableName = arguments.executable;
    } else if (!app.bundleIdentifier) {
        // The executable lies in the folder given, or in MacOS/ below the
        // folder that holds the Info.plist.
        fs::path executables = app.folder;
        if (app.folder.filename() != "MacOS" && fs::is_directory(app.folder / "MacOS", error)) {
            executables = app.folder / "MacOS";
        }
        app.executableName = soleExecutable(executables);
    }
    return app;
}

// Without a bundle identifier the user defaults and the vendor identifier are
// named after the executable, which a folder alone may not tell.
const std::string& requireExecutableName(const App& app) {
    if (!app.executableName) {
        if (app.named) {
            throw Failure{
                "the app's Info.plist has no bundle identifier, so its user defaults and its "
                "vendor identifier are named after the executable that runs it: give "
                "--executable NAME (for a script, the interpreter's file name, such as python3)"};
        }
        throw Failure{
            "the app has no bundle identifier, so its user defaults and its vendor "
            "identifier are named after its executable, and " +
            quoted(app.folder) + " does not hold exactly one executable: give --executable NAME"};
    }
    return *app.executableName;
}

// The standard user-defaults file of the app, as the library locates it.
fs::path defaultsFile(const App& app) {
    std::optional<std::string> domain =
        platform::plist_impl::defaultsDomain(app.bundleIdentifier, app.executableName.value_or(""));
    if (!domain) {
        throw Failure{
            "the app's bundle identifier and executable name give no usable "
            "user-defaults domain, so the library keeps no launch flag for it"};
    }
    std::optional<fs::path> path = platform::plist_impl::standardDefaultsPathHere(*domain);
    if (!path) {
        throw Failure{
            "cannot tell where the user defaults live: neither XDG_CONFIG_HOME, HOME "
            "nor the account's home folder is an absolute path"};
    }
    return *path;
}

// Points the library's services at the app: its bundle, its defaults file and
// its vendor, as the library makes them for a host.
void serveApp(const App& app) {
    linux_impl::serveApp(
        linux_impl::AppIdentity{.bundle = app.bundle, .executableName = app.executableName});
}

int report(const App& app) {
    if (!app.bundleIdentifier) {
        requireExecutableName(app);
    }
    serveApp(app);
    quillfern::download_check::DownloadReport entries =
        quillfern::download_check::getDownloadReport();
    quillfern::ErrorPtr error;
    platform::DataPtr body = platform::jsonSerialization()->dataWithJSONObject(entries, 0, error);
    if (!body) {
        // The library sends nothing in this case.
        throw Failure{"the report cannot be encoded as JSON, so the library sends nothing" +
                      (error ? ": " + error->localizedDescription() : std::string())};
    }
    std::cout.write(reinterpret_cast<const char*>(body->data()),
                    static_cast<std::streamsize>(body->size()));
    std::cout << '\n';
    return 0;
}

int flag(const App& app, bool json) {
    if (!app.bundleIdentifier) {
        requireExecutableName(app);
    }
    fs::path defaults = defaultsFile(app);
    serveApp(app);
    std::string key = quillfern::tracker::launchKeyForBundle();
    std::optional<bool> set =
        quillfern::tracker::readAppLaunched(quillfern::DownloadTracker::sharedManager());
    // The app sees this environment only when it is started from it.
    const bool doNotTrack =
        quillfern::tracker::doNotTrackRequested(*platform::processEnvironment());
    if (json) {
        // "set" is null when the file is too large to be read: the library
        // then cannot tell either, and sends nothing.
        nlohmann::ordered_json object = {{"launchKey", key},
                                         {"defaultsFile", defaults.string()},
                                         {"set", set ? nlohmann::ordered_json(*set) : nullptr},
                                         {"doNotTrack", doNotTrack}};
        std::string text;
        try {
            text = object.dump();
        } catch (const nlohmann::json::type_error&) {
            // A JSON text holds Unicode only; a path of other bytes cannot be told.
            throw Failure{"the launch key or the defaults file's path " + quoted(defaults) +
                          " is not valid UTF-8, so it cannot be shown as JSON"};
        }
        std::cout << text << '\n';
        if (!set) {
            std::cerr << kProgram
                      << ": cannot tell whether the launch flag is set: " << quoted(defaults)
                      << " is larger than 1 GiB, so it is not read\n";
            return 1;
        }
        return *set ? 0 : kFlagNotSet;
    }
    std::cout << "launch key: " << key << '\n'
              << "defaults file: " << defaults.string() << '\n'
              << "launch flag: "
              << (!set   ? "cannot tell: the file is too large to be read (nothing is sent)"
                  : *set ? "set"
                         : "not set")
              << '\n'
              << "do not track: "
              << (doNotTrack ? "in effect in this environment (DO_NOT_TRACK is set): the library "
                               "sends nothing and leaves the flag alone"
                             : "not in effect in this environment")
              << '\n';
    return 0;
}

int reset(const App& app) {
    if (!app.bundleIdentifier) {
        requireExecutableName(app);
    }
    fs::path defaults = defaultsFile(app);
    serveApp(app);
    quillfern::DownloadTracker& tracker = quillfern::DownloadTracker::sharedManager();
    std::string key = quillfern::tracker::launchKeyForBundle();
    std::optional<bool> set = quillfern::tracker::readAppLaunched(tracker);
    if (!set) {
        // The library never reads or rewrites such a file, and neither does the tool.
        throw Failure{"cannot clear the launch flag: " + quoted(defaults) +
                      " is larger than 1 GiB, so it is neither read nor rewritten"};
    }
    if (!*set) {
        std::cout << "launch flag " << key << " is not set in " << defaults.string()
                  << ": nothing to clear\n";
        return 0;
    }
    // False reads as "not reported"; every other entry of the file is kept.
    std::shared_ptr<platform::UserDefaults> store = platform::standardUserDefaults();
    store->setBool(false, key);
    if (!store->synchronize() || quillfern::tracker::isAppLaunched(tracker)) {
        throw Failure{"cannot clear the launch flag: writing " + quoted(defaults) + " failed"};
    }
    std::cout << "launch flag " << key << " cleared in " << defaults.string()
              << ": the app reports its download on its next launch\n";
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    try {
        Arguments arguments = parseArguments(argc, argv);
        App app = openApp(arguments);
        if (arguments.command == "report") {
            return report(app);
        }
        if (arguments.command == "flag") {
            return flag(app, arguments.json);
        }
        return reset(app);
    } catch (const Failure& failure) {
        std::cerr << kProgram << ": " << failure.message << '\n';
        return failure.status;
    } catch (const std::exception& exception) {
        std::cerr << kProgram << ": " << exception.what() << '\n';
        return 1;
    }
}
