// quillfern-inspect, run as a program on app folders made by the tests.
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <quillfern/Version.h>

#include "support/app_folders.h"
#include "support/plist_files.h"
#include "support/process.h"
#include "support/tracking_service.h"

namespace quillfern {
namespace {

namespace fs = std::filesystem;
using testing::ProcessResult;
using testing::TempDir;

using testing::dictWith;
using testing::Environment;
using testing::readFile;
using testing::writeExecutable;
using testing::writeFile;

// Most tests install this Info.plist, and their expected values derive from it: the key
// org.example.ToolAppLaunched, the file org.example.Tool.plist and "Version: 2.1.37" from the
// version 2.1 and build 37. The name has quotes, which JSON must escape, and a two-byte UTF-8
// letter. The "<" after \xA9 ends that escape; a hex digit there would be taken into it.
const std::string kToolInfo = dictWith(
    "<key>CFBundleIdentifier</key><string>org.example.Tool</string>\n"
    "<key>CFBundleName</key><string>Tool \"Reviewer\" \xC3\xA9</string>\n"
    "<key>CFBundleShortVersionString</key><string>2.1</string>\n"
    "<key>CFBundleVersion</key><string>37</string>\n");

// The lines "name: value" of the flag command.
std::map<std::string, std::string> fields(const std::string& out) {
    // Splits at the first ": ", so "launch flag: not set" gives "launch flag" -> "not set" and a
    // later ": " stays in the value. Lines without the separator are skipped, and a repeated name
    // keeps its last value. Callers look names up with [], so a missing line reads as "" and fails
    // their comparison instead of throwing.
    std::map<std::string, std::string> result;
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) {
        if (auto colon = line.find(": "); colon != std::string::npos) {
            result[line.substr(0, colon)] = line.substr(colon + 2);
        }
    }
    return result;
}

// Runs the tool against a private home and config folder. googletest makes a new fixture object
// for each test, so no defaults file carries over from one test to the next. The fixture only
// names the config folder and does not create it, which lets tests take its absence as proof that
// nothing was written.
class InspectTest : public ::testing::Test {
  protected:
    InspectTest() : config(fs::path(temp.path()) / "config") {}

    // try_emplace fills in only the names a test has not given. An entry holding std::nullopt
    // counts as given and stays, which is how a test runs the tool without XDG_CONFIG_HOME or
    // HOME. The two defaults keep the other runs inside the temporary folder.
    ProcessResult inspect(std::vector<std::string> args, Environment env = {}) {
        env.try_emplace("XDG_CONFIG_HOME", config.string());
        env.try_emplace("HOME", temp.path());
        return testing::runProcess(QUILLFERN_INSPECT, args, env);
    }

    // A flat app folder: Info.plist next to the executable.
    fs::path flatApp(const std::string& info) {
        // The path is fixed, so a second call within one test would write to the same folder. Tool
        // is the only executable here, which matters to tests where the tool has to pick one.
        fs::path folder = fs::path(temp.path()) / "Flat";
        writeFile(folder / "Info.plist", info);
        writeExecutable(folder / "Tool");
        return folder;
    }

    // Tool.app/Contents/{Info.plist, MacOS/Tool}; returns Contents.
    fs::path bundledApp(const std::string& info) {
        // Uses the same single executable name as the flat form, but one folder below Info.plist,
        // so the tool has to look in different places for the two.
        fs::path contents = fs::path(temp.path()) / "Tool.app" / "Contents";
        writeFile(contents / "Info.plist", info);
        writeExecutable(contents / "MacOS" / "Tool");
        return contents;
    }

    // Must stay declared before config: members are initialized in declaration order, and the
    // constructor builds config from temp.path().
    TempDir temp;
    fs::path config;
};

TEST_F(InspectTest, HelpDescribesTheCommandsAndExitsZero) {
    for (const char* option : {"--help", "-h"}) {
        ProcessResult result = inspect({option});
        ASSERT_EQ(result.exitCode, 0) << option;
        EXPECT_NE(result.out.find("usage: quillfern-inspect COMMAND APP"), std::string::npos);
        for (const char* command : {"report", "flag", "reset", "--executable"}) {
            EXPECT_NE(result.out.find(command), std::string::npos) << command;
        }
        EXPECT_EQ(result.err, "");
    }
}

TEST_F(InspectTest, HelpTellsTheJsonFormAndItsExitStatus) {
    ProcessResult result = inspect({"--help"});
    ASSERT_EQ(result.exitCode, 0);
    for (const char* text : {"--json", "--version", "\"launchKey\"", "\"defaultsFile\"", "\"set\"",
                             "\"doNotTrack\"", "3 from flag --json when the flag is not set"}) {
        // Only fragments are looked for, so the help text may be reworded around them. The JSON
        // names are matched with their quotes, as a script would meet them in the output.
        EXPECT_NE(result.out.find(text), std::string::npos) << text;
    }
}

TEST_F(InspectTest, VersionPrintsTheProjectVersionWhereverItStands) {
    fs::path app = flatApp(kToolInfo);
    // The last case pairs --version with a command that does not exist, so the option must win
    // before the command is checked. The second has a complete flag command, which must not run:
    // its output would break the exact comparison below.
    const std::vector<std::vector<std::string>> cases = {
        {"--version"}, {"flag", app.string(), "--version"}, {"--version", "no-such-command"}};
    for (const auto& args : cases) {
        ProcessResult result = inspect(args);
        EXPECT_EQ(result.exitCode, 0) << args.size();
        EXPECT_EQ(result.out, std::string("quillfern-inspect ") + QUILLFERN_VERSION_STRING + "\n");
        EXPECT_EQ(result.err, "");
    }
    EXPECT_FALSE(fs::exists(config));
}

TEST_F(InspectTest, UsageErrorsExitWithTwoAndSayWhatIsWrong) {
    fs::path app = flatApp(kToolInfo);
    // Each message is a fragment that must occur somewhere in the error output, not the whole
    // text.
    struct Case {
        std::vector<std::string> args;
        std::string message;
    };
    // --json is tried both after report and before reset, so the refusal may not depend on its
    // position. Alone on the line it must yield the missing-command message, not the one about
    // where --json belongs.
    const std::vector<Case> cases = {
        {.args = {}, .message = "no command given"},
        {.args = {"frobnicate", app.string()}, .message = "unknown command 'frobnicate'"},
        {.args = {"report"}, .message = "'report' needs the app's folder"},
        {.args = {"flag", app.string(), "extra"}, .message = "too many arguments"},
        {.args = {"flag", app.string(), "--verbose"}, .message = "unknown option --verbose"},
        {.args = {"flag", app.string(), "--executable"},
         .message = "--executable needs a file name"},
        {.args = {"flag", app.string(), "--executable", "bin/Tool"},
         .message = "takes a file name, not a path"},
        {.args = {"report", app.string(), "--json"},
         .message = "--json goes with the flag command only"},
        {.args = {"--json", "reset", app.string()},
         .message = "--json goes with the flag command only"},
        {.args = {"--json"}, .message = "no command given"},
    };
    for (const Case& c : cases) {
        ProcessResult result = inspect(c.args);
        // Status 2 is kept for a wrong command line; an app folder that cannot be used gives 1, as
        // the next test checks. Standard output stays empty so that a caller reading it never
        // takes an error for a result.
        EXPECT_EQ(result.exitCode, 2) << c.message;
        EXPECT_NE(result.err.find(c.message), std::string::npos) << result.err;
        EXPECT_NE(result.err.find("--help"), std::string::npos) << result.err;
        EXPECT_EQ(result.out, "");
    }
}

TEST_F(InspectTest, MissingFolderOrUnreadableInfoPlistFailsForEveryCommand) {
    fs::path missing = fs::path(temp.path()) / "NoSuchApp";
    fs::path file = fs::path(temp.path()) / "a-file";
    writeFile(file, "x");
    fs::path garbage = fs::path(temp.path()) / "Garbage";
    writeFile(garbage / "Info.plist", "this is not a property list");
    fs::path array = fs::path(temp.path()) / "Array";
    writeFile(array / "Info.plist",
              "<?xml version=\"1.0\"?><plist version=\"1.0\"><array/></plist>");
    fs::path folderPlist = fs::path(temp.path()) / "FolderPlist";
    fs::create_directories(folderPlist / "Info.plist");
    // Opening a FIFO for reading would wait for a writer that never comes.
    fs::path fifo = fs::path(temp.path()) / "Fifo";
    // mkfifo makes no parent folders, so the app folder has to exist first.
    fs::create_directories(fifo);
    ASSERT_EQ(::mkfifo((fifo / "Info.plist").c_str(), 0600), 0);
    // Larger than the library reads (sparse, so cheap to make).
    fs::path huge = fs::path(temp.path()) / "Huge";
    writeFile(huge / "Info.plist", kToolInfo);
    // Grows the file to 17 MiB, 17825792 bytes. It still begins with the valid dictionary written
    // above and the added part reads as zeros, so a tool that looked only at the start would
    // wrongly accept it.
    fs::resize_file(huge / "Info.plist", std::uintmax_t{17} * 1024 * 1024);
    struct Case {
        fs::path app;
        std::string message;
    };
    // The array, the FIFO and the huge file share one message, while the missing folder, the plain
    // file, the garbage and the folder named Info.plist each have their own. Paths are matched
    // inside quotes where the message shows them.
    const std::vector<Case> cases = {
        {.app = missing, .message = "'" + missing.string() + "': no such folder"},
        {.app = file, .message = "is not a folder"},
        {.app = garbage, .message = "cannot read '" + (garbage / "Info.plist").string() + "'"},
        {.app = array, .message = "whose top level is a dictionary"},
        {.app = folderPlist, .message = "it is a folder"},
        {.app = fifo, .message = "whose top level is a dictionary"},
        {.app = huge, .message = "whose top level is a dictionary"},
    };
    // Every command meets every case, 21 runs in all. That includes reset, the command that can
    // change a defaults file, so the check on config after the loops covers it too.
    for (const char* command : {"report", "flag", "reset"}) {
        for (const Case& c : cases) {
            ProcessResult result = inspect({command, c.app.string()});
            EXPECT_EQ(result.exitCode, 1) << command << " " << c.app;
            EXPECT_NE(result.err.find(c.message), std::string::npos) << result.err;
            EXPECT_EQ(result.out, "") << command << " " << c.app;
        }
    }
    EXPECT_FALSE(fs::exists(config)) << "nothing may be written for an app it cannot read";
}

TEST_F(InspectTest, ReportPrintsTheSixEntriesAsOneCompactJsonObject) {
    fs::path app = flatApp(kToolInfo);
    ProcessResult result = inspect({"report", app.string()});
    ASSERT_EQ(result.exitCode, 0) << result.err;
    ASSERT_FALSE(result.out.empty());
    EXPECT_EQ(result.out.back(), '\n');
    std::string body = result.out.substr(0, result.out.size() - 1);
    EXPECT_EQ(body.find('\n'), std::string::npos);
    // Looks for a quote, colon, space, quote, the mark of a space after a key. The value "Version:
    // 2.1.37" does not match, because no quote stands before its colon.
    EXPECT_EQ(body.find("\": \""), std::string::npos) << "not compact: " << body;

    nlohmann::json report = nlohmann::json::parse(body);
    ASSERT_TRUE(report.is_object());
    // The exact count makes an extra entry fail here, while at() below throws on a missing one.
    EXPECT_EQ(report.size(), 6u);
    EXPECT_EQ(report.at("BundleId"), "org.example.Tool");
    EXPECT_EQ(report.at("AppName"), "Tool \"Reviewer\" \xC3\xA9");
    EXPECT_EQ(report.at("BuildVersion"), "Version: 2.1.37");
    // These three have no fixed expected value, so only their type is checked, and for DeviceId
    // its length as well.
    for (const char* key : {"DeviceId", "osVersion", "ModelNumber"}) {
        EXPECT_TRUE(report.at(key).is_string()) << key;
    }
    EXPECT_EQ(report.at("DeviceId").get<std::string>().size(), 36u);
}

TEST_F(InspectTest, TheBundleTheInfoPlistFolderAndTheExecutableFolderGiveTheSameReport) {
    fs::path contents = bundledApp(kToolInfo);
    ProcessResult fromContents = inspect({"report", contents.string()});
    ProcessResult fromMacOS = inspect({"report", (contents / "MacOS").string()});
    // The parent of Contents is Tool.app itself, so the three runs start at the bundle, at the
    // Info.plist folder and at the executable's folder. Whole outputs are compared, so DeviceId
    // must agree as well.
    ProcessResult fromBundle = inspect({"report", contents.parent_path().string()});
    ASSERT_EQ(fromContents.exitCode, 0) << fromContents.err;
    ASSERT_EQ(fromMacOS.exitCode, 0) << fromMacOS.err;
    ASSERT_EQ(fromBundle.exitCode, 0) << fromBundle.err;
    EXPECT_EQ(fromContents.out, fromMacOS.out);
    EXPECT_EQ(fromContents.out, fromBundle.out);
    EXPECT_EQ(fromBundle.err, "");
    EXPECT_EQ(nlohmann::json::parse(fromMacOS.out).at("BundleId"), "org.example.Tool");
}

// A missing Info.plist is no error, unlike one that is there but cannot be read: the exit status
// is 0 and the note goes to standard error, leaving standard output as parseable JSON.
TEST_F(InspectTest, AppWithoutInfoPlistGetsTheFallbacksAndANote) {
    fs::path folder = fs::path(temp.path()) / "Bare";
    writeExecutable(folder / "BareTool");
    ProcessResult result = inspect({"report", folder.string()});
    ASSERT_EQ(result.exitCode, 0) << result.err;
    EXPECT_NE(result.err.find("no Info.plist"), std::string::npos);
    nlohmann::json report = nlohmann::json::parse(result.out);
    EXPECT_EQ(report.at("BundleId"), "Default Bundle ID");
    EXPECT_EQ(report.at("AppName"), "Default App Name");
    // What remains of "Version: 2.1.37" when both the version and the build number are empty.
    EXPECT_EQ(report.at("BuildVersion"), "Version: .");
}

TEST_F(InspectTest, FlagShowsKeyFileAndStateAndResetClearsItKeepingOtherEntries) {
    fs::path app = flatApp(kToolInfo);
    const fs::path defaults = config / "org.example.Tool.plist";

    ProcessResult before = inspect({"flag", app.string()});
    ASSERT_EQ(before.exitCode, 0) << before.err;
    auto shown = fields(before.out);
    EXPECT_EQ(shown["launch key"], "org.example.ToolAppLaunched");
    EXPECT_EQ(shown["defaults file"], defaults.string());
    EXPECT_EQ(shown["launch flag"], "not set");

    // Resetting a clear flag changes nothing and writes no file.
    ProcessResult idle = inspect({"reset", app.string()});
    ASSERT_EQ(idle.exitCode, 0) << idle.err;
    EXPECT_NE(idle.out.find("nothing to clear"), std::string::npos);
    EXPECT_FALSE(fs::exists(defaults));

    // Sets the flag by writing the file directly, as no app runs in this test. The second entry
    // belongs to someone else and must outlive the reset.
    writeFile(defaults, dictWith("<key>hostOwnSetting</key><string>kept</string>\n"
                                 "<key>org.example.ToolAppLaunched</key><true/>\n"));
    EXPECT_EQ(fields(inspect({"flag", app.string()}).out)["launch flag"], "set");

    ProcessResult reset = inspect({"reset", app.string()});
    ASSERT_EQ(reset.exitCode, 0) << reset.err;
    EXPECT_NE(reset.out.find("cleared"), std::string::npos);
    EXPECT_EQ(fields(inspect({"flag", app.string()}).out)["launch flag"], "not set");
    // The file is compared as text, so the reset has to leave it in XML form with these elements
    // written exactly like this. Only the two fragments are checked, so layout and order may
    // change.
    std::string stored = readFile(defaults);
    EXPECT_NE(stored.find("<key>hostOwnSetting</key>"), std::string::npos) << stored;
    EXPECT_NE(stored.find("<string>kept</string>"), std::string::npos) << stored;
}

// Whether DO_NOT_TRACK in the tool's environment turns tracking off, by the
// library's own rule; the flag's state and the exit status do not change.
TEST_F(InspectTest, FlagTellsWhetherDoNotTrackIsInEffect) {
    fs::path app = flatApp(kToolInfo);
    struct Case {
        const char* name;
        std::optional<std::string> value;
        bool inEffect;
    };
    // Unset, empty and "0" all leave tracking on; of these cases only "1" turns it off. Unset and
    // empty are separate cases because a process can tell them apart.
    const std::vector<Case> cases = {
        {"unset", std::nullopt, false},
        {"zero", "0", false},
        {"empty", "", false},
        {"one", "1", true},
    };
    for (const Case& c : cases) {
        const Environment env = {{"DO_NOT_TRACK", c.value}};
        ProcessResult text = inspect({"flag", app.string()}, env);
        ASSERT_EQ(text.exitCode, 0) << c.name << ": " << text.err;
        const std::string shown = fields(text.out)["do not track"];
        // A search anywhere in the text would not do, since "not in effect" also contains "in
        // effect". Testing the start of the value tells them apart, and checking both forms
        // rejects a third wording.
        EXPECT_EQ(shown.starts_with("in effect"), c.inEffect) << c.name << ": " << shown;
        EXPECT_EQ(shown.starts_with("not in effect"), !c.inEffect) << c.name << ": " << shown;

        ProcessResult json = inspect({"flag", app.string(), "--json"}, env);
        // No defaults file exists in this test, so the flag is not set and the status is 3 in
        // every case, including the one where DO_NOT_TRACK is in effect.
        EXPECT_EQ(json.exitCode, 3) << c.name;
        EXPECT_EQ(nlohmann::json::parse(json.out).at("doNotTrack"), c.inEffect) << c.name;
    }
}

TEST_F(InspectTest, FlagJsonGivesKeyFileAndStateAndTellsTheStateByItsExitStatus) {
    fs::path app = flatApp(kToolInfo);
    const fs::path defaults = config / "org.example.Tool.plist";
    struct Case {
        const char* name;
        std::optional<std::string> file;  // the defaults file, or none
        bool set;
    };
    // A stored false counts as not set, just like a missing file, so the tool must read the value
    // and not merely find the key. The last case has a true flag under another app's key, which
    // must not be taken for this one's.
    const std::vector<Case> cases = {
        {"no defaults file", std::nullopt, false},
        {"flag true", dictWith("<key>org.example.ToolAppLaunched</key><true/>\n"), true},
        {"flag false", dictWith("<key>org.example.ToolAppLaunched</key><false/>\n"), false},
        {"another app's flag", dictWith("<key>org.example.OtherAppLaunched</key><true/>\n"), false},
    };
    for (const Case& c : cases) {
        // Clears what the previous case left, so that the case without a file really has none.
        // Removing a file that does not exist is not an error here; the first pass relies on that.
        fs::remove(defaults);
        if (c.file) {
            writeFile(defaults, *c.file);
        }
        // --json may stand anywhere on the line.
        for (const auto& args : {std::vector<std::string>{"flag", app.string(), "--json"},
                                 std::vector<std::string>{"--json", "flag", app.string()}}) {
            ProcessResult result = inspect(args);
            EXPECT_EQ(result.exitCode, c.set ? 0 : 3) << c.name << ": " << result.err;
            // Needed before the next check: on empty output find gives npos and size() - 1 wraps
            // round to the same value, so the one-line test would pass.
            ASSERT_FALSE(result.out.empty()) << c.name;
            EXPECT_EQ(result.out.find('\n'), result.out.size() - 1) << "one line: " << result.out;
            nlohmann::json shown = nlohmann::json::parse(result.out);
            ASSERT_TRUE(shown.is_object()) << result.out;
            EXPECT_EQ(shown.size(), 4u) << result.out;
            // value() with a default turns a missing key into "", which fails the comparison and
            // lets the test go on to the next check. "set" has no such harmless default, so its
            // presence and type are asserted before it is read.
            EXPECT_EQ(shown.value("launchKey", ""), "org.example.ToolAppLaunched") << c.name;
            EXPECT_EQ(shown.value("defaultsFile", ""), defaults.string()) << c.name;
            ASSERT_TRUE(shown.contains("set") && shown.at("set").is_boolean()) << result.out;
            EXPECT_EQ(shown.at("set").get<bool>(), c.set) << c.name;
        }
        // The state is only read: the file is as it was.
        EXPECT_EQ(fs::exists(defaults), c.file.has_value()) << c.name;
        if (c.file) {
            EXPECT_EQ(readFile(defaults), *c.file) << c.name;
        }
    }
}

TEST_F(InspectTest, FlagJsonFailsWithOneWhenItCannotTell) {
    fs::path app = flatApp(kToolInfo);
    fs::path garbage = fs::path(temp.path()) / "Garbage";
    writeFile(garbage / "Info.plist", "this is not a property list");
    struct Case {
        const char* name;
        fs::path app;
        Environment env;
        std::string message;
    };
    // The byte E9 opens a three-byte UTF-8 sequence, but no continuation bytes follow, so the path
    // is a usable file name and still not valid text. The folder need not exist, as the tool fails
    // on showing the path.
    const std::vector<Case> cases = {
        {"unreadable Info.plist", garbage, {}, "cannot read"},
        // JSON carries Unicode text only: a path of other bytes cannot be shown.
        {"path not UTF-8",
         app,
         {{"XDG_CONFIG_HOME", (config / "caf\xE9").string()}},
         "not valid UTF-8"},
    };
    for (const Case& c : cases) {
        ProcessResult result = inspect({"flag", c.app.string(), "--json"}, c.env);
        EXPECT_EQ(result.exitCode, 1) << c.name;
        // Nothing is printed here, not even a partial object. A defaults file too large to read is
        // handled differently: the object still appears, with "set" as null.
        EXPECT_EQ(result.out, "") << c.name;
        EXPECT_NE(result.err.find(c.message), std::string::npos) << c.name << ": " << result.err;
    }
}

// A user-defaults file over 1 GiB is never read: the tool, like the library,
// cannot tell the flag's state, and leaves the file alone.
TEST_F(InspectTest, DefaultsFileTooLargeToReadCannotTellTheFlag) {
    fs::path app = flatApp(kToolInfo);
    fs::path defaults = config / "org.example.Tool.plist";
    // The file starts out valid with the flag true, so a tool that read only its beginning would
    // answer "set" and fail the checks below.
    writeFile(defaults, dictWith("<key>org.example.ToolAppLaunched</key><true/>\n"));
    // Sparse: it takes no room on the disk.
    const auto size = static_cast<off_t>((std::uintmax_t{1} << 30) + 1);
    // The size is 1073741825 bytes, one more than 1 GiB, the smallest that is over the limit.
    // truncate lengthens a shorter file with zeros.
    ASSERT_EQ(::truncate(defaults.c_str(), size), 0);

    ProcessResult plain = inspect({"flag", app.string()});
    // The plain form still exits with 0 and says so in words, while --json gives 1, because there
    // the exit status itself carries the answer.
    EXPECT_EQ(plain.exitCode, 0) << plain.err;
    EXPECT_EQ(fields(plain.out)["launch flag"].rfind("cannot tell", 0), 0u) << plain.out;

    ProcessResult json = inspect({"flag", app.string(), "--json"});
    EXPECT_EQ(json.exitCode, 1);
    EXPECT_NE(json.err.find("larger than 1 GiB"), std::string::npos) << json.err;
    nlohmann::json shown = nlohmann::json::parse(json.out);
    EXPECT_EQ(shown.value("launchKey", ""), "org.example.ToolAppLaunched");
    EXPECT_EQ(shown.value("defaultsFile", ""), defaults.string());
    ASSERT_TRUE(shown.contains("set")) << json.out;
    // null keeps the unknown state apart from false, which would claim that the flag is known to
    // be clear.
    EXPECT_TRUE(shown.at("set").is_null()) << json.out;

    ProcessResult reset = inspect({"reset", app.string()});
    EXPECT_EQ(reset.exitCode, 1);
    EXPECT_NE(reset.err.find("larger than 1 GiB"), std::string::npos) << reset.err;
    EXPECT_EQ(reset.out, "");
    // An unchanged size shows that reset neither rewrote nor shortened the file, without reading a
    // gigabyte back.
    EXPECT_EQ(fs::file_size(defaults), static_cast<std::uintmax_t>(size));
}

TEST_F(InspectTest, DefaultsFileFollowsTheEnvironmentAsTheAppWould) {
    fs::path app = flatApp(kToolInfo);
    fs::path home = fs::path(temp.path()) / "home";
    struct Case {
        Environment env;
        std::optional<fs::path> expected;  // nothing: the tool must fail
    };
    // Stays empty when the user has no passwd entry or its home folder is not an absolute path.
    // The last two cases then expect the tool to fail instead of naming a file.
    std::optional<fs::path> accountDefaults;
    {
        struct passwd entry {};
        struct passwd* found = nullptr;
        // Holds the strings that entry points into, so pw_dir is valid only while this buffer
        // lives. The path is therefore built inside the block.
        std::vector<char> buffer(1 << 16);
        // getpwuid_r also returns 0 when there is no entry for the user and reports that through a
        // null found, so both have to be checked.
        if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 &&
            found != nullptr && entry.pw_dir != nullptr && entry.pw_dir[0] == '/') {
            accountDefaults = fs::path(entry.pw_dir) / ".config" / "org.example.Tool.plist";
        }
    }
    // A relative value counts as no value for either variable: "relative/config" falls through to
    // HOME, and a relative HOME falls through to the passwd entry. The .config folder is added to
    // a home folder only, not to XDG_CONFIG_HOME.
    const std::vector<Case> cases = {
        {.env = {{"XDG_CONFIG_HOME", std::nullopt}, {"HOME", home.string()}},
         .expected = home / ".config" / "org.example.Tool.plist"},
        {.env = {{"XDG_CONFIG_HOME", "relative/config"}, {"HOME", home.string()}},
         .expected = home / ".config" / "org.example.Tool.plist"},
        // Neither variable: the home folder of the user's passwd entry.
        {.env = {{"XDG_CONFIG_HOME", std::nullopt}, {"HOME", std::nullopt}},
         .expected = accountDefaults},
        {.env = {{"XDG_CONFIG_HOME", "relative/config"}, {"HOME", "relative/home"}},
         .expected = accountDefaults},
    };
    for (const Case& c : cases) {
        // Each case gives both variables, so inspect() adds no defaults of its own and the last
        // two runs look at the real account's config folder. Keep to the flag command here, since
        // it only reads; reset could change a file outside the temporary folder.
        ProcessResult result = inspect({"flag", app.string()}, c.env);
        if (c.expected) {
            ASSERT_EQ(result.exitCode, 0) << result.err;
            EXPECT_EQ(fields(result.out)["defaults file"], c.expected->string());
        } else {
            EXPECT_EQ(result.exitCode, 1);
            EXPECT_NE(result.err.find("neither XDG_CONFIG_HOME, HOME nor"), std::string::npos)
                << result.err;
        }
    }
}

TEST_F(InspectTest, WithoutBundleIdentifierTheExecutableNamesTheDefaults) {
    const std::string noIdentifier = dictWith("<key>CFBundleName</key><string>Anon</string>\n");
    fs::path contents = bundledApp(noIdentifier);

    ProcessResult found = inspect({"flag", contents.string()});
    ASSERT_EQ(found.exitCode, 0) << found.err;
    // Without an identifier the key begins with the fixed text BundleId, while the file takes the
    // executable's name. Such apps share a key but keep separate files, Tool.plist and
    // Helper.plist in this test.
    EXPECT_EQ(fields(found.out)["launch key"], "BundleIdAppLaunched");
    EXPECT_EQ(fields(found.out)["defaults file"], (config / "Tool.plist").string());

    // Two executables: the tool cannot tell which one is the app's.
    writeExecutable(contents / "MacOS" / "Helper");
    for (const char* command : {"report", "flag", "reset"}) {
        ProcessResult ambiguous = inspect({command, contents.string()});
        EXPECT_EQ(ambiguous.exitCode, 1) << command;
        EXPECT_NE(ambiguous.err.find("--executable NAME"), std::string::npos) << ambiguous.err;
    }
    // The same folder that was ambiguous a moment ago works once the executable is named, and the
    // choice shows in the file name.
    ProcessResult named = inspect({"flag", contents.string(), "--executable", "Helper"});
    ASSERT_EQ(named.exitCode, 0) << named.err;
    EXPECT_EQ(fields(named.out)["defaults file"], (config / "Helper.plist").string());
}

// ---------------------------------------------------------------------------
// Against the real library in the example host app, reporting to the local
// service: the tool shows what the app sends, and its reset makes it send
// again.

class InspectHostAppTest : public InspectTest {
  protected:
    // Skipping in SetUp keeps the test body from running, so launch() and the tests can use
    // service without a null check.
    void SetUp() override {
        service = testing::endpointService();
        if (!service) {
            GTEST_SKIP() << testing::loopbackSkipReason();
        }
    }

    // The host app copied to `contents`/MacOS/HostApp.
    static fs::path installHostApp(const fs::path& contents,
                                   const std::optional<std::string>& info) {
        return testing::installProgram(contents, QUILLFERN_HOST_APP, "HostApp", info);
    }

    // Passes the same config and home folders that inspect() uses by default, so app and tool
    // arrive at the same defaults file. Without that, the tool would show and reset a flag the app
    // never looks at.
    ProcessResult launch(const fs::path& app) {
        return testing::runProcess(app.string(), {},
                                   testing::hostEnvironment(config, temp.path(), service->caFile()),
                                   std::chrono::seconds(120));
    }

    std::unique_ptr<testing::TrackingService> service;
};

TEST_F(InspectHostAppTest, ReportIsByteForByteWhatTheAppSends) {
    struct Case {
        const char* name;
        std::optional<std::string> info;
    };
    // Without an Info.plist, the vendor identifier comes from the
    // executable's name; the tool must find the same one.
    const std::vector<Case> cases = {{.name = "WithInfoPlist", .info = kToolInfo},
                                     {.name = "WithoutInfoPlist", .info = {}}};
    // Counts over both cases, because they share one service whose requests add up: the first pass
    // waits for one request, the second for two.
    std::size_t sent = 0;
    for (const Case& c : cases) {
        // Both cases also share the config folder. The second app still reports, since without an
        // Info.plist its defaults file is named after the executable, not org.example.Tool, and
        // the first app's flag does not hold it back.
        fs::path contents = fs::path(temp.path()) / c.name / "Contents";
        fs::path app = installHostApp(contents, c.info);
        ProcessResult launched = launch(app);
        ASSERT_EQ(launched.exitCode, 0) << launched.out << launched.err;
        ASSERT_TRUE(service->waitForRequests(++sent));
        // Read only after waitForRequests has succeeded, as back() on an empty list would be
        // undefined.
        std::string body = service->requests().back().body;

        ProcessResult shown = inspect({"report", contents.string()});
        ASSERT_EQ(shown.exitCode, 0) << shown.err;
        // Compares raw text, not parsed JSON, so key order, escaping and spacing must match too.
        // The newline is the one the tool adds after the object.
        EXPECT_EQ(shown.out, body + "\n") << c.name;
    }
}

TEST_F(InspectHostAppTest, ResetMakesTheNextLaunchReportAgain) {
    fs::path contents = fs::path(temp.path()) / "HostApp.app" / "Contents";
    fs::path app = installHostApp(contents, kToolInfo);

    ASSERT_EQ(launch(app).exitCode, 0);
    // Confirms the first report arrived before the flag is examined, so the counts of 1 and 2
    // below start from a known state.
    ASSERT_TRUE(service->waitForRequests(1));
    EXPECT_EQ(fields(inspect({"flag", contents.string()}).out)["launch flag"], "set");

    // Already tracked: no second report.
    ProcessResult again = launch(app);
    EXPECT_NE(again.out.find("code 477"), std::string::npos) << again.out;
    EXPECT_EQ(service->requestCount(), 1u);

    ProcessResult reset = inspect({"reset", contents.string()});
    ASSERT_EQ(reset.exitCode, 0) << reset.err;
    ProcessResult reported = launch(app);
    EXPECT_NE(reported.out.find("Quillfern: SUCCESS- App Download Tracked"), std::string::npos)
        << reported.out;
    // Together with the count of 1 after the second launch, this shows that the reset, and not
    // merely another launch, caused the new report.
    EXPECT_EQ(service->requestCount(), 2u);
    EXPECT_EQ(fields(inspect({"flag", contents.string()}).out)["launch flag"], "set");
}

}  // namespace
}  // namespace quillfern
