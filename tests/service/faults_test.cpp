// Faults: a store that cannot be written, slow clients, the admin token,
// and command lines that cannot run.
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <thread>

#include "service/service_harness.h"
#include "support/cases.h"
#include "support/process.h"

namespace quillfern::testing {
namespace {

using nlohmann::json;
using quillfern::testing::PrintTo;
namespace asio = boost::asio;

// A store that cannot take reports: 503 with Retry-After and a JSON error,
// health checks say so; once the file can be written again the service
// takes reports without a restart.
TEST(StoreFaultTest, UnwritableDatabaseGives503ThenRecovers) {
    ServiceFiles files;
    ServiceProcess service(files, readOnlyDatabase(files));
    HttpsClient client(files.caFile());
    const std::string url = service.publicUrl("/api/api/download-check");
    for (int attempt = 0; attempt < 2; ++attempt) {
        const HttpAnswer answer = client.post(url, reportJson({}));
        EXPECT_EQ(answer.status, 503) << answer.body;
        EXPECT_FALSE(answer.header("retry-after").empty());
        EXPECT_TRUE(json::parse(answer.body).at("error").is_string()) << answer.body;
    }
    EXPECT_EQ(client.get(service.publicUrl("/healthz")).status, 503);
    EXPECT_EQ(client.get(service.adminUrl("/healthz")).status, 503);
    EXPECT_NE(service.err().find("failed"), std::string::npos) << service.err();

    makeWritable(files.database());
    const HttpAnswer answer = client.post(url, reportJson({}));
    EXPECT_EQ(answer.status, 200) << answer.body;
    EXPECT_EQ(answer.body, R"({"status":"tracked","first":true})");
    EXPECT_EQ(client.get(service.publicUrl("/healthz")).status, 200);
}

// A client that sends its header one byte a second is cut off, and others
// are served meanwhile.
TEST(SlowClientTest, TricklingHeaderIsCutOffWhileOthersAreServed) {
    ServiceFiles files;
    ServiceProcess service(files, {.database = files.databaseUrl()});

    asio::io_context io;
    asio::ssl::context tls(asio::ssl::context::tls_client);
    tls.load_verify_file(files.caFile());
    asio::ssl::stream<asio::ip::tcp::socket> slow(io, tls);
    slow.next_layer().connect({asio::ip::make_address("127.0.0.1"), service.publicPort()});
    slow.handshake(asio::ssl::stream_base::client);
    // Longer than the header-read limit allows at one byte a second.
    const std::string header = "POST /api/api/download-check HTTP/1.1\r\nHost: localhost\r\n" +
                               std::string(200, 'X') + ": y\r\n\r\n";
    std::size_t sent = 0;
    boost::system::error_code ec;
    std::thread others([&] {
        HttpsClient client(files.caFile());
        for (int i = 0; i < 5; ++i) {
            ReportFields fields;
            fields.deviceId = deviceIdOf("other-" + std::to_string(i));
            EXPECT_EQ(client.post(service.publicUrl("/api/api/download-check"), reportJson(fields))
                          .status,
                      200);
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
    });
    for (; sent < header.size(); ++sent) {
        asio::write(slow, asio::buffer(&header[sent], 1), ec);
        if (ec) {
            break;
        }
        std::this_thread::sleep_for(std::chrono::seconds(1));
    }
    others.join();
    EXPECT_TRUE(ec) << "the slow client sent its whole header";
    EXPECT_LT(sent, header.size());
}

// With a token file, every admin request needs the token; every admin answer
// carries the browser protections.
TEST(AdminAuthTest, TokenIsRequired) {
    ServiceFiles files;
    const std::string tokenFile = files.dir() + "/token";
    std::ofstream(tokenFile) << "c0rrect-token  \n";
    ServiceProcess service(
        files, {.database = files.databaseUrl(), .extraArgs = {"--admin-token-file", tokenFile}});
    // A wrong token makes the next tries from the address wait (429), so
    // these may be 401 or 429.
    constexpr long kRefused = -1;
    struct Case {
        std::string path;
        std::vector<std::string> headers;
        long status;
    };
    const std::vector<Case> cases = {
        {"/api/stats", {}, 401},
        {"/api/installs.csv", {}, 401},
        {"/healthz", {}, 401},
        {"/", {}, 401},
        {"/api/stats", {"Authorization: Bearer wrong"}, kRefused},
        {"/api/stats",
         {"Authorization: Bearer c0rrect-token  "},
         200},  // trailing space is not part of a field
        {"/api/stats", {"Authorization: Bearer c0rrect-toke"}, kRefused},
        {"/api/stats",
         {"Authorization: Basic YWRtaW46YzBycmVjdC10b2tlbg=="},
         200},                                                                // admin:c0rrect-token
        {"/api/stats", {"Authorization: Basic YWRtaW46d3Jvbmc="}, kRefused},  // admin:wrong
        {"/api/installs.csv", {"Authorization: Bearer c0rrect-token"}, 200},
        {"/healthz", {"Authorization: Bearer c0rrect-token"}, 200},
        {"/", {"Authorization: Bearer c0rrect-token"}, 200},
        {"/app.js", {}, 401},
        {"/", {"Authorization: Basic YWRtaW46YzBycmVjdC10b2tlbg=="}, 200},
        {"/nope", {"Authorization: Bearer c0rrect-token"}, 404},
    };
    HttpsClient client(files.caFile());
    for (const auto& c : cases) {
        // The right token after a wrong one waits out the address's delay.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        HttpAnswer answer = client.get(service.adminUrl(c.path), c.headers);
        while (c.status != kRefused && answer.status == 429 &&
               std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(
                std::chrono::seconds(std::stoi(answer.header("retry-after"))));
            answer = client.get(service.adminUrl(c.path), c.headers);
        }
        const std::string what = c.path + (c.headers.empty() ? "" : " " + c.headers[0]);
        if (c.status == kRefused) {
            EXPECT_TRUE(answer.status == 401 || answer.status == 429)
                << what << ": " << answer.status;
        } else {
            EXPECT_EQ(answer.status, c.status) << what;
        }
        EXPECT_EQ(answer.header("x-content-type-options"), "nosniff") << what;
        EXPECT_NE(answer.header("content-security-policy").find("default-src 'self'"),
                  std::string::npos)
            << what;
        EXPECT_NE(answer.header("content-security-policy").find("frame-ancestors 'none'"),
                  std::string::npos)
            << what;
        if (answer.status == 401) {
            EXPECT_TRUE(json::parse(answer.body).at("error").is_string()) << what;
            // Basic first, so that a browser that takes the first challenge prompts.
            const std::string challenges = answer.header("www-authenticate");
            EXPECT_TRUE(challenges.starts_with("Basic realm=")) << what << ": " << challenges;
            EXPECT_NE(challenges.find(", Bearer realm="), std::string::npos) << what;
        }
    }
    EXPECT_EQ(service.err().find("c0rrect-token"), std::string::npos);
}

// Several tokens with scopes: a read token sees everything but may not
// erase; a wrong token makes the next try from the address wait.
TEST(AdminAuthTest, ScopedTokensAndWrongTokensSlowed) {
    ServiceFiles files;
    const std::string tokenFile = files.dir() + "/token";
    std::ofstream(tokenFile) << "read reader-token\nadmin-token\n";
    ServiceProcess service(
        files, {.database = files.databaseUrl(), .extraArgs = {"--admin-token-file", tokenFile}});
    HttpsClient client(files.caFile());
    const auto ask = [&](const std::string& method, const std::string& path,
                         const std::string& token) {
        return client.request(method, service.adminUrl(path), std::nullopt,
                              {"Authorization: Bearer " + token});
    };
    EXPECT_EQ(ask("GET", "/api/stats", "reader-token").status, 200);
    EXPECT_EQ(ask("GET", "/metrics", "reader-token").status, 200);
    EXPECT_EQ(ask("DELETE", "/api/devices/X", "reader-token").status, 403);
    EXPECT_NE(ask("DELETE", "/api/devices/X", "admin-token").status, 403);
    EXPECT_EQ(ask("GET", "/api/stats", "admin-token").status, 200);

    // One wrong token: the next try, even with a right token, waits.
    EXPECT_EQ(ask("GET", "/api/stats", "guess-1").status, 401);
    const HttpAnswer slowed = ask("GET", "/api/stats", "guess-2");
    EXPECT_EQ(slowed.status, 429);
    EXPECT_GE(std::stoi(slowed.header("retry-after")), 1);
    EXPECT_EQ(ask("GET", "/api/stats", "admin-token").status, 429);
    EXPECT_EQ(service.err().find("guess"), std::string::npos) << "a token was logged";
}

struct CommandLineCase {
    std::string name;
    std::vector<std::string> args;  // {dir} is the test folder
    int exitCode;
    std::string says;  // words standard error (or output, on success) holds
};

class CommandLineTest : public ::testing::TestWithParam<CommandLineCase> {};

TEST_P(CommandLineTest, ExitsWithOneLine) {
    ServiceFiles files;
    std::ofstream(files.dir() + "/token") << "\n";
    std::vector<std::string> args;
    for (std::string arg : GetParam().args) {
        for (const auto& [name, value] :
             std::vector<std::pair<std::string, std::string>>{{"{cert}", files.certFile()},
                                                              {"{key}", files.keyFile()},
                                                              {"{dir}", files.dir()}}) {
            if (const auto at = arg.find(name); at != std::string::npos) {
                arg.replace(at, name.size(), value);
            }
        }
        args.push_back(arg);
    }
    const ProcessResult result = runService(args);
    ASSERT_TRUE(result.exitCode.has_value()) << result.err;
    EXPECT_EQ(*result.exitCode, GetParam().exitCode) << result.err;
    if (GetParam().exitCode == 0) {
        EXPECT_NE(result.out.find(GetParam().says), std::string::npos) << result.out;
        EXPECT_EQ(result.err, "");
    } else {
        EXPECT_EQ(result.out, "");
        EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 1) << result.err;
        // A command line that cannot run is a usage line; a start that
        // fails is a logged event.
        if (GetParam().exitCode == 2) {
            EXPECT_TRUE(result.err.starts_with("quillfern-service: ")) << result.err;
        } else {
            EXPECT_NE(result.err.find(" level=error event=start_failed "), std::string::npos)
                << result.err;
        }
        EXPECT_NE(result.err.find(GetParam().says), std::string::npos) << result.err;
    }
}

const std::vector<std::string> kTls = {"--tls-cert", "{cert}", "--tls-key", "{key}"};

std::vector<std::string> with(std::vector<std::string> args,
                              const std::vector<std::string>& more = kTls) {
    args.insert(args.end(), more.begin(), more.end());
    return args;
}

INSTANTIATE_TEST_SUITE_P(
    Table, CommandLineTest,
    ::testing::Values(
        CommandLineCase{
            .name = "help", .args = {"--help"}, .exitCode = 0, .says = "--listen ADDR:PORT"},
        CommandLineCase{.name = "version",
                        .args = {"--version"},
                        .exitCode = 0,
                        .says = "quillfern-service 1.1.0"},
        CommandLineCase{.name = "nothing", .args = {}, .exitCode = 2, .says = "--listen"},
        CommandLineCase{.name = "unknown_option",
                        .args = with({"--listen", "127.0.0.1:0", "--verbose"}),
                        .exitCode = 2,
                        .says = "--verbose"},
        CommandLineCase{
            .name = "value_missing", .args = {"--listen"}, .exitCode = 2, .says = "--listen"},
        CommandLineCase{.name = "idle_timeout_zero",
                        .args = with({"--listen", "127.0.0.1:0", "--idle-timeout", "0"}),
                        .exitCode = 2,
                        .says = "--idle-timeout 0"},
        CommandLineCase{.name = "idle_timeout_over_an_hour",
                        .args = with({"--listen", "127.0.0.1:0", "--idle-timeout", "3601"}),
                        .exitCode = 2,
                        .says = "--idle-timeout 3601"},
        CommandLineCase{.name = "idle_timeout_not_a_number",
                        .args = with({"--listen", "127.0.0.1:0", "--idle-timeout=30s"}),
                        .exitCode = 2,
                        .says = "--idle-timeout 30s"},
        CommandLineCase{.name = "max_connections_negative",
                        .args = with({"--listen", "127.0.0.1:0", "--max-connections", "-1"}),
                        .exitCode = 2,
                        .says = "--max-connections -1"},
        CommandLineCase{
            .name = "max_connections_overflows",
            .args = with({"--listen", "127.0.0.1:0", "--max-connections", "99999999999"}),
            .exitCode = 2,
            .says = "--max-connections 99999999999"},
        CommandLineCase{.name = "rate_limit_not_a_number",
                        .args = with({"--listen", "127.0.0.1:0", "--rate-limit", "ten"}),
                        .exitCode = 2,
                        .says = "--rate-limit ten"},
        CommandLineCase{.name = "rate_limit_negative",
                        .args = with({"--listen", "127.0.0.1:0", "--rate-limit", "-1"}),
                        .exitCode = 2,
                        .says = "--rate-limit -1"},
        CommandLineCase{.name = "rate_limit_not_finite",
                        .args = with({"--listen", "127.0.0.1:0", "--rate-limit", "inf"}),
                        .exitCode = 2,
                        .says = "--rate-limit inf"},
        CommandLineCase{.name = "rate_limit_burst_zero",
                        .args = with({"--listen", "127.0.0.1:0", "--rate-limit", "10:0"}),
                        .exitCode = 2,
                        .says = "--rate-limit burst 0"},
        CommandLineCase{.name = "rate_limit_burst_missing",
                        .args = with({"--listen", "127.0.0.1:0", "--rate-limit", "10:"}),
                        .exitCode = 2,
                        .says = "--rate-limit burst"},
        CommandLineCase{.name = "new_device_limit_negative",
                        .args = with({"--listen", "127.0.0.1:0", "--new-device-limit", "-5"}),
                        .exitCode = 2,
                        .says = "--new-device-limit -5"},
        CommandLineCase{.name = "trust_proxy_prefix_too_long",
                        .args = with({"--listen", "127.0.0.1:0", "--trust-proxy", "10.0.0.0/33"}),
                        .exitCode = 2,
                        .says = "10.0.0.0/33"},
        CommandLineCase{
            .name = "trust_proxy_host_name",
            .args = with({"--listen", "127.0.0.1:0", "--trust-proxy", "127.0.0.1/32,proxy"}),
            .exitCode = 2,
            .says = "\"proxy\""},
        CommandLineCase{.name = "proxy_protocol_without_trusted_proxies",
                        .args = with({"--listen", "127.0.0.1:0", "--proxy-protocol"}),
                        .exitCode = 2,
                        .says = "--trust-proxy"},
        CommandLineCase{.name = "max_admin_connections_zero",
                        .args = with({"--listen", "127.0.0.1:0", "--max-admin-connections", "0"}),
                        .exitCode = 2,
                        .says = "--max-admin-connections 0"},
        CommandLineCase{
            .name = "max_connections_per_address_negative",
            .args = with({"--listen", "127.0.0.1:0", "--max-connections-per-address", "-1"}),
            .exitCode = 2,
            .says = "--max-connections-per-address -1"},
        CommandLineCase{.name = "shutdown_grace_over_an_hour",
                        .args = with({"--listen", "127.0.0.1:0", "--shutdown-grace", "3601"}),
                        .exitCode = 2,
                        .says = "--shutdown-grace 3601"},
        CommandLineCase{.name = "no_key",
                        .args = {"--listen", "127.0.0.1:0", "--tls-cert", "{cert}"},
                        .exitCode = 2,
                        .says = "--tls-key"},
        CommandLineCase{.name = "listen_without_port",
                        .args = with({"--listen", "127.0.0.1"}),
                        .exitCode = 2,
                        .says = "127.0.0.1"},
        CommandLineCase{.name = "listen_port_too_big",
                        .args = with({"--listen", "127.0.0.1:65536"}),
                        .exitCode = 2,
                        .says = "65536"},
        CommandLineCase{.name = "listen_host_name",
                        .args = with({"--listen", "example.com:443"}),
                        .exitCode = 2,
                        .says = "example.com"},
        CommandLineCase{.name = "listen_twice",
                        .args = with({"--listen", "127.0.0.1:0", "--listen", "127.0.0.1:0"}),
                        .exitCode = 2,
                        .says = "twice"},
        CommandLineCase{.name = "admin_not_loopback_without_token",
                        .args = with({"--listen", "127.0.0.1:0", "--admin-listen", "0.0.0.0:0"}),
                        .exitCode = 2,
                        .says = "loopback"},
        CommandLineCase{.name = "database_of_no_kind",
                        .args = with({"--listen", "127.0.0.1:0", "--database", "mysql://x"}),
                        .exitCode = 2,
                        .says = "--database"},
        CommandLineCase{.name = "sqlite_without_path",
                        .args = with({"--listen", "127.0.0.1:0", "--database", "sqlite:"}),
                        .exitCode = 2,
                        .says = "sqlite:"},
        CommandLineCase{.name = "missing_certificate",
                        .args = {"--listen", "127.0.0.1:0", "--tls-cert", "{dir}/none.pem",
                                 "--tls-key", "{key}"},
                        .exitCode = 1,
                        .says = "none.pem"},
        CommandLineCase{
            .name = "key_is_not_a_key",
            .args = {"--listen", "127.0.0.1:0", "--tls-cert", "{cert}", "--tls-key", "{cert}"},
            .exitCode = 1,
            .says = "private key"},
        CommandLineCase{.name = "unreachable_database",
                        .args = with({"--listen", "127.0.0.1:0", "--database",
                                      "sqlite:{dir}/no/such/folder/x.db"}),
                        .exitCode = 1,
                        .says = "x.db"},
        CommandLineCase{
            .name = "empty_token_file",
            .args = with({"--listen", "127.0.0.1:0", "--admin-token-file", "{dir}/token"}),
            .exitCode = 1,
            .says = "token"},
        CommandLineCase{
            .name = "missing_token_file",
            .args = with({"--listen", "127.0.0.1:0", "--admin-token-file", "{dir}/none"}),
            .exitCode = 1,
            .says = "token"}),
    testing::CaseName());

// A port that is taken: start-up failure naming the address.
TEST(CommandLineTest, BusyPortIsAStartUpFailure) {
    ServiceFiles files;
    ServiceProcess running(files, {.database = files.databaseUrl()});
    const std::string taken = "127.0.0.1:" + std::to_string(running.publicPort());
    const ProcessResult result = runService(
        {"--listen", taken, "--admin-listen", "127.0.0.1:0", "--tls-cert", files.certFile(),
         "--tls-key", files.keyFile(), "--database", files.databaseUrl("other.db")});
    ASSERT_TRUE(result.exitCode.has_value());
    EXPECT_EQ(*result.exitCode, 1);
    EXPECT_NE(result.err.find(taken), std::string::npos) << result.err;
}

// The default database is quillfern-service.db in the working folder, made
// readable by its owner only.
TEST(CommandLineTest, DefaultDatabaseIsPrivateFileInWorkingFolder) {
    ServiceFiles files;
    {
        ServiceProcess service(files, {});
        HttpsClient client(files.caFile());
        EXPECT_EQ(client.post(service.publicUrl("/api/api/download-check"), reportJson({})).status,
                  200);
        EXPECT_EQ(service.stop(), 0);
    }
    const std::string db = files.dir() + "/quillfern-service.db";
    struct stat info {};
    ASSERT_EQ(::stat(db.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600U);
    EXPECT_EQ(readRows(db).size(), 1U);
}

struct DescriptorCase {
    const char* name;
    std::vector<std::string> extraArgs;
    // What standard error holds, in order.
    std::vector<std::string> says;
};

class DescriptorLimitTest : public ::testing::TestWithParam<DescriptorCase> {};

// Under a hard limit of 300 descriptors (prlimit), 1024 connections do not
// fit: a budget given on the command line refuses the start naming both
// numbers and the fix; the default budget is lowered and that is logged
// once. (The missing certificate then ends the start, after the check.)
TEST_P(DescriptorLimitTest, TheBudgetFitsTheLimit) {
    ServiceFiles files;
    std::vector<std::string> args = {
        "--nofile=300:300", serviceProgram(),          "--listen",  "127.0.0.1:0",
        "--tls-cert",       files.dir() + "/none.pem", "--tls-key", files.keyFile()};
    args.insert(args.end(), GetParam().extraArgs.begin(), GetParam().extraArgs.end());
    const ProcessResult result = runProcess("/usr/bin/prlimit", args, {}, std::chrono::seconds(20));
    ASSERT_TRUE(result.exitCode.has_value()) << result.err;
    EXPECT_EQ(*result.exitCode, 1) << result.err;
    std::size_t at = 0;
    for (const std::string& words : GetParam().says) {
        at = result.err.find(words, at);
        ASSERT_NE(at, std::string::npos) << words << " in " << result.err;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Budgets, DescriptorLimitTest,
    ::testing::Values(DescriptorCase{.name = "GivenBudgetRefusesTheStart",
                                     .extraArgs = {"--max-connections", "1024"},
                                     .says = {"event=start_failed", "--max-connections 1024",
                                              "limit of 300", "LimitNOFILE"}},
                      DescriptorCase{.name = "DefaultBudgetIsLowered",
                                     .extraArgs = {},
                                     .says = {"event=connection_budget_lowered max_connections=172",
                                              "event=start_failed", "none.pem"}},
                      DescriptorCase{.name = "GivenBudgetThatFits",
                                     .extraArgs = {"--max-connections", "100"},
                                     .says = {"event=start_failed", "none.pem"}}),
    testing::CaseName());

// With --log-format json every line on standard error is one JSON object
// with the time, the level and the event, here the start that failed.
TEST(LogFormatTest, JsonLinesFromTheProgram) {
    ServiceFiles files;
    const ProcessResult result =
        runService({"--listen", "127.0.0.1:0", "--tls-cert", files.dir() + "/none.pem", "--tls-key",
                    files.keyFile(), "--log-format", "json"});
    ASSERT_TRUE(result.exitCode.has_value()) << result.err;
    EXPECT_EQ(*result.exitCode, 1);
    ASSERT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 1) << result.err;
    const json line = json::parse(result.err, nullptr, false);
    ASSERT_TRUE(line.is_object()) << result.err;
    EXPECT_TRUE(line.at("time").is_string()) << result.err;
    EXPECT_EQ(line.at("level"), "error");
    EXPECT_EQ(line.at("event"), "start_failed");
    EXPECT_NE(line.at("message").get<std::string>().find("none.pem"), std::string::npos);
}

// The soft descriptor limit the service starts with is raised to the hard
// one (/proc/PID/limits), here from 256.
TEST(DescriptorLimitTest, TheSoftLimitIsRaisedToTheHardOne) {
    rlimit mine{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &mine), 0);
    if (mine.rlim_max <= 256) {
        GTEST_SKIP() << "the hard limit is " << mine.rlim_max;
    }
    ServiceFiles files;
    rlimit lowered = mine;
    lowered.rlim_cur = 256;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
    std::optional<ServiceProcess> service;
    try {
        service.emplace(files, ServiceLaunch{.database = files.databaseUrl()});
    } catch (...) {
        ::setrlimit(RLIMIT_NOFILE, &mine);
        throw;
    }
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &mine), 0);
    std::ifstream limits("/proc/" + std::to_string(service->pid()) + "/limits");
    std::string line;
    std::string found;
    while (std::getline(limits, line)) {
        if (line.starts_with("Max open files")) {
            found = line;
        }
    }
    std::istringstream fields(found.substr(std::string("Max open files").size()));
    std::string soft;
    std::string hard;
    fields >> soft >> hard;
    EXPECT_EQ(soft, std::to_string(mine.rlim_max)) << found;
    EXPECT_EQ(hard, std::to_string(mine.rlim_max)) << found;
}

}  // namespace
}  // namespace quillfern::testing
