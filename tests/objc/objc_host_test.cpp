// The Objective-C face inside a host program of its own that links it the
// normal way, run from an app folder with its own XDG_CONFIG_HOME.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "download_check/download_check_request.h"
#include "support/process.h"
#include "support/tracking_service.h"

namespace quillfern {
namespace {

namespace fs = std::filesystem;
using testing::ProcessResult;
using testing::TempDir;
using testing::TrackingService;
using testing::TrackingServiceOptions;

constexpr const char* kInfoPlist = R"(<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">
<plist version="1.0">
<dict>
  <key>CFBundleIdentifier</key><string>org.example.objchost</string>
  <key>CFBundleName</key><string>ObjC Host</string>
  <key>CFBundleShortVersionString</key><string>1.0</string>
  <key>CFBundleVersion</key><string>7</string>
</dict>
</plist>
)";

constexpr const char* kFlagSet = R"(<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">
<plist version="1.0">
<dict>
  <key>org.example.objchostAppLaunched</key><true/>
</dict>
</plist>
)";

// The compiled endpoint's port when it points at this machine's loopback.
std::optional<std::uint16_t> loopbackEndpointPort() {
    const std::string prefix = "https://localhost:";
    std::string endpoint = download_check::endpointText();
    if (!endpoint.starts_with(prefix)) {
        return std::nullopt;
    }
    return static_cast<std::uint16_t>(std::stoi(endpoint.substr(prefix.size())));
}

bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

class ObjCHostTest : public ::testing::Test {
  protected:
    ObjCHostTest() {
        fs::path contents = fs::path(temp.path()) / "ObjCHost.app" / "Contents";
        fs::create_directories(contents / "MacOS");
        app = contents / "MacOS" / "ObjCHost";
        fs::copy_file(QUILLFERN_OBJC_HOST, app);
        std::ofstream(contents / "Info.plist") << kInfoPlist;
        config = fs::path(temp.path()) / "config";
    }

    ProcessResult launch(const std::string& caFile = "") {
        std::map<std::string, std::optional<std::string>> env{
            {"XDG_CONFIG_HOME", config.string()},
            {"HOME", temp.path()},
            {"LSAN_OPTIONS", "print_suppressions=0:suppressions=" QUILLFERN_OBJC_LSAN_SUPPRESSIONS},
            {"https_proxy", std::nullopt},
            {"HTTPS_PROXY", std::nullopt},
            {"all_proxy", std::nullopt},
            {"ALL_PROXY", std::nullopt}};
        if (!caFile.empty()) {
            env["SSL_CERT_FILE"] = caFile;
        }
        return testing::runProcess(app.string(), {}, env, std::chrono::seconds(120));
    }

    TempDir temp;
    fs::path app;
    fs::path config;
};

TEST_F(ObjCHostTest, TheHostUsesTheBlockRuntimeAndGetsTheAlreadyTrackedErrorAtOnce) {
    fs::create_directories(config);
    std::ofstream(config / "org.example.objchost.plist") << kFlagSet;
    ProcessResult run = launch();
    ASSERT_EQ(run.exitCode, 0) << run.out << run.err;
    // GNUstep Base has a _Block_copy of its own that does not copy stack
    // blocks; the face's link interface puts libBlocksRuntime first.
    EXPECT_TRUE(contains(run.out, "block_copy_from=") && contains(run.out, "libBlocksRuntime"))
        << run.out;
    EXPECT_TRUE(contains(run.out,
                         "thread=caller\nresult=(none)\nerror.domain=\nerror.code=477\n"
                         "error.description=Download already tracked for this app"))
        << run.out;
    EXPECT_EQ(run.err, "");  // the library prints nothing
}

TEST_F(ObjCHostTest, AStackBlockIsAnsweredLaterOnTheSessionThreadThenAlreadyTracked) {
    std::optional<std::uint16_t> port = loopbackEndpointPort();
    if (!port) {
        GTEST_SKIP()
            << "the build reports to " << download_check::endpointText()
            << "; configure with -DQUILLFERN_TRACKING_HOST=localhost:PORT (./run test does)";
    }
    TrackingServiceOptions options;
    options.port = *port;
    TrackingService service(options);

    ProcessResult first = launch(service.caFile());
    ASSERT_EQ(first.exitCode, 0) << first.out << first.err;
    EXPECT_TRUE(contains(first.out,
                         "captured=stack-block/42\nthread=other\n"
                         "result=Quillfern: SUCCESS- App Download Tracked\nerror=(none)"))
        << first.out;
    EXPECT_EQ(service.requestCount(), 1u);
    EXPECT_EQ(first.err, "");

    ProcessResult second = launch(service.caFile());
    ASSERT_EQ(second.exitCode, 0) << second.out << second.err;
    EXPECT_TRUE(contains(second.out, "thread=caller\nresult=(none)\nerror.domain=\nerror.code=477"))
        << second.out;
    EXPECT_EQ(service.requestCount(), 1u);
}

}  // namespace
}  // namespace quillfern
