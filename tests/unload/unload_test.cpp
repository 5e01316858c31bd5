// dlclose of libQuillfern while its thread runs the host's completion: the
// host lives on, the library finishes the call, and opened again it still
// answers. Run in a host process of its own (unload_host), once with the
// report failing and once with it tracked, on the build's loopback endpoint
// (skipped with the reason in any other build).
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>

#include "support/cases.h"
#include "support/endpoint_service.h"
#include "support/process.h"
#include "support/tracking_service.h"

namespace quillfern {
namespace {

using testing::PrintTo;

bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

struct UnloadCase {
    const char* name;
    // A service answers on the endpoint's loopback port; else none listens.
    bool serviceAnswers;
    // What unload_host prints for its two calls.
    std::string first;
    std::string second;
};

class Unload : public ::testing::TestWithParam<UnloadCase> {};

TEST_P(Unload, DlcloseWhileTheCompletionRunsLeavesTheHostRunning) {
    const UnloadCase& c = GetParam();
    testing::TempDir temp;
    std::optional<testing::TrackingService> service;
    std::map<std::string, std::optional<std::string>> environment = {
        {"XDG_CONFIG_HOME", temp.path()}, {"HOME", temp.path()},
        {"https_proxy", std::nullopt},    {"HTTPS_PROXY", std::nullopt},
        {"all_proxy", std::nullopt},      {"ALL_PROXY", std::nullopt}};
    // The host's library reports to the compiled endpoint: only a loopback
    // one keeps the test's traffic on this machine.
    const std::optional<std::uint16_t> port = testing::loopbackEndpointPort();
    if (!port) {
        GTEST_SKIP() << testing::loopbackSkipReason();
    }
    if (c.serviceAnswers) {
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
    EXPECT_TRUE(contains(result.out, "first call: completed, " + c.first)) << result.out;
    EXPECT_TRUE(contains(result.out, "second call: completed, " + c.second)) << result.out;
    if (service) {
        EXPECT_EQ(service->requestCount(), 1u);
    }
    EXPECT_EQ(result.err, "");  // the library prints nothing
}

// The completion runs on the library's thread whether the report fails (no
// service on the endpoint's port) or is tracked. A failed report answers with the error text and an
// error, and leaves the flag clear, so the second call reports again.
INSTANTIATE_TEST_SUITE_P(Reports, Unload,
                         ::testing::Values(UnloadCase{.name = "Failing",
                                                      .serviceAnswers = false,
                                                      .first = "result 1, error 1",
                                                      .second = "result 1, error 1"},
                                           UnloadCase{.name = "TrackedThenAlreadyTracked",
                                                      .serviceAnswers = true,
                                                      .first = "result 1, error 0",
                                                      .second = "result 0, error 1"}),
                         testing::CaseName());

}  // namespace
}  // namespace quillfern
