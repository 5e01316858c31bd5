// The example host app run against a started service, for the service tests
// on SQLite and on PostgreSQL.
#include "service/host_app.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "support/endpoint_service.h"

namespace quillfern::testing {

namespace {

// Empty in a build without the example host app.
constexpr const char* kHostApp = QUILLFERN_HOST_APP;

// What the host app prints when its report is tracked.
constexpr const char* kTracked =
    "result: Quillfern: SUCCESS- App Download Tracked\nerror: (none)\n";

}  // namespace

std::optional<std::string> hostAppSkipReason() {
    // Checked before the endpoint, so a build that lacks both the host app and the endpoint names
    // the host app.
    if (std::string(kHostApp).empty()) {
        return "the build has no example host app (configure with -DQUILLFERN_EXAMPLES=ON)";
    }
    if (!loopbackEndpointPort()) {
        return loopbackSkipReason();
    }
    return std::nullopt;
}

std::string hostAppListen() {
    // The 0 stands in for a build with no endpoint port, which hostAppSkipReason() has already
    // ruled out for a caller that keeps to its rule.
    return "127.0.0.1:" + std::to_string(loopbackEndpointPort().value_or(0));
}

ProcessResult runHostApp(const std::string& caFile, const std::string& config,
                         const std::map<std::string, std::optional<std::string>>& env) {
    // An existing directory is kept with its contents, so a second run under the same `config`
    // starts from the defaults the first one left.
    std::filesystem::create_directories(config);
    std::map<std::string, std::optional<std::string>> changes = {
        {"XDG_CONFIG_HOME", config},   {"SSL_CERT_FILE", caFile},   {"https_proxy", std::nullopt},
        {"HTTPS_PROXY", std::nullopt}, {"all_proxy", std::nullopt}, {"ALL_PROXY", std::nullopt}};
    // Applied last, so an entry of the caller replaces one of the same name above, such as
    // SSL_CERT_FILE.
    for (const auto& [name, value] : env) {
        changes[name] = value;
    }
    return runProcess(kHostApp, {}, changes, std::chrono::seconds(120));
}

bool hostAppFlagSet(const std::string& config) {
    // A missing file reads as empty text, so an app that never wrote its defaults counts as having
    // the flag clear.
    std::ifstream file(config + "/org.quillfern.example.HostApp.plist");
    const std::string text((std::istreambuf_iterator<char>(file)),
                           std::istreambuf_iterator<char>());
    return text.find("org.quillfern.example.HostAppAppLaunched") != std::string::npos;
}

void expectHostAppRefusedWith503(const std::string& caFile, const std::string& config) {
    const ProcessResult failed = runHostApp(caFile, config);
    // Matched exactly as the app prints it, spelling included.
    EXPECT_NE(failed.out.find("result: Quillfern: Error- App download coule not be tracked"),
              std::string::npos)
        << failed.out;
    EXPECT_NE(failed.out.find("503"), std::string::npos) << failed.out;
    // Holds only if no earlier run under this `config` set the flag, so a test calls this before
    // expectHostAppTracked on the same directory.
    EXPECT_FALSE(hostAppFlagSet(config));
}

void expectHostAppTracked(const std::string& caFile, const std::string& config) {
    const ProcessResult run = runHostApp(caFile, config);
    EXPECT_EQ(run.out, kTracked) << run.err;
    EXPECT_TRUE(hostAppFlagSet(config));
}

}  // namespace quillfern::testing
