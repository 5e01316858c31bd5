// The PostgreSQL store against a real server started by this program: the
// shared store behaviour, and what only PostgreSQL shows.
#include <gtest/gtest.h>

#include "service_store/store_contract.h"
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

StoreBackend postgresBackend() {
    return {"Postgres", freshDatabase,
            [](const std::string& url) { return service::openPostgresStore(url); }};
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

// Serializable transactions make concurrent upserts of one device fail with
// 40001, which the store retries.
TEST(PostgresStoreLoad, TwoInstancesUnderSerializableIsolationRetryAndLoseNothing) {
    PostgresServer& server = PostgresServer::shared();
    const std::string name = server.createDatabase();
    server.psql(name,
                "ALTER DATABASE " + name + " SET default_transaction_isolation TO serializable");
    std::unique_ptr<Store> one = service::openPostgresStore(server.uri(name));
    std::unique_ptr<Store> two = service::openPostgresStore(server.tcpUri(name));
    commitConcurrently(*one, *two);
}

}  // namespace
}  // namespace quillfern::testing
