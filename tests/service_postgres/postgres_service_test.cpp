// quillfern-service on PostgreSQL, through real HTTPS: the public listener's
// answer table, members stored literally, two instances on one database,
// and the database going away and coming back under a running service.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <latch>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "service/host_app.h"
#include "service/protocol_cases.h"
#include "service/service_harness.h"
#include "store/store.h"
#include "support/postgres_server.h"

namespace quillfern::testing {
namespace {

using nlohmann::json;

const std::string kReportPath = "/api/api/download-check";

// Every stored row, read with a store of the test's own.
std::vector<service::InstallRow> storedRows(const std::string& uri) {
    std::vector<service::InstallRow> rows;
    service::openPostgresStore(uri)->forEachInstall(std::nullopt,
                                                    [&rows](const service::InstallRow& row) {
                                                        rows.push_back(row);
                                                        return true;
                                                    });
    return rows;
}

// A new database on the tests' PostgreSQL server, over TCP, read back with
// a store of the test's own.
struct PostgresDatabase {
    static std::string url(const ServiceFiles&) {
        PostgresServer& server = PostgresServer::shared();
        return server.tcpUri(server.createDatabase());
    }
    static std::vector<service::InstallRow> rows(const ServiceFiles&, const std::string& uri) {
        return storedRows(uri);
    }
};

// The same over the server's Unix socket.
struct PostgresSocketDatabase : PostgresDatabase {
    static std::string url(const ServiceFiles&) {
        PostgresServer& server = PostgresServer::shared();
        return server.uri(server.createDatabase());
    }
};

class PostgresProtocolTest : public ProtocolSuite<PostgresSocketDatabase> {};

TEST_P(PostgresProtocolTest, Answers) {
    expectAnswer(GetParam());
}

INSTANTIATE_TEST_SUITE_P(Table, PostgresProtocolTest, ::testing::ValuesIn(protocolCases()),
                         [](const auto& info) { return info.param.name; });

class PostgresStoredLiterallyTest : public ::testing::TestWithParam<bool> {};

TEST_P(PostgresStoredLiterallyTest, EveryMemberReadsBackAsSent) {
    expectEveryMemberReadsBackAsSent<PostgresDatabase>(GetParam());
}

INSTANTIATE_TEST_SUITE_P(DeviceNames, PostgresStoredLiterallyTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "kept" : "dropped"; });

TEST(PostgresDeviceIdTest, OnlyTheLibrarysFormsAreTakenAndCaseMakesNoSecondDevice) {
    expectDeviceIdForms<PostgresDatabase>();
}

// Two instances on one database, one over the Unix socket and one over TCP,
// each with keep-alive clients sending the same devices at the same time:
// every report is answered 200, each device is "first" exactly once, and the
// store holds one row per device with every report counted.
// --check-config on PostgreSQL: a database that answers passes and is left
// without a schema; one that does not exist is a problem line without the
// URL's password.
TEST(PostgresCheckConfigTest, ReachesTheDatabaseAndChangesNothing) {
    PostgresServer& server = PostgresServer::shared();
    const std::string database = server.createDatabase();
    ServiceFiles files;
    const auto check = [&](const std::string& url) {
        return runService({"--check-config", "--listen", "127.0.0.1:0", "--tls-cert",
                           files.certFile(), "--tls-key", files.keyFile(), "--database", url});
    };
    const ProcessResult good = check(server.tcpUri(database));
    ASSERT_TRUE(good.exitCode.has_value());
    EXPECT_EQ(*good.exitCode, 0) << good.err;
    EXPECT_EQ(good.err, "");
    EXPECT_EQ(server.psql(database, "SELECT count(*) FROM pg_tables WHERE schemaname = 'public'"),
              "0\n");

    const std::string missing =
        "postgresql://postgres:s3cret-pw@127.0.0.1:" + std::to_string(server.port()) +
        "/no_such_database";
    const ProcessResult bad = check(missing);
    ASSERT_TRUE(bad.exitCode.has_value());
    EXPECT_EQ(*bad.exitCode, 1) << bad.err;
    EXPECT_NE(bad.err.find("no_such_database"), std::string::npos) << bad.err;
    EXPECT_EQ(bad.err.find("s3cret-pw"), std::string::npos) << bad.err;
    EXPECT_EQ(std::count(bad.err.begin(), bad.err.end(), '\n'), 1) << bad.err;
}

TEST(PostgresServiceLoad, TwoInstancesOnOneDatabaseKeepOneRowPerDevice) {
    PostgresServer& server = PostgresServer::shared();
    const std::string name = server.createDatabase();
    ServiceFiles files;
    ServiceProcess one(files, {.database = server.uri(name)});
    ServiceProcess two(files, {.database = server.tcpUri(name)});

    constexpr int kDevices = 64;
    constexpr int kClientsPerInstance = 8;
    constexpr int kReportsPerClient = 96;
    std::array<std::atomic<int>, kDevices> accepted{};
    std::array<std::atomic<int>, kDevices> firsts{};
    std::mutex failureMutex;
    std::vector<std::string> failures;
    std::latch start(2 * kClientsPerInstance);
    auto deviceId = [](int device) {
        return deviceIdOf("device-" + std::to_string(1000 + device));
    };

    auto client = [&](const ServiceProcess& service, int index) {
        HttpsClient https(files.caFile());
        start.arrive_and_wait();
        for (int i = 0; i < kReportsPerClient; ++i) {
            // Clients walk the devices from different starts, so that both
            // instances send the same devices at once.
            const int device = (i + 5 * (index % kClientsPerInstance)) % kDevices;
            const HttpAnswer answer = https.post(service.publicUrl(kReportPath),
                                                 reportJson({.deviceId = deviceId(device)}));
            const json body = json::parse(answer.body, nullptr, false);
            if (answer.status != 200 || !body.is_object() || !body.contains("first")) {
                std::lock_guard lock(failureMutex);
                failures.push_back(std::to_string(answer.status) + " " + answer.body);
                continue;
            }
            ++accepted[device];
            firsts[device] += body["first"].get<bool>() ? 1 : 0;
        }
    };
    std::vector<std::thread> clients;
    for (int i = 0; i < kClientsPerInstance; ++i) {
        clients.emplace_back(client, std::cref(one), i);
        clients.emplace_back(client, std::cref(two), kClientsPerInstance + i);
    }
    for (auto& thread : clients) {
        thread.join();
    }
    EXPECT_EQ(failures, std::vector<std::string>{});

    std::map<std::string, std::int64_t> stored;
    for (const auto& row : storedRows(server.uri(name))) {
        EXPECT_EQ(stored.count(row.deviceId), 0U) << row.deviceId << " stored twice";
        stored[row.deviceId] = row.reports;
    }
    EXPECT_EQ(stored.size(), static_cast<std::size_t>(kDevices));
    std::int64_t total = 0;
    for (int device = 0; device < kDevices; ++device) {
        EXPECT_EQ(stored[deviceId(device)], accepted[device].load()) << deviceId(device);
        EXPECT_EQ(firsts[device].load(), 1) << deviceId(device);
        total += accepted[device];
    }
    EXPECT_EQ(total, 2 * kClientsPerInstance * kReportsPerClient - std::ssize(failures));

    HttpsClient admin(files.caFile());
    const json stats = json::parse(admin.get(one.adminUrl("/api/stats")).body);
    ASSERT_EQ(stats["apps"].size(), 1U) << stats.dump();
    EXPECT_EQ(stats["apps"][0]["installs"], kDevices);
    EXPECT_EQ(stats["apps"][0]["reports"], total);
    EXPECT_EQ(one.stop(), 0) << one.err();
    EXPECT_EQ(two.stop(), 0) << two.err();
}

// Once the database is back the service waits a little (at most 2 s after
// the failures seen meanwhile) before it connects again: until /healthz says
// so, for at most 10 s.
void waitUntilHealthy(const ServiceFiles& files, const ServiceProcess& service) {
    HttpsClient client(files.caFile());
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (client.get(service.publicUrl("/healthz")).status != 200) {
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "not healthy again";
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

// The database stopped under a running service, then started again.
class PostgresServiceDowntime : public ::testing::Test {
  protected:
    void TearDown() override { server.start(); }

    PostgresServer& server = PostgresServer::shared();
    ServiceFiles files;
};

TEST_F(PostgresServiceDowntime, UnavailableWhileDownAndBackWithoutARestart) {
    const std::string uri = server.tcpUri(server.createDatabase());
    ServiceProcess service(files, {.database = uri});
    HttpsClient client(files.caFile());
    const std::string known = reportJson({.deviceId = deviceIdOf("known")});
    ASSERT_EQ(client.post(service.publicUrl(kReportPath), known).status, 200);

    server.stop();
    const struct {
        const char* name;
        std::string url;
        std::optional<std::string> body;
    } whileDown[] = {
        {"a known device", service.publicUrl(kReportPath), known},
        {"a new device", service.publicUrl(kReportPath),
         reportJson({.deviceId = deviceIdOf("while-down")})},
        {"public health", service.publicUrl("/healthz"), std::nullopt},
        {"admin health", service.adminUrl("/healthz"), std::nullopt},
        {"stats", service.adminUrl("/api/stats"), std::nullopt},
        {"export", service.adminUrl("/api/installs.csv"), std::nullopt},
    };
    for (const auto& c : whileDown) {
        SCOPED_TRACE(c.name);
        const HttpAnswer answer = c.body ? client.post(c.url, *c.body) : client.get(c.url);
        EXPECT_EQ(answer.status, 503) << answer.body;
        EXPECT_FALSE(answer.header("retry-after").empty());
        EXPECT_EQ(answer.header("content-type"), "application/json");
        const json body = json::parse(answer.body, nullptr, false);
        EXPECT_TRUE(body.is_object() && body.contains("error")) << answer.body;
    }

    server.start();
    waitUntilHealthy(files, service);
    EXPECT_EQ(client.get(service.adminUrl("/healthz")).status, 200);
    EXPECT_EQ(client.post(service.publicUrl(kReportPath), known).body,
              R"({"status":"tracked","first":false})");
    EXPECT_EQ(client
                  .post(service.publicUrl(kReportPath),
                        reportJson({.deviceId = deviceIdOf("while-down")}))
                  .body,
              R"({"status":"tracked","first":true})");
    ASSERT_EQ(service.stop(), 0) << service.err();

    // Nothing of what was refused while the database was down.
    std::map<std::string, std::int64_t> reports;
    for (const auto& row : storedRows(uri)) {
        reports[row.deviceId] = row.reports;
    }
    EXPECT_EQ(reports[deviceIdOf("known")], 2);
    EXPECT_EQ(reports[deviceIdOf("while-down")], 1);
}

// The example host app, built for https://localhost:PORT, against a service
// on that port whose database goes away: refused and its flag left clear,
// then tracked once the database is back. Skipped with the reason in any
// other build.
class PostgresHostAppTest : public PostgresServiceDowntime {
  protected:
    void SetUp() override {
        if (const auto reason = hostAppSkipReason()) {
            GTEST_SKIP() << *reason;
        }
    }
};

TEST_F(PostgresHostAppTest, RefusedWhileTheDatabaseIsDownThenTracked) {
    const std::string uri = server.tcpUri(server.createDatabase());
    ServiceProcess service(files, {.listen = hostAppListen(), .database = uri});
    const std::string config = files.dir() + "/config";

    server.stop();
    {
        SCOPED_TRACE("while the store cannot take reports");
        expectHostAppRefusedWith503(files.caFile(), config);
    }

    server.start();
    waitUntilHealthy(files, service);
    {
        SCOPED_TRACE("once the store takes reports again");
        expectHostAppTracked(files.caFile(), config);
    }
    ASSERT_EQ(service.stop(), 0) << service.err();
    EXPECT_EQ(storedRows(uri).size(), 1U);
}

}  // namespace
}  // namespace quillfern::testing
