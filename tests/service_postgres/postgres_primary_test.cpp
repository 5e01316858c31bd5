// The PostgreSQL store on more than one server: it follows whichever host of
// a multi-host URI takes writes, waits between connection attempts while no
// host does (logging the outage once, then a count a second), and reads
// from a read database when it has one. Two independent servers of this
// program's own stand in for a primary and the host that takes over.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <memory>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "service_store/store_contract.h"
#include "store/store.h"
#include "support/cases.h"
#include "support/loopback_listener.h"
#include "support/postgres_server.h"

namespace quillfern::testing {
namespace {

using quillfern::testing::PrintTo;
using service::DeviceUpdate;
using service::Store;
using service::StoreOutage;
using service::StoreUnavailable;

constexpr auto kDeadline = std::chrono::seconds(10);

service::TimePoint at(std::int64_t seconds) {
    return utc(2024, 3, 1, seconds * 1000000);
}

// The second server, started on first use from the main thread.
PostgresServer& otherServer() {
    static const std::unique_ptr<PostgresServer> server = std::make_unique<PostgresServer>();
    return *server;
}

std::string hostPort(const PostgresServer& server) {
    return "127.0.0.1:" + std::to_string(server.port());
}

// A database of one name on both servers.
std::string databaseOnBoth() {
    static int made = 0;
    const std::string name = "primary_" + std::to_string(++made);
    for (PostgresServer* server : {&PostgresServer::shared(), &otherServer()}) {
        server->psql("postgres", "CREATE DATABASE " + name);
    }
    return name;
}

std::set<std::string> devicesOn(const PostgresServer& server, const std::string& database) {
    std::set<std::string> devices;
    std::istringstream lines(server.psql(
        database, "SELECT device_id FROM installs WHERE to_regclass('installs') IS NOT NULL"));
    for (std::string line; std::getline(lines, line);) {
        devices.insert(line);
    }
    return devices;
}

void setReadOnly(PostgresServer& server, bool readOnly) {
    server.psql("postgres",
                std::string("ALTER SYSTEM ") + (readOnly ? "SET default_transaction_read_only = on"
                                                         : "RESET default_transaction_read_only"));
    server.psql("postgres", "SELECT pg_reload_conf()");
}

class PostgresPrimary : public ::testing::Test {
  protected:
    void TearDown() override {
        for (PostgresServer* server : {&first, &second}) {
            server->start();
            setReadOnly(*server, false);
        }
    }
    PostgresServer& first = PostgresServer::shared();
    PostgresServer& second = otherServer();
};

enum class Loss { ReadOnly, Stopped };

struct PrimaryCase {
    const char* name;
    Loss loss;
};

class PostgresFollowsPrimary : public PostgresPrimary,
                               public ::testing::WithParamInterface<PrimaryCase> {};

// The first host stops taking writes (it turns read-only under open
// connections, whose next write fails with SQLSTATE 25006, or it goes away)
// while the second starts taking them. The store moves to the second without
// being opened again; every commit that returned is stored on exactly one of
// them, and none that threw is stored anywhere. Reads move with the commits.
TEST_P(PostgresFollowsPrimary, CommitsMoveToTheHostThatTakesWrites) {
    const PrimaryCase& c = GetParam();
    const std::string name = databaseOnBoth();
    setReadOnly(second, true);
    std::unique_ptr<Store> store = service::openPostgresStore(
        "postgresql://postgres@" + hostPort(first) + "," + hostPort(second) + "/" + name +
        "?target_session_attrs=read-write");
    // The second host gets the schema the first has, as a promoted standby
    // would have it.
    setReadOnly(second, false);
    service::openPostgresStore(second.tcpUri(name));

    int next = 0;
    std::set<std::string> returned;
    std::set<std::string> threw;
    auto commitOne = [&] {
        const std::string device = "d" + std::to_string(++next);
        try {
            store->commit(std::vector<DeviceUpdate>{update("com.a", device, at(next), at(next))});
            returned.insert(device);
            return true;
        } catch (const StoreUnavailable&) {
            threw.insert(device);
            return false;
        }
    };
    ASSERT_TRUE(commitOne());
    ASSERT_TRUE(commitOne());

    if (c.loss == Loss::ReadOnly) {
        setReadOnly(first, true);
    } else {
        first.stop();
    }
    // Until a commit lands on the second host: open connections learn of the
    // read-only setting at their next statement, a little after the reload.
    const auto deadline = std::chrono::steady_clock::now() + kDeadline;
    while (!devicesOn(second, name).contains("d" + std::to_string(next))) {
        ASSERT_LT(std::chrono::steady_clock::now(), deadline)
            << "no commit reached the second host";
        commitOne();
    }
    for (int i = 0; i < 3; ++i) {
        EXPECT_TRUE(commitOne()) << "commits keep going to the second host";
    }

    first.start();
    const std::set<std::string> onFirst = devicesOn(first, name);
    const std::set<std::string> onSecond = devicesOn(second, name);
    std::set<std::string> stored;
    for (const auto& device : onFirst) {
        EXPECT_FALSE(onSecond.contains(device)) << device << " is on both";
        stored.insert(device);
    }
    stored.insert(onSecond.begin(), onSecond.end());
    EXPECT_EQ(stored, returned) << threw.size() << " commits threw";
    EXPECT_TRUE(onFirst.contains("d1") && onFirst.contains("d2"));

    const service::Stats stats = store->stats({});
    ASSERT_EQ(stats.apps.size(), 1U);
    EXPECT_EQ(stats.apps[0].installs, static_cast<std::int64_t>(onSecond.size()))
        << "stats read where the commits go";
}

INSTANTIATE_TEST_SUITE_P(Cases, PostgresFollowsPrimary,
                         ::testing::Values(PrimaryCase{.name = "TurnsReadOnly",
                                                       .loss = Loss::ReadOnly},
                                           PrimaryCase{.name = "GoesAway", .loss = Loss::Stopped}),
                         testing::CaseName());

// The numbers in a line such as "... 12 calls refused meanwhile".
std::vector<long> countsIn(const std::string& log, const std::string& pattern) {
    std::vector<long> counts;
    const std::regex number(pattern);
    for (std::sregex_iterator it(log.begin(), log.end(), number), end; it != end; ++it) {
        counts.push_back((*it)[1].str().front() >= '0' && (*it)[1].str().front() <= '9'
                             ? std::stol((*it)[1])
                             : 0);
    }
    return counts;
}

std::size_t linesOf(const std::string& log) {
    return static_cast<std::size_t>(std::count(log.begin(), log.end(), '\n'));
}

// While no host can be reached, commits from several threads are refused at
// once: the store makes a connection attempt only after a wait that grows
// (counted at a listener that closes every connection, next in the URI's
// host list, which is tried when the server refuses), logs the outage once, then at most a line a
// second with the calls refused, and once more when it is back, with every refused call counted.
TEST_F(PostgresPrimary, AnOutageIsRetriedWithBackoffAndLoggedOnceASecond) {
    const std::string name = first.createDatabase();
    LoopbackListener closing(0, [](int, int) {});
    std::unique_ptr<Store> store = service::openPostgresStore(
        "postgresql://postgres@" + hostPort(first) +
        ",127.0.0.1:" + std::to_string(closing.port()) + "/" + name + "?sslmode=disable");
    store->commit(std::vector<DeviceUpdate>{update("com.a", "d0", at(0), at(0))});
    first.stop();

    ::testing::internal::CaptureStderr();
    const int attemptsBefore = closing.accepted();
    const auto start = std::chrono::steady_clock::now();
    // Calls a millisecond apart from each thread for longer than a second,
    // so that the outage's progress is logged once.
    constexpr int kThreads = 4;
    constexpr auto kCalling = std::chrono::milliseconds(1500);
    std::atomic<long> calls = 0;
    std::atomic<long> refused = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; std::chrono::steady_clock::now() - start < kCalling; ++i) {
                ++calls;
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
                const std::string device = "t" + std::to_string(t) + "-" + std::to_string(i);
                try {
                    store->commit(std::vector<DeviceUpdate>{update("com.a", device, at(i), at(i))});
                } catch (const StoreUnavailable&) {
                    ++refused;
                }
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const int attempts = closing.accepted() - attemptsBefore;
    first.start();
    const auto deadline = std::chrono::steady_clock::now() + kDeadline;
    for (bool back = false; !back;) {
        try {
            store->commit(std::vector<DeviceUpdate>{update("com.a", "back", at(1), at(1))});
            back = true;
        } catch (const StoreOutage&) {
            ASSERT_LT(std::chrono::steady_clock::now(), deadline);
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    const std::string log = ::testing::internal::GetCapturedStderr();
    const double logged =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

    EXPECT_EQ(refused, calls) << "no commit succeeded while down";
    // Each thread may meet the outage with an attempt of its own; after the
    // first failure the waits are 25 ms at least.
    EXPECT_GE(attempts, 1);
    EXPECT_LE(attempts, kThreads + 1 + static_cast<int>(seconds / 0.025))
        << "in " << seconds << " s\n"
        << log;
    EXPECT_LE(linesOf(log), 2 + static_cast<std::size_t>(logged)) << log;
    EXPECT_EQ(countsIn(log, "(PostgreSQL) unavailable: ").size(), 1U) << log;
    // The refused calls counted, and the tries while the server came back.
    const std::vector<long> total = countsIn(log, "; ([0-9]+) calls refused meanwhile");
    ASSERT_EQ(total.size(), 1U) << log;
    EXPECT_GE(total[0], refused.load()) << log;
    const std::vector<long> progress =
        countsIn(log, ": ([0-9]+) calls refused since the last line");
    EXPECT_GE(progress.size(), 1U) << log;
    long perSecond = 0;
    for (long n : progress) {
        perSecond += n;
    }
    EXPECT_LE(perSecond, total[0]) << log;
}

// With a read database, stats and exports read there and nowhere else: when
// it cannot be reached they fail (503), even though the primary answers, and
// they come back with it. Commits go on meanwhile.
TEST_F(PostgresPrimary, StatsAndExportsReadOnlyFromTheReadDatabase) {
    const std::string name = databaseOnBoth();
    service::openPostgresStore(second.tcpUri(name))
        ->commit(std::vector<DeviceUpdate>{update("com.read", "r1", at(1), at(1))});
    std::unique_ptr<Store> store =
        service::openStore(first.tcpUri(name), second.tcpUri(name) + "?connect_timeout=2");
    store->commit(std::vector<DeviceUpdate>{update("com.primary", "p1", at(1), at(1))});

    auto readApps = [&] {
        std::vector<std::string> apps;
        for (const auto& app : store->stats({}).apps) {
            apps.push_back(app.bundleId);
        }
        return apps;
    };
    const std::vector<std::string> fromRead = {"com.read"};
    EXPECT_EQ(readApps(), fromRead);
    EXPECT_EQ(storedRows(*store),
              std::vector<std::string>{rowText(update("com.read", "r1", at(1), at(1)))});
    const service::Stats stats = store->stats({});
    ASSERT_TRUE(stats.replicationLagSeconds.has_value());
    EXPECT_EQ(*stats.replicationLagSeconds, 0.0) << "not a standby: nothing to replay";

    second.stop();
    ::testing::internal::CaptureStderr();
    EXPECT_THROW(store->stats({}), StoreUnavailable);
    EXPECT_THROW(storedRows(*store), StoreUnavailable);
    EXPECT_TRUE(store->ping()) << "health is the primary's";
    store->commit(std::vector<DeviceUpdate>{update("com.primary", "p2", at(2), at(2))});
    const std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("read database unavailable"), std::string::npos) << log;

    second.start();
    const auto deadline = std::chrono::steady_clock::now() + kDeadline;
    for (;;) {
        try {
            EXPECT_EQ(readApps(), fromRead);
            break;
        } catch (const StoreOutage&) {
            ASSERT_LT(std::chrono::steady_clock::now(), deadline);
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    EXPECT_EQ(devicesOn(first, name), (std::set<std::string>{"p1", "p2"}));
}

// A TCP relay to a server that cuts the first commit sent after arm(): the
// message that holds COMMIT is dropped with both connections
// (BeforeTheServer), or passed on and the connections cut once the server's
// answer that it committed arrives, which the client never sees
// (AfterTheCommit).
class CommitCutter {
  public:
    enum class Cut { BeforeTheServer, AfterTheCommit };

    explicit CommitCutter(int serverPort)
        : serverPort_(serverPort), listener_(0, [this](int fd, int) { relay(fd); }) {}

    std::uint16_t port() const { return listener_.port(); }
    void arm(Cut cut) {
        cut_ = cut;
        armed_ = true;
    }
    bool cutOne() const { return cutOne_; }

  private:
    static bool sendAll(int fd, const char* data, std::size_t size) {
        while (size > 0) {
            const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
            if (n <= 0) {
                return false;
            }
            data += n;
            size -= static_cast<std::size_t>(n);
        }
        return true;
    }

    void relay(int client) {
        const int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(static_cast<std::uint16_t>(serverPort_));
        // NOLINTNEXTLINE(cppcoreguidelines-pro-type-reinterpret-cast): the sockets API
        if (::connect(server, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            ::close(server);
            return;
        }
        const std::string committed("COMMIT\0", 7);  // the server's CommandComplete
        std::string answer;  // from the server, after the cut COMMIT went on
        bool cutting = false;
        std::array<char, 65536> buffer{};
        for (;;) {
            std::array<pollfd, 2> fds = {{{client, POLLIN, 0}, {server, POLLIN, 0}}};
            if (::poll(fds.data(), fds.size(), -1) < 0) {
                break;
            }
            if ((fds[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
                const ssize_t n = ::read(client, buffer.data(), buffer.size());
                if (n <= 0) {
                    break;
                }
                const std::string_view data(buffer.data(), static_cast<std::size_t>(n));
                if (armed_ && data.find("COMMIT") != std::string_view::npos) {
                    armed_ = false;
                    if (cut_ == Cut::BeforeTheServer) {
                        cutOne_ = true;
                        break;
                    }
                    cutting = true;
                }
                if (!sendAll(server, data.data(), data.size())) {
                    break;
                }
            }
            if ((fds[1].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
                const ssize_t n = ::read(server, buffer.data(), buffer.size());
                if (n <= 0) {
                    break;
                }
                if (cutting) {
                    answer.append(buffer.data(), static_cast<std::size_t>(n));
                    if (answer.find(committed) != std::string::npos) {
                        cutOne_ = true;
                        break;
                    }
                    continue;
                }
                if (!sendAll(client, buffer.data(), static_cast<std::size_t>(n))) {
                    break;
                }
            }
        }
        ::close(server);
    }

    int serverPort_;
    std::atomic<bool> armed_ = false;
    std::atomic<Cut> cut_ = Cut::BeforeTheServer;
    std::atomic<bool> cutOne_ = false;
    LoopbackListener listener_;
};

struct LostCommitCase {
    const char* name;
    CommitCutter::Cut cut;
};

class PostgresLostCommit : public ::testing::TestWithParam<LostCommitCase> {};

// A commit whose connection is cut while COMMIT is in flight, whether or not
// the server committed it, is found out on the next connection: it counts
// once, with the answers of the run that took effect (a run repeated blindly
// would count the known device's report twice and call the new device known).
TEST_P(PostgresLostCommit, IsFoundOutAndCountsOnce) {
    PostgresServer& server = PostgresServer::shared();
    const std::string name = server.createDatabase();
    CommitCutter cutter(server.port());
    std::unique_ptr<Store> store = service::openPostgresStore(
        "postgresql://postgres@127.0.0.1:" + std::to_string(cutter.port()) + "/" + name +
        "?sslmode=disable");
    const auto known = update("com.a", "known", at(1), at(1));
    store->commit(std::vector<DeviceUpdate>{known});

    cutter.arm(GetParam().cut);
    const auto again = update("com.a", "known", at(2), at(2));
    const auto fresh = update("com.a", "new", at(2), at(2));
    EXPECT_EQ(store->commit(std::vector<DeviceUpdate>{again, fresh}),
              (std::vector<bool>{false, true}));
    EXPECT_TRUE(cutter.cutOne());

    EXPECT_EQ(server.psql(name, "SELECT device_id || ' ' || reports FROM installs ORDER BY 1"),
              "known 2\nnew 1\n");
    const service::Stats stats = store->stats({});
    ASSERT_EQ(stats.apps.size(), 1U);
    EXPECT_EQ(stats.apps[0].installs, 2);
    EXPECT_EQ(stats.apps[0].reports, 3);
}

INSTANTIATE_TEST_SUITE_P(Cases, PostgresLostCommit,
                         ::testing::Values(LostCommitCase{.name = "AnswerLostAfterTheCommit",
                                                          .cut = CommitCutter::Cut::AfterTheCommit},
                                           LostCommitCase{
                                               .name = "CommitLostBeforeTheServer",
                                               .cut = CommitCutter::Cut::BeforeTheServer}),
                         testing::CaseName());

// The ids that find out lost commits are kept for minutes, not for ever:
// within any 1024 commits of the process, those older than 10 minutes go.
TEST(PostgresCommitGroups, OldIdsArePruned) {
    PostgresServer& server = PostgresServer::shared();
    const std::string name = server.createDatabase();
    std::unique_ptr<Store> store = service::openPostgresStore(server.uri(name));
    server.psql(name,
                "INSERT INTO quillfern_commit_groups (id, committed_at) SELECT"
                " decode(md5(i::text), 'hex'), now() - interval '11 minutes' FROM"
                " generate_series(1, 100) AS i");
    constexpr int kCommits = 1024;
    for (int i = 0; i < kCommits; ++i) {
        store->commit(
            std::vector<DeviceUpdate>{update("com.a", "d" + std::to_string(i), at(i), at(i))});
    }
    EXPECT_EQ(server.psql(name,
                          "SELECT count(*) FROM quillfern_commit_groups WHERE committed_at <"
                          " now() - interval '10 minutes'"),
              "0\n");
    EXPECT_EQ(server.psql(name, "SELECT count(*) >= " + std::to_string(kCommits - 1) +
                                    " FROM quillfern_commit_groups"),
              "t\n")
        << "the commits' own ids are kept";
}

TEST(PostgresReadDatabase, NeedsPostgresqlForBoth) {
    const struct {
        const char* name;
        std::string database;
        std::string readDatabase;
    } cases[] = {
        {"SQLite with a read database", "sqlite:x.db", "postgresql://h/db"},
        {"a read database that is not PostgreSQL", "postgresql://h/db", "sqlite:y.db"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_THROW(service::openStore(c.database, c.readDatabase), std::invalid_argument);
    }
}

}  // namespace
}  // namespace quillfern::testing
