// The PostgreSQL store when the database is not there, goes away or is not
// what it expects. The server is this program's own, stopped and started
// again by the tests.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "service_store/store_contract.h"
#include "store/store.h"
#include "support/cases.h"
#include "support/postgres_server.h"
#include "support/process.h"

namespace quillfern::testing {
namespace {

using quillfern::testing::PrintTo;
using service::DeviceUpdate;
using service::InstallRow;
using service::Store;
using service::StoreOutage;
using service::StoreUnavailable;

constexpr std::int64_t kSecond = 1000000;
service::TimePoint at(std::int64_t seconds) {
    return utc(2024, 3, 1, seconds * kSecond);
}

class PostgresFaults : public ::testing::Test {
  protected:
    void TearDown() override { server.start(); }
    PostgresServer& server = PostgresServer::shared();
};

// A loopback port held bound but not listening: connections to it are refused.
class ClosedPort {
  public:
    ClosedPort() : fd_(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        auto* generic = reinterpret_cast<sockaddr*>(&address);  // NOLINT: the sockets API
        if (fd_ < 0 || bind(fd_, generic, sizeof address) != 0 ||
            getsockname(fd_, generic, &length) != 0) {
            throw std::runtime_error("cannot bind a loopback port");
        }
        port_ = ntohs(address.sin_port);
    }
    ~ClosedPort() { close(fd_); }
    ClosedPort(const ClosedPort&) = delete;
    ClosedPort& operator=(const ClosedPort&) = delete;
    int port() const { return port_; }

  private:
    int fd_;
    int port_ = 0;
};

TEST_F(PostgresFaults, ADatabaseThatCannotBeReachedIsUnavailableAndNoPasswordIsShown) {
    TempDir noServer;
    ClosedPort closed;
    const std::string port = std::to_string(server.port());
    const struct {
        const char* name;
        std::string uri;
    } cases[] = {
        {"no server in the socket folder",
         "postgresql:///postgres?user=postgres&password=hunter2secret&host=" + noServer.path()},
        {"nothing listening on the port", "postgresql://postgres:hunter2secret@127.0.0.1:" +
                                              std::to_string(closed.port()) + "/postgres"},
        {"an unknown database", server.uri("no_such_database")},
        {"an unknown role",
         "postgresql://no_such_role:hunter2secret@127.0.0.1:" + port + "/postgres"},
        {"not a URI libpq can read", "postgresql://[::1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            service::openPostgresStore(c.uri);
            ADD_FAILURE() << "opened";
        } catch (const StoreUnavailable& e) {
            EXPECT_EQ(std::string(e.what()).find("hunter2secret"), std::string::npos) << e.what();
            EXPECT_EQ(std::string(e.what()).find('\n'), std::string::npos) << e.what();
        }
    }
}

TEST_F(PostgresFaults, ADatabaseThatIsNotUtf8IsRefused) {
    const std::string name =
        server.createDatabase({"--encoding=LATIN1", "--template=template0", "--locale=C"});
    try {
        service::openPostgresStore(server.uri(name));
        ADD_FAILURE() << "opened";
    } catch (const StoreUnavailable& e) {
        EXPECT_NE(std::string(e.what()).find("LATIN1"), std::string::npos) << e.what();
    }
}

TEST_F(PostgresFaults, ASchemaNewerThanTheServiceIsLeftAlone) {
    const std::string name = server.createDatabase();
    service::openPostgresStore(server.uri(name))
        ->commit(std::vector<DeviceUpdate>{update("com.a", "d1", at(1), at(1))});
    server.psql(name, "INSERT INTO quillfern_migrations (version, name) VALUES (99, 'newer')");
    try {
        service::openPostgresStore(server.uri(name));
        ADD_FAILURE() << "opened";
    } catch (const StoreUnavailable& e) {
        EXPECT_NE(std::string(e.what()).find("version 99"), std::string::npos) << e.what();
    }
    EXPECT_EQ(server.psql(name, "SELECT max(version) FROM quillfern_migrations"), "99\n");
    EXPECT_EQ(server.psql(name, "SELECT device_id FROM installs"), "d1\n");
}

// `call`'s result once the store takes calls again: it is repeated while the
// store refuses it without trying (StoreOutage), for at most 10 s.
template <typename Call>
auto afterOutage(Call call) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (;;) {
        try {
            return call();
        } catch (const StoreOutage&) {
            if (std::chrono::steady_clock::now() > deadline) {
                throw;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
}

enum class First { Commit, Stats, ForEachInstall, Ping };

struct DowntimeCase {
    const char* name;
    bool overTcp;
    bool calledWhileDown;  // else idle: the pool holds only connections the server closed
    First first;           // the first call after the restart
};

class PostgresDowntime : public PostgresFaults,
                         public ::testing::WithParamInterface<DowntimeCase> {};

TEST_P(PostgresDowntime, UnavailableWhileDownAndBackWithoutANewStore) {
    const DowntimeCase& c = GetParam();
    const std::string name = server.createDatabase();
    std::unique_ptr<Store> store =
        service::openPostgresStore(c.overTcp ? server.tcpUri(name) : server.uri(name));
    const auto d1 = update("com.a", "d1", at(1), at(1));
    ASSERT_EQ(store->commit(std::vector<DeviceUpdate>{d1}), std::vector<bool>{true});

    // Several pooled connections, all open at once: readers that wait for a
    // lock on the table, held until all of them wait. (A listing gives its
    // connection back between pages, so waiting in its callback would not.)
    constexpr int kReaders = 4;
    const std::string waiting =
        "(SELECT count(*) FROM pg_locks WHERE NOT granted"
        " AND relation = 'installs'::regclass)";
    std::string holderFailure;
    std::atomic<bool> holderDone = false;
    std::thread holder([&] {
        try {
            server.psql(name,
                        "DO $$ BEGIN LOCK TABLE installs IN ACCESS EXCLUSIVE MODE;"
                        " FOR i IN 1..6000 LOOP EXIT WHEN " +
                            waiting + " >= " + std::to_string(kReaders) +
                            "; PERFORM pg_sleep(0.01); END LOOP;"
                            " IF " +
                            waiting + " < " + std::to_string(kReaders) +
                            " THEN RAISE EXCEPTION 'the readers did not all wait'; END IF;"
                            " END $$");
        } catch (const std::exception& e) {
            holderFailure = e.what();
        }
        holderDone = true;
    });
    while (!holderDone &&
           server.psql(name,
                       "SELECT count(*) FROM pg_locks WHERE granted AND mode = "
                       "'AccessExclusiveLock' AND relation = 'installs'::regclass") != "1\n") {
    }
    std::vector<std::thread> readers;
    for (int i = 0; i < kReaders; ++i) {
        readers.emplace_back(
            [&] { store->forEachInstall(std::nullopt, [](const InstallRow&) { return true; }); });
    }
    for (auto& reader : readers) {
        reader.join();
    }
    holder.join();
    ASSERT_EQ(holderFailure, "");

    server.stop();
    if (c.calledWhileDown) {
        const auto d2 = update("com.a", "d2", at(2), at(2));
        EXPECT_THROW(store->commit(std::vector<DeviceUpdate>{d1, d2}), StoreUnavailable);
        EXPECT_THROW(store->stats({}), StoreUnavailable);
        EXPECT_THROW(store->forEachInstall(std::nullopt, [](const InstallRow&) { return true; }),
                     StoreUnavailable);
        EXPECT_FALSE(store->ping());
    }
    server.start();

    // Calls made while down leave the store waiting a little before it
    // connects again; until then it refuses at once.
    const auto again = update("com.a", "d1", at(3), at(3));
    switch (c.first) {
        case First::Commit:
            EXPECT_EQ(afterOutage([&] { return store->commit(std::vector<DeviceUpdate>{again}); }),
                      std::vector<bool>{false});
            break;
        case First::Stats:
            EXPECT_EQ(afterOutage([&] { return store->stats({}); }).apps.size(), 1U);
            break;
        case First::ForEachInstall:
            EXPECT_EQ(afterOutage([&] { return storedRows(*store); }),
                      std::vector<std::string>{rowText(d1)});
            break;
        case First::Ping:
            EXPECT_TRUE(afterOutage([&] { return store->ping() ? true : throw StoreOutage(""); }));
            break;
    }
    if (c.first != First::Commit) {
        EXPECT_EQ(store->commit(std::vector<DeviceUpdate>{again}), std::vector<bool>{false});
    }
    // Nothing of the commit that failed while the server was down.
    EXPECT_EQ(storedRows(*store),
              std::vector<std::string>{rowText(update("com.a", "d1", at(1), at(3), 2))});
    EXPECT_TRUE(store->ping());
}

INSTANTIATE_TEST_SUITE_P(Cases, PostgresDowntime,
                         ::testing::Values(DowntimeCase{.name = "CalledWhileDownOverTcp",
                                                        .overTcp = true,
                                                        .calledWhileDown = true,
                                                        .first = First::Commit},
                                           DowntimeCase{.name = "CalledWhileDownOverSocket",
                                                        .overTcp = false,
                                                        .calledWhileDown = true,
                                                        .first = First::Commit},
                                           DowntimeCase{.name = "IdleThenCommitOverTcp",
                                                        .overTcp = true,
                                                        .calledWhileDown = false,
                                                        .first = First::Commit},
                                           DowntimeCase{.name = "IdleThenCommitOverSocket",
                                                        .overTcp = false,
                                                        .calledWhileDown = false,
                                                        .first = First::Commit},
                                           DowntimeCase{.name = "IdleThenStats",
                                                        .overTcp = true,
                                                        .calledWhileDown = false,
                                                        .first = First::Stats},
                                           DowntimeCase{.name = "IdleThenForEachInstall",
                                                        .overTcp = false,
                                                        .calledWhileDown = false,
                                                        .first = First::ForEachInstall},
                                           DowntimeCase{.name = "IdleThenPing",
                                                        .overTcp = true,
                                                        .calledWhileDown = false,
                                                        .first = First::Ping}),
                         testing::CaseName());

// A server lost in the middle of a listing ends it with StoreUnavailable,
// never as if the rows read so far were all of them.
TEST_F(PostgresFaults, AServerLostWhileListingIsAnErrorNotTheEndOfTheRows) {
    const std::string name = server.createDatabase();
    std::unique_ptr<Store> store = service::openPostgresStore(server.tcpUri(name));
    constexpr int kCount = 1000;
    std::vector<DeviceUpdate> group;
    for (int i = 0; i < kCount; ++i) {
        group.push_back(update("com.a", std::to_string(10000 + i), at(i), at(i)));
    }
    store->commit(group);

    // Pages of 100 rows: the server goes while the first page is handed on.
    int seen = 0;
    EXPECT_THROW(store->forEachInstall(
                     std::nullopt,
                     [&](const InstallRow&) {
                         if (++seen == 10) {
                             server.stop();
                         }
                         return true;
                     },
                     100),
                 StoreUnavailable);
    EXPECT_LT(seen, kCount);
    server.start();
    EXPECT_EQ(afterOutage([&] {
                  seen = 0;
                  store->forEachInstall(std::nullopt,
                                        [&seen](const InstallRow&) { return ++seen > 0; });
                  return seen;
              }),
              kCount);
}

}  // namespace
}  // namespace quillfern::testing
