// The shared library inside a host program of its own, in an app folder with
// an Info.plist and its own XDG_CONFIG_HOME, reporting to the local service.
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
using testing::RecordedRequest;
using testing::TempDir;
using testing::TrackingService;
using testing::TrackingServiceOptions;

// The tests rely on these values: the identifier names the settings file org.example.e2e.plist,
// and 3.2 with 41 is reported as "Version: 3.2.41".
constexpr const char* kInfoPlist = R"(<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">
<plist version="1.0">
<dict>
  <key>CFBundleIdentifier</key><string>org.example.e2e</string>
  <key>CFBundleName</key><string>E2E Host</string>
  <key>CFBundleShortVersionString</key><string>3.2</string>
  <key>CFBundleVersion</key><string>41</string>
</dict>
</plist>
)";

// The flag's key is the bundle identifier with AppLaunched joined on directly, so it must change
// together with the identifier in kInfoPlist.
constexpr const char* kFlagSet = R"(<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">
<plist version="1.0">
<dict>
  <key>hostOwnSetting</key><string>kept</string>
  <key>org.example.e2eAppLaunched</key><true/>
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
    // std::stoi stops at the first character that is not a digit, so a rest of "8443/api" gives
    // 8443.
    return static_cast<std::uint16_t>(std::stoi(endpoint.substr(prefix.size())));
}

class EndToEndTest : public ::testing::Test {
protected:
    EndToEndTest() {
        // HostApp.app/Contents/MacOS/HostApp with Contents/Info.plist.
        fs::path contents = fs::path(temp.path()) / "HostApp.app" / "Contents";
        fs::create_directories(contents / "MacOS");
        app = contents / "MacOS" / "HostApp";
        // The host is copied so that the running program sits inside its own app folder, beside
        // the Info.plist written next.
        fs::copy_file(QUILLFERN_E2E_HOST, app);
        // The temporary stream closes at the end of the statement, so the file is complete before
        // any launch.
        std::ofstream(contents / "Info.plist") << kInfoPlist;
        // Only the path is set. The flag test creates the folder itself; the first-launch test
        // starts without it.
        config = fs::path(temp.path()) / "config";
    }

    ProcessResult launch(const std::string& caFile = "") {
        // Settings go to the temporary folder, and the proxy variables carry no value, so that a
        // proxy set on the machine does not come between host and service.
        std::map<std::string, std::optional<std::string>> env{
            {"XDG_CONFIG_HOME", config.string()}, {"HOME", temp.path()},
            {"https_proxy", std::nullopt},        {"HTTPS_PROXY", std::nullopt},
            {"all_proxy", std::nullopt},          {"ALL_PROXY", std::nullopt}};
        // OpenSSL takes its trusted certificates from this file; a launch that needs no service
        // leaves the variable out.
        if (!caFile.empty()) {
            env["SSL_CERT_FILE"] = caFile;
        }
        // Longer than the host's own wait of 90 seconds, so a missing answer ends as exit code 3
        // with "no answer" rather than at this limit.
        return testing::runProcess(app.string(), {}, env, std::chrono::seconds(120));
    }

    TempDir temp;
    fs::path app;
    fs::path config;
};

TEST_F(EndToEndTest, AFlagFromAnEarlierRunIsAnsweredWithTheAlreadyTrackedError) {
    fs::create_directories(config);
    // Written before the launch, as the flag has to be there when the host asks. No tracking
    // service is started in this test.
    std::ofstream(config / "org.example.e2e.plist") << kFlagSet;
    ProcessResult run = launch();
    ASSERT_EQ(run.exitCode, 0) << run.out << run.err;
    EXPECT_NE(run.out.find("result=(none)"), std::string::npos) << run.out;
    // The newline in the searched text pins the domain as empty.
    EXPECT_NE(run.out.find("error.domain=\n"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("error.code=477"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("error.description=Download already tracked for this app"),
              std::string::npos)
        << run.out;
    EXPECT_EQ(run.err, "");  // the library prints nothing
}

TEST_F(EndToEndTest, TheFirstLaunchReportsAndTheSecondIsAlreadyTracked) {
    std::optional<std::uint16_t> port = loopbackEndpointPort();
    if (!port) {
        GTEST_SKIP() << "the build reports to " << download_check::endpointText()
                     << "; configure with -DQUILLFERN_TRACKING_HOST=localhost:PORT (./run test does)";
    }
    TrackingServiceOptions options;
    // The endpoint is compiled in, so the service has to listen on exactly that port.
    options.port = *port;
    TrackingService service(options);

    ProcessResult first = launch(service.caFile());
    ASSERT_EQ(first.exitCode, 0) << first.out << first.err;
    // One search over both lines ties the success message to the absence of an error.
    EXPECT_NE(first.out.find("result=Quillfern: SUCCESS- App Download Tracked\nerror=(none)"),
              std::string::npos)
        << first.out;
    // Fatal, because at(0) below would throw on an empty list.
    ASSERT_EQ(service.requestCount(), 1u);
    RecordedRequest request = service.requests().at(0);
    EXPECT_EQ(request.path, "/api/api/download-check");
    EXPECT_NE(request.body.find("\"BundleId\":\"org.example.e2e\""), std::string::npos)
        << request.body;
    EXPECT_NE(request.body.find("\"BuildVersion\":\"Version: 3.2.41\""), std::string::npos)
        << request.body;
    EXPECT_NE(request.body.find("\"AppName\":\"E2E Host\""), std::string::npos) << request.body;
    EXPECT_TRUE(fs::exists(config / "org.example.e2e.plist"));

    // A new process with the same config folder: what it knows of the first launch comes from the
    // stored file.
    ProcessResult second = launch(service.caFile());
    ASSERT_EQ(second.exitCode, 0) << second.out << second.err;
    EXPECT_NE(second.out.find("error.code=477"), std::string::npos) << second.out;
    EXPECT_EQ(service.requestCount(), 1u);  // nothing sent the second time
}

}  // namespace
}  // namespace quillfern
