// The SQLite store against the behaviour every store shares, on real files,
// and what only SQLite shows: its WAL file.
#include <sqlite3.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "service_store/device_id_migration.h"
#include "service_store/legacy_schema.h"
#include "service_store/store_contract.h"
#include "store/store.h"
#include "support/process.h"

namespace quillfern::testing {
namespace {

// One folder for the whole program; each database a new file in it.
std::string freshDatabase() {
    static TempDir dir;
    static std::atomic<int> next = 0;
    return "sqlite:" + dir.path() + "/store-" + std::to_string(++next) + ".db";
}

struct DbClose {
    void operator()(sqlite3* db) const { sqlite3_close(db); }
};
using Db = std::unique_ptr<sqlite3, DbClose>;

Db openFile(const std::string& url) {
    sqlite3* raw = nullptr;
    const int rc = sqlite3_open(url.substr(std::string("sqlite:").size()).c_str(), &raw);
    Db db(raw);
    if (rc != SQLITE_OK) {
        throw std::runtime_error("cannot open " + url);
    }
    return db;
}

void check(sqlite3* db, int rc, const std::string& what) {
    if (rc != SQLITE_OK && rc != SQLITE_DONE && rc != SQLITE_ROW) {
        throw std::runtime_error(what + ": " + sqlite3_errmsg(db));
    }
}

std::string runSql(const std::string& url, const std::string& sql) {
    Db db = openFile(url);
    std::string out;
    const char* rest = sql.c_str();
    while (*rest != '\0') {
        sqlite3_stmt* stmt = nullptr;
        check(db.get(), sqlite3_prepare_v2(db.get(), rest, -1, &stmt, &rest), sql);
        if (stmt == nullptr) {
            break;  // only white space was left
        }
        out.clear();
        int rc = 0;
        while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
            for (int i = 0; i < sqlite3_column_count(stmt); ++i) {
                const auto* text = sqlite3_column_text(stmt, i);
                out += (i > 0 ? "|" : "");
                out += text ? reinterpret_cast<const char*>(text) : "";
            }
            out += '\n';
        }
        sqlite3_finalize(stmt);
        check(db.get(), rc, sql);
    }
    return out;
}

std::string legacyDatabase(const std::vector<service::InstallRow>& rows) {
    const std::string url = freshDatabase();
    Db db = openFile(url);
    check(db.get(), sqlite3_exec(db.get(), legacy::kSqliteSchema, nullptr, nullptr, nullptr),
          "the 1.0.x schema");
    // As a 1.0.x service left it: in WAL mode.
    check(db.get(), sqlite3_exec(db.get(), "PRAGMA journal_mode = WAL", nullptr, nullptr, nullptr),
          "WAL mode");
    check(db.get(), sqlite3_exec(db.get(), "BEGIN", nullptr, nullptr, nullptr), "BEGIN");
    sqlite3_stmt* insert = nullptr;
    check(db.get(),
          sqlite3_prepare_v2(db.get(), "INSERT INTO installs VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)",
                             -1, &insert, nullptr),
          "INSERT");
    for (const service::InstallRow& row : rows) {
        int i = 1;
        for (const std::string* text : {&row.bundleId, &row.deviceId}) {
            sqlite3_bind_text(insert, i++, text->data(), static_cast<int>(text->size()),
                              SQLITE_TRANSIENT);
        }
        sqlite3_bind_int64(insert, i++, row.firstSeen.time_since_epoch().count());
        sqlite3_bind_int64(insert, i++, row.lastSeen.time_since_epoch().count());
        sqlite3_bind_int64(insert, i++, row.reports);
        for (const std::string* text :
             {&row.appName, &row.buildVersion, &row.osVersion, &row.modelNumber}) {
            sqlite3_bind_text(insert, i++, text->data(), static_cast<int>(text->size()),
                              SQLITE_TRANSIENT);
        }
        check(db.get(), sqlite3_step(insert), "a row");
        sqlite3_reset(insert);
    }
    sqlite3_finalize(insert);
    check(db.get(), sqlite3_exec(db.get(), "COMMIT", nullptr, nullptr, nullptr), "COMMIT");
    return url;
}

// The write lock, as an instance's migration holds it.
std::shared_ptr<void> holdMigrationLock(const std::string& url) {
    auto db = std::make_shared<Db>(openFile(url));
    check(db->get(), sqlite3_exec(db->get(), "BEGIN IMMEDIATE", nullptr, nullptr, nullptr),
          "BEGIN IMMEDIATE");
    return std::shared_ptr<void>(db, db.get());  // closing rolls back
}

StoreBackend sqliteBackend() {
    return {"Sqlite",
            freshDatabase,
            [](const std::string& url) { return service::openStore(url); },
            legacyDatabase,
            runSql,
            "SELECT 'user_version', user_version FROM pragma_user_version"
            " UNION ALL SELECT type, name FROM sqlite_schema ORDER BY 1, 2",
            holdMigrationLock};
}

QUILLFERN_STORE_CONTRACT(Sqlite, sqliteBackend());

using service::DeviceUpdate;
using service::InstallRow;

service::TimePoint at(std::int64_t seconds) {
    return utc(2024, 3, 1, seconds * 1000000);
}

std::string pathOf(const std::string& url) {
    return url.substr(std::string("sqlite:").size());
}

// A connection of the test's own, beside the store's; it never waits for a
// lock.
struct RawDb {
    explicit RawDb(const std::string& path) {
        EXPECT_EQ(sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
        // Until it has read the file, a connection does not know it is in WAL
        // mode, and a checkpoint does nothing.
        EXPECT_EQ(sqlite3_exec(db, "SELECT count(*) FROM sqlite_schema", nullptr, nullptr, nullptr),
                  SQLITE_OK);
    }
    ~RawDb() { sqlite3_close_v2(db); }
    RawDb(const RawDb&) = delete;
    RawDb& operator=(const RawDb&) = delete;
    // Copies the whole WAL into the database and empties the file; SQLITE_BUSY
    // while a reader still needs part of it.
    int checkpointWhole() const {
        return sqlite3_wal_checkpoint_v2(db, "main", SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr);
    }
    sqlite3* db = nullptr;
};

std::vector<DeviceUpdate> devices(int from, int count, const std::string& members = "App") {
    std::vector<DeviceUpdate> group;
    for (int i = from; i < from + count; ++i) {
        group.push_back(update("com.example", std::to_string(100000 + i), at(i), at(i), 1,
                               Members{members, members, members, ""}));
    }
    return group;
}

// An export whose client stalls holds no snapshot between its pages: while
// it waits in its callback, commits go on and the whole WAL can be
// checkpointed.
TEST(SqliteStore, AStalledListingHoldsNoSnapshot) {
    const std::string url = freshDatabase();
    std::unique_ptr<service::Store> store = service::openStore(url);
    store->commit(devices(0, 10));
    std::mutex mutex;
    std::condition_variable changed;
    bool stalled = false;
    bool released = false;
    bool ended = false;
    std::size_t listed = 0;
    std::thread listing([&] {
        store->forEachInstall(
            std::nullopt,
            [&](const InstallRow&) {
                if (++listed == 5) {  // in the middle of the second page
                    std::unique_lock lock(mutex);
                    stalled = true;
                    changed.notify_all();
                    changed.wait(lock, [&] { return released; });
                }
                return true;
            },
            4);
        std::lock_guard lock(mutex);
        ended = true;
        changed.notify_all();
    });
    {
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return stalled || ended; });
    }
    if (!stalled) {
        listing.join();
        FAIL() << "the listing ended after " << listed << " rows";
    }
    store->commit(devices(10, 5));
    {
        RawDb raw(pathOf(url));
        EXPECT_EQ(raw.checkpointWhole(), SQLITE_OK) << sqlite3_errmsg(raw.db);
    }
    EXPECT_EQ(std::filesystem::file_size(pathOf(url) + "-wal"), 0U);
    {
        std::lock_guard lock(mutex);
        released = true;
        changed.notify_all();
    }
    listing.join();
    EXPECT_GE(listed, 10U);
}

// A WAL that grew while a reader held it back shrinks to the limit once it
// starts over, rather than keeping its largest size.
TEST(SqliteStore, AWalThatGrewPastTheLimitIsCutWhenItStartsOver) {
    constexpr std::uintmax_t kLimit = 64U << 20;
    const std::string url = freshDatabase();
    std::unique_ptr<service::Store> store = service::openStore(url);
    store->commit(devices(0, 1));
    const std::string wal = pathOf(url) + "-wal";
    {
        // A reader that stays (a shell with a transaction open) keeps every
        // checkpoint from copying what came after its snapshot.
        RawDb reader(pathOf(url));
        ASSERT_EQ(sqlite3_exec(reader.db, "BEGIN; SELECT count(*) FROM installs;", nullptr, nullptr,
                               nullptr),
                  SQLITE_OK);
        const std::string big(3000, 'x');
        for (int from = 1; std::filesystem::file_size(wal) <= kLimit + (8U << 20); from += 2000) {
            store->commit(devices(from, 2000, big));
        }
        ASSERT_EQ(sqlite3_exec(reader.db, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
    }
    // The next commits checkpoint the WAL whole and write from its start.
    for (int i = 0; i < 3 && std::filesystem::file_size(wal) > kLimit; ++i) {
        store->commit(devices(0, 1));
    }
    EXPECT_LE(std::filesystem::file_size(wal), kLimit);
}

TEST(SqliteStore, DeviceIdsOfA10DatabaseAreUpgraded) {
    namespace m = device_id_migration;
    const std::string url = freshDatabase();
    {
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open(pathOf(url).c_str(), &db), SQLITE_OK);
        ASSERT_EQ(sqlite3_exec(db, legacy::kSqliteSchema, nullptr, nullptr, nullptr), SQLITE_OK);
        for (const auto& row : m::kSeed) {
            const std::string sql = std::string("INSERT INTO installs VALUES ('") + row.bundleId +
                                    "', '" + row.deviceId + "', " +
                                    std::to_string(m::k20240101 + row.firstDay * m::kDay) + ", " +
                                    std::to_string(m::k20240101 + row.lastDay * m::kDay) + ", " +
                                    std::to_string(row.reports) + ", 'App', '" + row.buildVersion +
                                    "', '" + row.osVersion + "', '')";
            ASSERT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK)
                << sqlite3_errmsg(db);
        }
        sqlite3_close(db);
    }
    m::expectUpgraded(*service::openStore(url));
    // Opened again, nothing changes.
    m::expectUpgraded(*service::openStore(url));
}

}  // namespace
}  // namespace quillfern::testing
