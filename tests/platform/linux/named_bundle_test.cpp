// A bundle the host names: which folders the library takes, and, in host
// processes of their own against the local tracking service, that the
// report, the defaults file and the launch key then come from it, and that
// quillfern-inspect shows what such a host sends.
#include <gtest/gtest.h>
#include <plist/plist.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/linux/linux_services.h"
#include "support/app_folders.h"
#include "support/cases.h"
#include "support/plist_files.h"
#include "support/process.h"
#include "support/tracking_service.h"

namespace quillfern {
namespace {

using testing::PrintTo;

namespace fs = std::filesystem;
using testing::dictWith;
using testing::Environment;
using testing::ProcessResult;
using testing::readFile;
using testing::writeFile;

// The tests below check these values one by one: the two versions are joined to 3.2.41 in the
// report, and the identifier names the defaults file and the launch key. The bytes C3 A9 are an
// accented e in UTF-8, so the name also shows that text beyond ASCII arrives unchanged.
const std::string kScriptInfo = dictWith(
    "<key>CFBundleIdentifier</key><string>org.example.Script</string>\n"
    "<key>CFBundleName</key><string>Script \xC3\xA9</string>\n"
    "<key>CFBundleShortVersionString</key><string>3.2</string>\n"
    "<key>CFBundleVersion</key><string>41</string>\n");

// ---------------------------------------------------------------------------

enum class Expect { taken, refused };

// Describes a small folder tree, which folder in it is named, and whether the library should take
// it.
struct FolderCase {
    const char* name;
    std::map<std::string, std::string> files;  // relative path -> content
    // For folders that no file brings into being, such as an empty MacOS folder or a folder that
    // bears the name Info.plist.
    std::vector<std::string> folders;          // relative folders to make
    // Joined to the temporary root as it stands, so a trailing slash reaches the library.
    std::string named;                         // the folder named, relative
    Expect expect;
};

class NamedFolderTest : public ::testing::TestWithParam<FolderCase> {};

// Builds the tree afresh for each case in a temporary folder of its own, then names one folder in
// it. A refusal shows as a null bundle.
TEST_P(NamedFolderTest, TakesAFolderOnlyWithAReadableInfoPlist) {
    testing::TempDir temp;
    const fs::path root = temp.path();
    for (const auto& [path, content] : GetParam().files) {
        writeFile(root / path, content);
    }
    for (const std::string& folder : GetParam().folders) {
        fs::create_directories(root / folder);
    }
    auto bundle = platform::linux_impl::makeNamedBundle(root / GetParam().named);
    if (GetParam().expect == Expect::refused) {
        EXPECT_EQ(bundle, nullptr);
        return;
    }
    ASSERT_NE(bundle, nullptr);
    // The identifier tells which Info.plist was read: a bundle that took the decoy would answer
    // decoy here.
    EXPECT_EQ(bundle->bundleIdentifier(), "org.example.Script");
    ASSERT_NE(bundle->infoDictionary(), nullptr);
}

// A valid property list with another identifier, so reading the wrong file gives a wrong answer
// and not an error.
const std::string kDecoy = dictWith("<key>CFBundleIdentifier</key><string>decoy</string>\n");

// In the refused cases the named path has no Info.plist where one is looked for, or has one that
// is no readable property list with a dictionary at the top. OwnInfoPlistCorrupt places a good
// file in Contents, so falling back to it would show up as a folder taken.
INSTANTIATE_TEST_SUITE_P(
    Cases, NamedFolderTest,
    ::testing::Values(FolderCase{.name = "FolderWithInfoPlist",
                                 .files = {{"app/Info.plist", kScriptInfo}},
                                 .folders = {},
                                 .named = "app",
                                 .expect = Expect::taken},
                      FolderCase{.name = "BinaryInfoPlist",
                                 .files = {{"app/Info.plist", testing::toBinaryPlist(kScriptInfo)}},
                                 .folders = {},
                                 .named = "app",
                                 .expect = Expect::taken},
                      FolderCase{.name = "TrailingSlash",
                                 .files = {{"app/Info.plist", kScriptInfo}},
                                 .folders = {},
                                 .named = "app/",
                                 .expect = Expect::taken},
                      FolderCase{.name = "ApplicationBundle",
                                 .files = {{"Script.app/Contents/Info.plist", kScriptInfo}},
                                 .folders = {"Script.app/Contents/MacOS"},
                                 .named = "Script.app",
                                 .expect = Expect::taken},
                      // The folder's own Info.plist is the one, also when a bundle's
                      // Contents/ holds another.
                      FolderCase{.name = "OwnInfoPlistBeforeContents",
                                 .files = {{"app/Info.plist", kScriptInfo},
                                           {"app/Contents/Info.plist", kDecoy}},
                                 .folders = {},
                                 .named = "app",
                                 .expect = Expect::taken},
                      // An unusable Info.plist of the folder's own is not passed over.
                      FolderCase{.name = "OwnInfoPlistCorrupt",
                                 .files = {{"app/Info.plist", "<plist><dict>"},
                                           {"app/Contents/Info.plist", kScriptInfo}},
                                 .folders = {},
                                 .named = "app",
                                 .expect = Expect::refused},
                      // Named by its Contents/ folder, the bundle reads Contents/Info.plist.
                      FolderCase{.name = "ContentsFolder",
                                 .files = {{"S.app/Contents/Info.plist", kScriptInfo}},
                                 .folders = {},
                                 .named = "S.app/Contents",
                                 .expect = Expect::taken},
                      // The executable's folder of a bundle is not the bundle.
                      FolderCase{.name = "MacOSFolder",
                                 .files = {{"S.app/Contents/Info.plist", kScriptInfo}},
                                 .folders = {"S.app/Contents/MacOS"},
                                 .named = "S.app/Contents/MacOS",
                                 .expect = Expect::refused},
                      FolderCase{.name = "NoInfoPlist",
                                 .files = {{"app/main.py", "print()\n"}},
                                 .folders = {},
                                 .named = "app",
                                 .expect = Expect::refused},
                      FolderCase{.name = "NoSuchFolder",
                                 .files = {},
                                 .folders = {},
                                 .named = "missing",
                                 .expect = Expect::refused},
                      FolderCase{.name = "NamedAFile",
                                 .files = {{"app/Info.plist", kScriptInfo}},
                                 .folders = {},
                                 .named = "app/Info.plist",
                                 .expect = Expect::refused},
                      FolderCase{.name = "InfoPlistIsAFolder",
                                 .files = {},
                                 .folders = {"app/Info.plist"},
                                 .named = "app",
                                 .expect = Expect::refused},
                      FolderCase{.name = "NotAPropertyList",
                                 .files = {{"app/Info.plist", "CFBundleIdentifier=x\n"}},
                                 .folders = {},
                                 .named = "app",
                                 .expect = Expect::refused},
                      FolderCase{.name = "TopLevelArray",
                                 .files = {{"app/Info.plist",
                                            "<plist><array><string>a</string></array></plist>"}},
                                 .folders = {},
                                 .named = "app",
                                 .expect = Expect::refused},
                      FolderCase{.name = "EmptyInfoPlist",
                                 .files = {{"app/Info.plist", ""}},
                                 .folders = {},
                                 .named = "app",
                                 .expect = Expect::refused}),
    testing::CaseName());

// An empty path joined with Info.plist is just Info.plist, a file in the current directory, so an
// empty name needs a refusal of its own.
TEST(NamedFolder, EmptyPathIsRefused) {
    EXPECT_EQ(platform::linux_impl::makeNamedBundle(""), nullptr);
}

// ---------------------------------------------------------------------------
// The host, a program outside any app folder, linked to the shared library.

// What one run of the host printed.
struct HostRun {
    // In the order of the steps. The tests expect 0 for a folder that was taken, 1 for one that
    // was refused, and 2 when the main bundle was already settled.
    std::vector<int> sets;                // results of the "set" steps
    std::vector<nlohmann::json> records;  // records of the "log" steps
    ProcessResult process;
};

class NamedHostTest : public ::testing::Test {
  protected:
    // A skip in SetUp keeps the test body from running, so the bodies and the helpers below can
    // use service without a null check.
    void SetUp() override {
        service = testing::endpointService();
        if (!service) {
            GTEST_SKIP() << testing::loopbackSkipReason();
        }
    }

    // Host and inspector both run with this environment, so the inspector looks at the same
    // defaults folder that the host wrote to.
    Environment environment() const {
        return testing::hostEnvironment(config, temp.path(), service->caFile());
    }

    // Passes the steps as arguments to a new host process, which carries them out in order.
    // Nothing held in memory passes from one run to the next; what does carry over is the files
    // under config, and the tests build on that.
    HostRun run(const std::vector<std::string>& steps) {
        HostRun run;
        run.process = testing::runProcess(QUILLFERN_NAMED_HOST, steps, environment(),
                                          std::chrono::seconds(120));
        std::istringstream lines(run.process.out);
        for (std::string line; std::getline(lines, line);) {
            // A line such as "set 0" gives the number after its first four characters. Lines of
            // any other kind are skipped, so tests check the number of records before they index
            // into them.
            if (line.starts_with("set ")) {
                run.sets.push_back(std::stoi(line.substr(4)));
            } else if (line.starts_with("record {")) {
                // The prefix "record " is seven characters long, so the cut keeps the opening
                // brace that the JSON parser needs.
                run.records.push_back(nlohmann::json::parse(line.substr(7)));
            }
        }
        return run;
    }

    ProcessResult inspect(const std::vector<std::string>& args) {
        return testing::runProcess(QUILLFERN_INSPECT, args, environment());
    }

    // Needs at least one request to have arrived, since back() on an empty list is undefined.
    // Tests call waitForRequests first, which also makes sure that the last request is the one
    // they mean.
    nlohmann::json lastReport() const {
        return nlohmann::json::parse(service->requests().back().body);
    }

    // Must stay above config and app: members are initialized in the order of declaration, and
    // both of those take their paths from this folder.
    testing::TempDir temp;
    fs::path config = fs::path(temp.path()) / "config";
    fs::path app = fs::path(temp.path()) / "opt" / "script";
    std::unique_ptr<testing::TrackingService> service;
};

// Records are compared whole, so the unused half has to be present as null and a further key would
// make the comparison fail.
const nlohmann::json kSuccess = {{"result", "Quillfern: SUCCESS- App Download Tracked"},
                                 {"error", nullptr}};

const nlohmann::json kAlreadyTracked = {
    {"result", nullptr},
    {"error",
     {{"domain", ""}, {"code", 477}, {"description", "Download already tracked for this app"}}}};

// Runs the same checks on a plain folder and on a bundle with Contents. For each, the first run
// must send a report and set the flag, and the second must find the flag and send nothing.
TEST_F(NamedHostTest, ReportDefaultsAndLaunchKeyComeFromTheNamedBundle) {
    struct Layout {
        const char* name;
        fs::path infoPlist;  // relative to the named folder
    };
    const std::vector<Layout> layouts = {{"folder", "Info.plist"},
                                         {"bundle", fs::path("Contents") / "Info.plist"}};
    // Counts over both layouts, because one service takes the requests of the whole test.
    std::size_t sent = 0;
    for (const Layout& layout : layouts) {
        SCOPED_TRACE(layout.name);
        // Both layouts carry the same identifier and so share a defaults file. Without this the
        // flag left by the first layout would make the second one's first run answer that the
        // download was already tracked.
        fs::remove_all(config);
        fs::path folder = app / layout.name;
        writeFile(folder / layout.infoPlist, kScriptInfo);

        // The folder has to be named before the log step, since logging reads the main bundle and
        // settles it.
        HostRun first = run({"set", folder.string(), "log"});
        ASSERT_EQ(first.process.exitCode, 0) << first.process.err;
        EXPECT_EQ(first.process.err, "");
        EXPECT_EQ(first.sets, std::vector<int>{0});
        ASSERT_EQ(first.records.size(), 1u) << first.process.out;
        EXPECT_EQ(first.records[0], kSuccess);
        ASSERT_TRUE(service->waitForRequests(++sent));
        nlohmann::json report = lastReport();
        EXPECT_EQ(report["BundleId"], "org.example.Script");
        EXPECT_EQ(report["AppName"], "Script \xC3\xA9");
        // The short version 3.2 and the build 41, joined by a dot.
        EXPECT_EQ(report["BuildVersion"], "Version: 3.2.41");

        // The flag lives in the bundle's own defaults, not in the executable's.
        std::string defaults = readFile(config / "org.example.Script.plist");
        // The key is the bundle identifier with AppLaunched appended directly, with no separator.
        EXPECT_NE(defaults.find("<key>org.example.ScriptAppLaunched</key>"), std::string::npos)
            << defaults;
        EXPECT_FALSE(fs::exists(config / "named_host.plist"));

        // A new process with the same config folder, so only the defaults file can tell it that
        // the report has been sent.
        HostRun second = run({"set", folder.string(), "log"});
        ASSERT_EQ(second.records.size(), 1u) << second.process.out;
        EXPECT_EQ(second.records[0], kAlreadyTracked);
        // The count is unchanged, so the second run was stopped before sending and did not merely
        // report a different result.
        EXPECT_EQ(service->requestCount(), sent);
    }
}

// Takes three orders of steps in turn, with config cleared between them so that no flag from an
// earlier part holds back a report.
TEST_F(NamedHostTest, AFailedOrLateNamingChangesNothing) {
    fs::path good = app / "good";
    writeFile(good / "Info.plist", kScriptInfo);
    fs::path other = app / "other";
    writeFile(other / "Info.plist",
              dictWith("<key>CFBundleIdentifier</key><string>org.example.Other</string>\n"));
    fs::path empty = app / "empty";
    fs::create_directories(empty);

    // A refused folder leaves the way open for a good one.
    HostRun refused = run({"set", empty.string(), "set", good.string(), "log"});
    // The refusal gives 1 and the good folder after it gives 0, so a refused name does not use up
    // the one chance to set the bundle.
    EXPECT_EQ(refused.sets, (std::vector<int>{1, 0}));
    ASSERT_EQ(refused.records.size(), 1u) << refused.process.out;
    ASSERT_TRUE(service->waitForRequests(1));
    EXPECT_EQ(lastReport()["BundleId"], "org.example.Script");

    // The first naming stands.
    fs::remove_all(config);
    HostRun twice = run({"set", other.string(), "set", good.string(), "log"});
    // The second folder is a good one too, so the 2 is due to its coming late and not to its
    // content.
    EXPECT_EQ(twice.sets, (std::vector<int>{0, 2}));
    ASSERT_TRUE(service->waitForRequests(2));
    EXPECT_EQ(lastReport()["BundleId"], "org.example.Other");

    // Named after the main bundle was read: the report already went out with
    // the executable's bundle (none here) and the flag is the executable's.
    fs::remove_all(config);
    // The log step comes first here and settles the main bundle as the executable's own, so the
    // good folder named after it is turned away with 2.
    HostRun late = run({"log", "set", good.string()});
    EXPECT_EQ(late.sets, std::vector<int>{2});
    ASSERT_TRUE(service->waitForRequests(3));
    // Without a bundle there is no identifier, so the report carries this default. The flag
    // checked below likewise has a default key, in a defaults file named after the executable.
    EXPECT_EQ(lastReport()["BundleId"], "Default Bundle ID");
    std::string defaults = readFile(config / "named_host.plist");
    EXPECT_NE(defaults.find("<key>BundleIdAppLaunched</key>"), std::string::npos) << defaults;
    EXPECT_FALSE(fs::exists(config / "org.example.Script.plist"));
}

// Lets the real host send a report, then asks the inspector about the same folder and compares its
// output with the body that the service received.
TEST_F(NamedHostTest, InspectShowsWhatTheNamingHostSends) {
    struct Case {
        const char* name;
        std::string info;
        std::vector<std::string> inspectOptions;
    };
    // Without a bundle identifier the vendor identifier and the defaults
    // are named after the running executable, which only --executable tells.
    const std::vector<Case> cases = {
        {.name = "WithIdentifier", .info = kScriptInfo, .inspectOptions = {"--named"}},
        {.name = "WithoutIdentifier",
         .info = dictWith("<key>CFBundleName</key><string>Anonymous</string>\n"),
         .inspectOptions = {"--named", "--executable", "named_host"}}};
    std::size_t sent = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::path folder = app / c.name;
        writeFile(folder / "Info.plist", c.info);
        // A script beside the Info.plist is not the executable.
        writeFile(folder / "main.py", "import quillfern\n");
        fs::permissions(folder / "main.py", fs::perms::owner_all);

        // config is not cleared between the cases. Both still send, because the first keeps its
        // flag under org.example.Script and the second under the executable's name.
        HostRun host = run({"set", folder.string(), "log"});
        ASSERT_EQ(host.records.size(), 1u) << host.process.out << host.process.err;
        ASSERT_TRUE(service->waitForRequests(++sent));

        std::vector<std::string> args = {"report", folder.string()};
        args.insert(args.end(), c.inspectOptions.begin(), c.inspectOptions.end());
        ProcessResult shown = inspect(args);
        ASSERT_EQ(shown.exitCode, 0) << shown.err;
        // The output must equal the body byte for byte, apart from the final line feed. Comparing
        // parsed JSON would let a difference in key order or spacing pass.
        EXPECT_EQ(shown.out, service->requests().back().body + "\n");

        // Only the command changes; the folder and the options stay the same. The flag shown is
        // the one that the host run above left in the defaults.
        args[0] = "flag";
        ProcessResult flag = inspect(args);
        ASSERT_EQ(flag.exitCode, 0) << flag.err;
        EXPECT_NE(flag.out.find("launch flag: set"), std::string::npos) << flag.out;
    }

    // A folder the library refuses, and a missing executable name.
    fs::create_directories(app / "bare");
    // The folder has no Info.plist. The inspector exits with 1, and its message names the 1 that a
    // host's set step gets for such a folder.
    ProcessResult bare = inspect({"report", (app / "bare").string(), "--named"});
    EXPECT_EQ(bare.exitCode, 1);
    EXPECT_NE(bare.err.find("returns 1"), std::string::npos) << bare.err;
    // Uses the folder that the loop's second case wrote, so it has to come after the loop. That
    // Info.plist has no identifier, and without an executable name the inspector stops and points
    // to the option it needs.
    ProcessResult unnamed = inspect({"report", (app / "WithoutIdentifier").string(), "--named"});
    EXPECT_EQ(unnamed.exitCode, 1);
    EXPECT_NE(unnamed.err.find("--executable"), std::string::npos) << unnamed.err;
}

}  // namespace
}  // namespace quillfern
