// The Objective-C face inside a host program of its own that links it the
// normal way, run from an app folder with its own XDG_CONFIG_HOME.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "support/app_folders.h"
#include "support/plist_files.h"
#include "support/process.h"
#include "support/tracking_service.h"

namespace quillfern {
namespace {

namespace fs = std::filesystem;
using testing::ProcessResult;
using testing::TempDir;
using testing::TrackingService;

// The identifier given here recurs in two other places that must change with it: the name of the
// preferences file the first test writes, and the start of the key in kFlagSet.
const std::string kInfoPlist = testing::dictWith(
    "<key>CFBundleIdentifier</key><string>org.example.objchost</string>"
    "<key>CFBundleName</key><string>ObjC Host</string>"
    "<key>CFBundleShortVersionString</key><string>1.0</string>"
    "<key>CFBundleVersion</key><string>7</string>");

// The key is the bundle identifier followed directly by AppLaunched, with no separator. With this
// value set, the host's call is answered with error 477 instead of a tracking result.
const std::string kFlagSet = testing::dictWith("<key>org.example.objchostAppLaunched</key><true/>");

bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// GoogleTest builds a new fixture for each test, so a flag left in one test's config folder cannot
// reach another, while launches within one test share the folder.
class ObjCHostTest : public ::testing::Test {
  protected:
    ObjCHostTest() {
        app = testing::installProgram(fs::path(temp.path()) / "ObjCHost.app" / "Contents",
                                      QUILLFERN_OBJC_HOST, "ObjCHost", kInfoPlist);
        config = fs::path(temp.path()) / "config";
    }

    // An empty caFile is passed on as no value, not as an empty path. State that one launch leaves
    // in config is there for the next.
    ProcessResult launch(const std::string& caFile = "") {
        testing::Environment env = testing::hostEnvironment(
            config, temp.path(),
            caFile.empty() ? std::nullopt : std::optional<std::string>(caFile));
        // The leak sanitizer would otherwise list the suppressions it matched on stderr, and the
        // tests expect run.err to be empty.
        env["LSAN_OPTIONS"] = "print_suppressions=0:suppressions=" QUILLFERN_OBJC_LSAN_SUPPRESSIONS;
        return testing::runProcess(app.string(), {}, env, std::chrono::seconds(120));
    }

    TempDir temp;
    fs::path app;
    fs::path config;
};

TEST_F(ObjCHostTest, TheHostUsesTheBlockRuntimeAndGetsTheAlreadyTrackedErrorAtOnce) {
    testing::writeFile(config / "org.example.objchost.plist", kFlagSet);
    ProcessResult run = launch();
    ASSERT_EQ(run.exitCode, 0) << run.out << run.err;
    // GNUstep Base has a _Block_copy of its own that does not copy stack
    // blocks; the face's link interface puts libBlocksRuntime first.
    EXPECT_TRUE(contains(run.out, "block_copy_from=") && contains(run.out, "libBlocksRuntime"))
        << run.out;
    // One contiguous string is searched for, so the order of the lines counts as well as their
    // text, and the error domain must be empty.
    EXPECT_TRUE(contains(run.out,
                         "thread=caller\nresult=(none)\nerror.domain=\nerror.code=477\n"
                         "error.description=Download already tracked for this app"))
        << run.out;
    EXPECT_EQ(run.err, "");  // the library prints nothing
}

TEST_F(ObjCHostTest, AStackBlockIsAnsweredLaterOnTheSessionThreadThenAlreadyTracked) {
    std::unique_ptr<TrackingService> service = testing::endpointService();
    if (!service) {
        GTEST_SKIP() << testing::loopbackSkipReason();
    }

    ProcessResult first = launch(service->caFile());
    ASSERT_EQ(first.exitCode, 0) << first.out << first.err;
    EXPECT_TRUE(contains(first.out,
                         "captured=stack-block/42\nthread=other\n"
                         "result=Quillfern: SUCCESS- App Download Tracked\nerror=(none)"))
        << first.out;
    EXPECT_EQ(service->requestCount(), 1u);
    EXPECT_EQ(first.err, "");

    ProcessResult second = launch(service->caFile());
    ASSERT_EQ(second.exitCode, 0) << second.out << second.err;
    EXPECT_TRUE(contains(second.out, "thread=caller\nresult=(none)\nerror.domain=\nerror.code=477"))
        << second.out;
    // The count is still 1 after two launches: the first one's success was remembered in the
    // shared config folder, and the second was answered from there without a request.
    EXPECT_EQ(service->requestCount(), 1u);
}

}  // namespace
}  // namespace quillfern
