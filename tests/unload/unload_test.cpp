// dlclose of libQuillfern while its thread runs the host's completion: the
// host lives on, the library finishes the call, and opened again it still
// answers. Run in a host process of its own (unload_host).
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>

#include "download_check/download_check_request.h"
#include "support/process.h"
#include "support/tracking_service.h"

namespace quillfern {
namespace {

// The port of a build that reports to https://localhost:PORT (./run test's).
std::optional<std::uint16_t> loopbackEndpointPort() {
    const std::string prefix = "https://localhost:";
    const std::string endpoint = download_check::endpointText();
    if (!endpoint.starts_with(prefix)) {
        return std::nullopt;
    }
    return static_cast<std::uint16_t>(std::stoi(endpoint.substr(prefix.size())));
}

bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

TEST(Unload, DlcloseWhileTheCompletionRunsLeavesTheHostRunning) {
    testing::TempDir temp;
    std::optional<testing::TrackingService> service;
    std::map<std::string, std::optional<std::string>> environment = {
        {"XDG_CONFIG_HOME", temp.path()}, {"HOME", temp.path()},
        {"https_proxy", std::nullopt},    {"HTTPS_PROXY", std::nullopt},
        {"all_proxy", std::nullopt},      {"ALL_PROXY", std::nullopt}};
    // With the build's endpoint on loopback the report is answered and
    // tracked; elsewhere it fails, and the completion runs on the library's
    // thread all the same.
    if (auto port = loopbackEndpointPort()) {
        testing::TrackingServiceOptions options;
        options.port = *port;
        service.emplace(options);
        environment["SSL_CERT_FILE"] = service->caFile();
    }

    auto result = testing::runProcess(QUILLFERN_UNLOAD_HOST, {QUILLFERN_LIBRARY}, environment,
                                      std::chrono::seconds(120));
    EXPECT_FALSE(result.timedOut);
    EXPECT_EQ(result.signal, std::nullopt) << result.out << result.err;
    ASSERT_EQ(result.exitCode, 0) << result.out << result.err;
    EXPECT_TRUE(contains(result.out, "first call: completed"));
    EXPECT_TRUE(contains(result.out, "second call: completed"));
    if (service) {
        EXPECT_EQ(service->requestCount(), 1u);
        // Tracked on the first call, already tracked on the second.
        EXPECT_TRUE(contains(result.out, "first call: completed, result 1, error 0")) << result.out;
        EXPECT_TRUE(contains(result.out, "second call: completed, result 0, error 1"))
            << result.out;
    }
    EXPECT_EQ(result.err, "");  // the library prints nothing
}

}  // namespace
}  // namespace quillfern
