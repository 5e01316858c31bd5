// The PostgreSQL store against a real server started by this program: the
// shared store behaviour, and what only PostgreSQL shows.
#include <gtest/gtest.h>
#include <postgresql/libpq-fe.h>

#include <array>
#include <atomic>
#include <future>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "ingest/ingest.h"
#include "service_store/device_id_migration.h"
#include "service_store/legacy_schema.h"
#include "service_store/store_contract.h"
#include "store/schema.h"
#include "store/store.h"
#include "support/postgres_server.h"

namespace quillfern::testing {
namespace {

using service::DeviceUpdate;
using service::Store;
using service::StoreUnavailable;

// Databases whose own collation sorts by language (ICU en-US puts "a"
// before "B"), so that a store relying on it rather than on byte order is
// found out.
std::string freshDatabase() {
    PostgresServer& server = PostgresServer::shared();
    return server.uri(server.createDatabase(
        {"--template=template0", "--locale-provider=icu", "--icu-locale=en-US"}));
}

// The database's name, the end of a URL of PostgresServer::uri.
std::string databaseName(const std::string& url) {
    return url.substr(url.rfind('/') + 1);
}

std::string literal(const std::string& text) {
    std::string out = "'";
    for (char c : text) {
        out += c == '\'' ? std::string("''") : std::string(1, c);
    }
    return out + "'";
}

std::string timeLiteral(service::TimePoint time) {
    return "(timestamptz 'epoch' + interval '1 microsecond' * " +
           std::to_string(time.time_since_epoch().count()) + ")";
}

std::string legacyDatabase(const std::vector<service::InstallRow>& rows) {
    const std::string url = freshDatabase();
    std::string sql = legacy::kPostgresSchema;
    for (const service::InstallRow& row : rows) {
        sql += " INSERT INTO installs VALUES (" + literal(row.bundleId) + ", " +
               literal(row.deviceId) + ", " + timeLiteral(row.firstSeen) + ", " +
               timeLiteral(row.lastSeen) + ", " + std::to_string(row.reports) + ", " +
               literal(row.appName) + ", " + literal(row.buildVersion) + ", " +
               literal(row.osVersion) + ", " + literal(row.modelNumber) + ");";
    }
    PostgresServer::shared().psql(databaseName(url), sql);
    return url;
}

// The advisory lock of an instance's migration, in a session of its own.
std::shared_ptr<void> holdMigrationLock(const std::string& url) {
    std::shared_ptr<PGconn> session(PQconnectdb(url.c_str()), PQfinish);
    if (PQstatus(session.get()) != CONNECTION_OK) {
        throw std::runtime_error(PQerrorMessage(session.get()));
    }
    const std::string sql =
        "SELECT pg_advisory_lock(" + std::to_string(service::schema::kMigrationLock) + ")";
    PGresult* result = PQexec(session.get(), sql.c_str());
    const bool locked = PQresultStatus(result) == PGRES_TUPLES_OK;
    PQclear(result);
    if (!locked) {
        throw std::runtime_error(PQerrorMessage(session.get()));
    }
    return session;  // the lock goes with the session
}

StoreBackend postgresBackend() {
    return {"Postgres",
            freshDatabase,
            [](const std::string& url) { return service::openPostgresStore(url); },
            legacyDatabase,
            [](const std::string& url, const std::string& sql) {
                return PostgresServer::shared().psql(databaseName(url), sql);
            },
            "SELECT relkind::text, relname::text FROM pg_class"
            " WHERE relnamespace = 'public'::regnamespace"
            " UNION ALL SELECT 'schema version', version::text FROM quillfern_schema"
            " ORDER BY 1, 2",
            holdMigrationLock};
}

QUILLFERN_STORE_CONTRACT(Postgres, postgresBackend());

constexpr std::int64_t kSecond = 1000000;
service::TimePoint at(std::int64_t seconds) {
    return utc(2024, 3, 1, seconds * kSecond);
}

// PostgreSQL's text cannot hold a NUL byte: the commit fails whole rather
// than storing the text cut short, where "a\0b" would become "a".
TEST(PostgresStore, ANulByteFailsTheCommitRatherThanCuttingTheText) {
    const std::string url = freshDatabase();
    std::unique_ptr<Store> store = service::openPostgresStore(url);
    store->commit(std::vector<DeviceUpdate>{update("com.a", "a", at(1), at(1))});
    const std::string withNul("a\0b", 3);
    const std::vector<std::vector<DeviceUpdate>> groups = {
        {update("com.a", withNul, at(2), at(2))},
        {update("com.a", "a", at(2), at(2), 1, Members{withNul, "1", "1", ""})},
        {update("com.a", "a", at(2), at(2)),
         update("com.a", "b", at(2), at(2), 1, Members{"App", "1", withNul, ""})},
    };
    for (const auto& group : groups) {
        EXPECT_THROW(store->commit(group), StoreUnavailable);
    }
    EXPECT_EQ(storedRows(*store),
              std::vector<std::string>{rowText(update("com.a", "a", at(1), at(1)))});
}

// A database whose transactions are serializable by default: the store's
// commits, which lock what they read, still lose and refuse nothing.
TEST(PostgresStoreLoad, TwoInstancesUnderSerializableIsolationRetryAndLoseNothing) {
    PostgresServer& server = PostgresServer::shared();
    const std::string name = server.createDatabase();
    server.psql(name,
                "ALTER DATABASE " + name + " SET default_transaction_isolation TO serializable");
    std::unique_ptr<Store> one = service::openPostgresStore(server.uri(name));
    std::unique_ptr<Store> two = service::openPostgresStore(server.tcpUri(name));
    commitConcurrently(*one, *two);
}

// Two writers commit overlapping groups that hold the same devices: every
// report is counted once and each device is answered first:true once.
TEST(PostgresIngest, TwoWritersKeepCountsExactAndOneFirstPerDevice) {
    constexpr int kDevices = 12;
    constexpr int kThreads = 4;
    constexpr int kReportsPerThread = 12 * kDevices;
    std::unique_ptr<Store> store = service::openPostgresStore(freshDatabase());
    std::array<std::atomic<int>, kDevices> firsts{};
    std::atomic<int> refused = 0;
    std::vector<std::future<void>> answered;
    {
        service::ingest::Ingest ingest(*store, 2);
        std::vector<std::thread> senders;
        std::mutex answeredMutex;
        for (int t = 0; t < kThreads; ++t) {
            senders.emplace_back([&, t] {
                for (int i = 0; i < kReportsPerThread; ++i) {
                    const int device = (i + t) % kDevices;
                    auto done = std::make_shared<std::promise<void>>();
                    {
                        std::lock_guard lock(answeredMutex);
                        answered.push_back(done->get_future());
                    }
                    ingest.submit(
                        service::Report{"com.example.ingest", "App", "1",
                                        "device-" + std::to_string(100 + device), "", "12"},
                        [&, device, done](service::ingest::Outcome outcome) {
                            firsts[device] += outcome.first ? 1 : 0;
                            refused += outcome.stored ? 0 : 1;
                            done->set_value();
                        });
                }
            });
        }
        for (auto& sender : senders) {
            sender.join();
        }
        for (auto& one : answered) {
            one.get();
        }
    }
    EXPECT_EQ(refused.load(), 0);
    std::map<std::string, std::int64_t> stored;
    store->forEachInstall(std::nullopt, [&](const service::InstallRow& row) {
        stored[row.deviceId] = row.reports;
        return true;
    });
    ASSERT_EQ(stored.size(), static_cast<std::size_t>(kDevices));
    for (int device = 0; device < kDevices; ++device) {
        EXPECT_EQ(stored["device-" + std::to_string(100 + device)],
                  kThreads * kReportsPerThread / kDevices)
            << device;
        EXPECT_EQ(firsts[device].load(), 1) << device;
    }
}

// A listing whose client stalls between pages keeps no transaction open on
// the server meanwhile, so that it holds back neither VACUUM nor anything
// else.
TEST(PostgresStore, AStalledListingKeepsNoTransactionOpen) {
    PostgresServer& server = PostgresServer::shared();
    const std::string name = server.createDatabase();
    std::unique_ptr<Store> store = service::openPostgresStore(server.uri(name));
    std::vector<DeviceUpdate> group;
    for (int i = 0; i < 10; ++i) {
        group.push_back(update("com.a", std::to_string(100 + i), at(i), at(i)));
    }
    store->commit(group);
    const std::string inTransaction =
        "SELECT count(*) FROM pg_stat_activity WHERE datname = current_database()"
        " AND pid <> pg_backend_pid() AND xact_start IS NOT NULL";
    std::size_t listed = 0;
    store->forEachInstall(
        std::nullopt,
        [&](const service::InstallRow&) {
            if (++listed == 5) {  // in the middle of the second page
                EXPECT_EQ(server.psql(name, inTransaction), "0\n");
            }
            return true;
        },
        4);
    EXPECT_EQ(listed, 10U);
}

TEST(PostgresStore, DeviceIdsOfA10DatabaseAreUpgraded) {
    namespace m = device_id_migration;
    PostgresServer& server = PostgresServer::shared();
    const std::string database = server.createDatabase();
    std::string sql = legacy::kPostgresSchema;
    for (const auto& row : m::kSeed) {
        auto time = [](int day) {
            return "to_timestamp(" + std::to_string((m::k20240101 + day * m::kDay) / 1000000) + ")";
        };
        sql += std::string(" INSERT INTO installs VALUES ('") + row.bundleId + "', '" +
               row.deviceId + "', " + time(row.firstDay) + ", " + time(row.lastDay) + ", " +
               std::to_string(row.reports) + ", 'App', '" + row.buildVersion + "', '" +
               row.osVersion + "', '');";
    }
    server.psql(database, sql);
    m::expectUpgraded(*service::openPostgresStore(server.uri(database)));
    m::expectUpgraded(*service::openPostgresStore(server.uri(database)));
}

}  // namespace
}  // namespace quillfern::testing
