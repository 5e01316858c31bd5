// Connections: the idle keep-alive timeout, the listeners' connection budgets
// and the limit per source address, the handshake timeout, a stop that
// answers the requests that had arrived, and health checks answered while
// CSV exports stall. Real TLS clients on loopback.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "service/service_harness.h"
#include "service/tls_client.h"
#include "service_store/legacy_schema.h"
#include "support/cases.h"

namespace quillfern::testing {
namespace {

using quillfern::testing::PrintTo;
using std::chrono::seconds;

// Bounds on waiting for what must happen; far above what it takes.
constexpr seconds kAnswerLimit{15};

enum class Side { Public, Admin };

std::uint16_t portOf(const ServiceProcess& service, Side side) {
    return side == Side::Public ? service.publicPort() : service.adminPort();
}

struct ListenerCase {
    const char* name;
    Side side;
};

const auto kBothListeners = ::testing::Values(ListenerCase{.name = "Public", .side = Side::Public},
                                              ListenerCase{.name = "Admin", .side = Side::Admin});

class IdleTimeoutTest : public ::testing::TestWithParam<ListenerCase> {};

// A kept-alive connection that sends no next request is closed after
// --idle-timeout (1 s here, the default 30 s would outlast the bound).
TEST_P(IdleTimeoutTest, IdleConnectionIsClosed) {
    ServiceFiles files;
    ServiceProcess service(files,
                           {.database = files.databaseUrl(), .extraArgs = {"--idle-timeout", "1"}});
    TlsClient client(portOf(service, GetParam().side), files.caFile());
    ASSERT_TRUE(client.handshake(kAnswerLimit));
    ASSERT_TRUE(client.get("/healthz"));
    EXPECT_EQ(client.readAnswer(kAnswerLimit), 200);
    std::string rest;
    EXPECT_EQ(client.readToEnd(kAnswerLimit, rest), TlsClient::End::CloseNotify);
}

// The idle time restarts with each request: a client that sends every
// second keeps its connection for 6 s past a 4 s timeout (a 3 s margin for a
// loaded machine).
TEST_P(IdleTimeoutTest, EachRequestRestartsTheIdleTime) {
    ServiceFiles files;
    ServiceProcess service(files,
                           {.database = files.databaseUrl(), .extraArgs = {"--idle-timeout", "4"}});
    TlsClient client(portOf(service, GetParam().side), files.caFile());
    ASSERT_TRUE(client.handshake(kAnswerLimit));
    for (int i = 0; i < 6; ++i) {
        ASSERT_TRUE(client.get("/healthz")) << "request " << i;
        ASSERT_EQ(client.readAnswer(kAnswerLimit), 200) << "request " << i;
        std::this_thread::sleep_for(seconds(1));
    }
}

INSTANTIATE_TEST_SUITE_P(Listeners, IdleTimeoutTest, kBothListeners, CaseName());

// Connections that the kernel holds for the listener on 127.0.0.1:`port`
// and the service has not accepted (the listening socket's queue in
// /proc/net/tcp); -1 when there is no such listener.
int acceptQueue(std::uint16_t port) {
    std::ifstream table("/proc/net/tcp");
    char local[16];
    std::snprintf(local, sizeof local, "0100007F:%04X", port);
    std::string line;
    std::getline(table, line);  // the column names
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, address, remote, state, queues;
        fields >> slot >> address >> remote >> state >> queues;
        if (address == local && state == "0A") {  // LISTEN
            return std::stoi(queues.substr(queues.find(':') + 1), nullptr, 16);
        }
    }
    return -1;
}

Side otherSide(Side side) {
    return side == Side::Public ? Side::Admin : Side::Public;
}

class ConnectionBudgetTest : public ::testing::TestWithParam<ListenerCase> {};

// Each listener has a budget of its own. With the tested listener's budget
// of 2 taken, a third connection to it waits in the listen queue while the
// other listener goes on serving; once one of the two closes, the third is
// served.
TEST_P(ConnectionBudgetTest, ConnectionsBeyondTheBudgetWait) {
    const Side full = GetParam().side;
    ServiceFiles files;
    ServiceProcess service(
        files, {.database = files.databaseUrl(),
                .extraArgs = {
                    full == Side::Public ? "--max-connections" : "--max-admin-connections", "2"}});
    std::vector<std::unique_ptr<TlsClient>> open;
    for (int i = 0; i < 2; ++i) {
        open.push_back(std::make_unique<TlsClient>(portOf(service, full), files.caFile()));
        ASSERT_TRUE(open.back()->handshake(kAnswerLimit));
        ASSERT_TRUE(open.back()->get("/healthz"));
        ASSERT_EQ(open.back()->readAnswer(kAnswerLimit), 200);
    }
    TlsClient beyond(portOf(service, full), files.caFile());
    {
        TlsClient other(portOf(service, otherSide(full)), files.caFile());
        ASSERT_TRUE(other.handshake(kAnswerLimit));
        ASSERT_TRUE(other.get("/healthz"));
        EXPECT_EQ(other.readAnswer(kAnswerLimit), 200);
    }
    // The third was connected before that exchange began: a service that
    // took it would have done so by now.
    EXPECT_EQ(acceptQueue(portOf(service, full)), 1);
    open.pop_back();
    ASSERT_TRUE(beyond.handshake(kAnswerLimit));
    ASSERT_TRUE(beyond.get("/healthz"));
    EXPECT_EQ(beyond.readAnswer(kAnswerLimit), 200);
    // The one still open was kept.
    ASSERT_TRUE(open.front()->get("/healthz"));
    EXPECT_EQ(open.front()->readAnswer(kAnswerLimit), 200);
}

INSTANTIATE_TEST_SUITE_P(Listeners, ConnectionBudgetTest, kBothListeners, CaseName());

// With --max-connections-per-address 2, two connections from 127.0.0.1 that
// never start their handshake hold that address's places: a third from it
// is closed at once (long before the handshake timeout of 60 s would close
// it), a client from 127.0.0.2 is served, and once the two are gone
// 127.0.0.1 is served again.
TEST(AddressLimitTest, HalfOpenConnectionsHoldOnlyTheirAddress) {
    ServiceFiles files;
    ServiceProcess service(
        files, {.database = files.databaseUrl(),
                .extraArgs = {"--max-connections-per-address", "2", "--handshake-timeout", "60"}});
    auto silent = std::make_unique<std::vector<std::unique_ptr<TlsClient>>>();
    for (int i = 0; i < 2; ++i) {
        silent->push_back(std::make_unique<TlsClient>(service.publicPort(), files.caFile()));
    }
    // Accepted after the two, which were queued first.
    TlsClient third(service.publicPort(), files.caFile());
    EXPECT_TRUE(third.closedBeforeHandshake(kAnswerLimit));

    TlsClient elsewhere(service.publicPort(), files.caFile(), 0, "127.0.0.2");
    ASSERT_TRUE(elsewhere.handshake(kAnswerLimit));
    ASSERT_TRUE(elsewhere.get("/healthz"));
    EXPECT_EQ(elsewhere.readAnswer(kAnswerLimit), 200);

    silent.reset();
    // The service frees the places once it sees the two closed; until then
    // a new connection may still be refused.
    const auto deadline = std::chrono::steady_clock::now() + kAnswerLimit;
    bool served = false;
    while (!served && std::chrono::steady_clock::now() < deadline) {
        TlsClient again(service.publicPort(), files.caFile());
        served = again.handshake(kAnswerLimit) && again.get("/healthz") &&
                 again.readAnswer(kAnswerLimit) == 200;
    }
    EXPECT_TRUE(served);
}

// A trusted proxy carries many clients' connections: with --trust-proxy
// 127.0.0.1/32 and --max-connections-per-address 2, a third connection from
// 127.0.0.1 while two wait is served.
TEST(AddressLimitTest, TrustedProxyIsNotHeldToIt) {
    ServiceFiles files;
    ServiceProcess service(files, {.database = files.databaseUrl(),
                                   .extraArgs = {"--max-connections-per-address", "2",
                                                 "--trust-proxy", "127.0.0.1/32"}});
    std::vector<std::unique_ptr<TlsClient>> silent;
    for (int i = 0; i < 2; ++i) {
        silent.push_back(std::make_unique<TlsClient>(service.publicPort(), files.caFile()));
    }
    TlsClient third(service.publicPort(), files.caFile());
    ASSERT_TRUE(third.handshake(kAnswerLimit));
    ASSERT_TRUE(third.get("/healthz"));
    EXPECT_EQ(third.readAnswer(kAnswerLimit), 200);
}

// --handshake-timeout 1: a connection that sends no handshake is closed
// within a bound the default of 10 s would outlast.
TEST(HandshakeTimeoutTest, SilentConnectionIsClosed) {
    ServiceFiles files;
    ServiceProcess service(
        files, {.database = files.databaseUrl(), .extraArgs = {"--handshake-timeout", "1"}});
    TlsClient silent(service.publicPort(), files.caFile());
    EXPECT_TRUE(silent.closedBeforeHandshake(seconds(6)));
}

// Waits until every thread of the service is stopped by SIGSTOP.
void waitUntilStopped(pid_t pid) {
    const auto deadline = std::chrono::steady_clock::now() + kAnswerLimit;
    while (std::chrono::steady_clock::now() < deadline) {
        std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
        std::string all((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
        const auto close = all.rfind(')');
        if (close != std::string::npos && close + 2 < all.size() && all[close + 2] == 'T') {
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    FAIL() << "the service did not stop";
}

// Reports sent on kept-alive connections while the service was stopped by
// SIGSTOP have arrived when it gets SIGTERM: each is read, committed and
// answered 200 before the service exits 0.
TEST(StopTest, RequestsThatHadArrivedAreAnswered) {
    constexpr int kClients = 32;
    ServiceFiles files;
    ServiceProcess service(files, {.database = files.databaseUrl()});
    std::vector<std::unique_ptr<TlsClient>> clients;
    for (int i = 0; i < kClients; ++i) {
        clients.push_back(std::make_unique<TlsClient>(service.publicPort(), files.caFile()));
        ASSERT_TRUE(clients.back()->handshake(kAnswerLimit));
        ASSERT_TRUE(clients.back()->get("/healthz"));
        ASSERT_EQ(clients.back()->readAnswer(kAnswerLimit), 200);
    }
    service.signal(SIGSTOP);
    waitUntilStopped(service.pid());
    for (int i = 0; i < kClients; ++i) {
        const std::string body =
            reportJson({.deviceId = deviceIdOf("arrived-" + std::to_string(i))});
        ASSERT_TRUE(clients[i]->send(
            "POST /api/api/download-check HTTP/1.1\r\nHost: localhost\r\nContent-Type: "
            "application/x-www-form-urlencoded\r\nContent-Length: " +
            std::to_string(body.size()) + "\r\n\r\n" + body));
    }
    service.signal(SIGTERM);
    service.signal(SIGCONT);
    int answered = 0;
    for (int i = 0; i < kClients; ++i) {
        answered += clients[i]->readAnswer(kAnswerLimit) == 200 ? 1 : 0;
    }
    EXPECT_EQ(answered, kClients);
    EXPECT_EQ(service.waitForExit(kAnswerLimit), 0);
    EXPECT_EQ(readRows(files.database()).size(), static_cast<std::size_t>(kClients));
}

// --shutdown-grace 1: a request still coming in when SIGTERM arrives is cut
// after the grace, without an answer, and the service exits 0 within a bound
// the default grace of 20 s would outlast.
TEST(StopTest, GraceCutsUnfinishedRequests) {
    ServiceFiles files;
    ServiceProcess service(
        files, {.database = files.databaseUrl(), .extraArgs = {"--shutdown-grace", "1"}});
    TlsClient client(service.publicPort(), files.caFile());
    ASSERT_TRUE(client.handshake(kAnswerLimit));
    ASSERT_TRUE(
        client.send("POST /api/api/download-check HTTP/1.1\r\nHost: localhost\r\n"
                    "Content-Length: 100\r\n\r\n{"));
    service.signal(SIGTERM);
    EXPECT_EQ(service.waitForExit(seconds(10)), 0);
    std::string rest;
    client.readToEnd(kAnswerLimit, rest);
    EXPECT_EQ(rest, "");
}

// Stores `count` devices with long names straight into a SQLite file of the
// 1.0.x schema, which the service upgrades, so that their CSV export is many
// megabytes: more than the socket buffers hold for a client that reads
// nothing.
void storeManyDevices(const ServiceFiles& files, int count) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(files.database().c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db, legacy::kSqliteSchema, nullptr, nullptr, nullptr), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_stmt* insert = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db,
                                 "INSERT INTO installs VALUES ('org.example.App', ?1, 0, 0, 1,"
                                 " ?2, 'Version: 1.0', '12', '')",
                                 -1, &insert, nullptr),
              SQLITE_OK);
    const std::string appName(400, 'A');
    for (int i = 0; i < count; ++i) {
        const std::string device = "DEVICE-" + std::to_string(i);
        sqlite3_bind_text(insert, 1, device.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(insert, 2, appName.c_str(), -1, SQLITE_STATIC);
        ASSERT_EQ(sqlite3_step(insert), SQLITE_DONE);
        sqlite3_reset(insert);
    }
    sqlite3_finalize(insert);
    ASSERT_EQ(sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(db);
}

// CSV exports whose clients read nothing hold their producing threads; the
// health checks on both listeners and the stats are answered meanwhile.
TEST(BlockingWorkTest, StalledExportsDoNotStarveHealthChecks) {
    ServiceFiles files;
    storeManyDevices(files, 60000);  // about 27 MB of CSV
    ServiceProcess service(files, {.database = files.databaseUrl()});
    // Each of the first two has begun its answer, and so holds a thread of
    // the export pool, before the next is asked for (on connections served
    // by different I/O threads, a later request could take a thread first);
    // the third waits for a thread.
    std::vector<std::unique_ptr<TlsClient>> exports;
    for (int i = 0; i < 3; ++i) {
        exports.push_back(std::make_unique<TlsClient>(service.adminPort(), files.caFile(), 4096));
        ASSERT_TRUE(exports.back()->handshake(kAnswerLimit));
        ASSERT_TRUE(exports.back()->get("/api/installs.csv"));
        if (i < 2) {
            std::string start;
            ASSERT_TRUE(exports.back()->readAtLeast(12, kAnswerLimit, start));
            EXPECT_EQ(start.substr(0, 12), "HTTP/1.1 200") << start;
        }
    }
    for (const auto& [side, target] : std::vector<std::pair<Side, std::string>>{
             {Side::Public, "/healthz"}, {Side::Admin, "/healthz"}, {Side::Admin, "/api/stats"}}) {
        TlsClient client(portOf(service, side), files.caFile());
        ASSERT_TRUE(client.handshake(kAnswerLimit)) << target;
        ASSERT_TRUE(client.get(target)) << target;
        // Less than the 30 s a stalled export takes to be cut off.
        EXPECT_EQ(client.readAnswer(seconds(10)), 200) << target;
    }
}

}  // namespace
}  // namespace quillfern::testing
