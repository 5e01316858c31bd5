// The SQLite store: one file, WAL mode, every commit synchronous (FULL), so
// that a report answered 200 survives a crash of the process or the machine.
//
// One writer connection, guarded by a mutex, takes the commits; each stats
// query and export opens a read-only connection of its own, which WAL lets
// read while the writer commits. After a failed commit the writer is opened
// again for the next one, so that the service recovers without a restart
// once the file can be written again.
#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>

#include "store/store.h"

namespace quillfern::service {

namespace {

// Keeps one row per app and device in a SQLite table and serves writes, a health probe, statistics
// and an export from it. openSqliteStore creates the file, then the SqliteStore constructor opens
// the writer and sets up the schema before the store is handed out. A commit runs its batch
// through two cached statements in one transaction, inserting first and updating on conflict.
// SQLite errors become exceptions in fail; the exception's type decides whether opening is
// retried, and the recorded result code whether the writer is kept. The cached statements belong
// to the writer and are dropped with it.
constexpr int kBusyTimeoutMs = 5000;
// Must equal the user_version that kCreateSchema sets; otherwise migrate would refuse, at the next
// start, a file it had created itself.
constexpr int kSchemaVersion = 1;
constexpr std::int64_t kMicrosPerDay = 86'400'000'000;

// Runs inside migrate's transaction, so the tables and the version number appear together or not
// at all. WITHOUT ROWID stores the rows in primary key order, the order in which forEachInstall
// returns them.
const char* const kCreateSchema = R"sql(
CREATE TABLE installs (
    bundle_id     TEXT    NOT NULL,
    device_id     TEXT    NOT NULL,
    first_seen    INTEGER NOT NULL,
    last_seen     INTEGER NOT NULL,
    reports       INTEGER NOT NULL,
    app_name      TEXT    NOT NULL,
    build_version TEXT    NOT NULL,
    os_version    TEXT    NOT NULL,
    model_number  TEXT    NOT NULL,
    PRIMARY KEY (bundle_id, device_id)
) WITHOUT ROWID;
CREATE INDEX installs_by_first_seen ON installs (bundle_id, first_seen);
CREATE INDEX installs_by_last_seen ON installs (bundle_id, last_seen);
PRAGMA user_version = 1;
)sql";

struct DbClose {
    void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};
using Db = std::unique_ptr<sqlite3, DbClose>;

// Another connection held the lock longer than the busy handler waits, or
// where SQLite does not call the busy handler at all.
class DatabaseBusy : public StoreUnavailable {
  public:
    using StoreUnavailable::StoreUnavailable;
};

// Call it straight after the failing call, because the text and the code are the connection's
// latest error. The mask reduces an extended code to its primary one: SQLITE_BUSY_SNAPSHOT is 517,
// and 517 & 0xff is 5, SQLITE_BUSY. A null db means that SQLite could not even allocate the
// handle.
[[noreturn]] void fail(sqlite3* db, const std::string& what) {
    std::string text = what + ": " + (db ? sqlite3_errmsg(db) : "out of memory");
    const int code = db ? sqlite3_errcode(db) & 0xff : SQLITE_NOMEM;
    if (code == SQLITE_BUSY || code == SQLITE_LOCKED) {
        throw DatabaseBusy(text);
    }
    throw StoreUnavailable(text);
}

// A prepared statement; its text is a constant, its values are bound.
class Statement {
  public:
    Statement(sqlite3* db, const char* sql) : db_(db) {
        // When preparing fails, SQLite leaves stmt_ null, so throwing from the constructor leaks
        // nothing although the destructor will not run.
        if (sqlite3_prepare_v3(db, sql, -1, SQLITE_PREPARE_PERSISTENT, &stmt_, nullptr) !=
            SQLITE_OK) {
            fail(db, "cannot prepare a statement");
        }
    }
    ~Statement() { sqlite3_finalize(stmt_); }
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    // SQLITE_STATIC makes SQLite keep the pointer instead of copying the bytes, so the string must
    // stay alive and unchanged until reset() or the statement's end. A statement that has been
    // stepped needs reset() before it is bound again.
    Statement& bind(int index, const std::string& text) {
        check(sqlite3_bind_text(stmt_, index, text.data(), static_cast<int>(text.size()),
                                SQLITE_STATIC));
        return *this;
    }
    Statement& bind(int index, std::int64_t value) {
        check(sqlite3_bind_int64(stmt_, index, value));
        return *this;
    }
    Statement& bindNull(int index) {
        check(sqlite3_bind_null(stmt_, index));
        return *this;
    }
    // True while there is a row to read.
    bool step() {
        const int rc = sqlite3_step(stmt_);
        if (rc == SQLITE_ROW) {
            return true;
        }
        if (rc != SQLITE_DONE) {
            fail(db_, "a database statement failed");
        }
        return false;
    }
    // The result of sqlite3_reset is ignored because it only repeats an error that step() has
    // already thrown. Clearing the bindings drops the pointers into the caller's strings before
    // those can go away.
    void reset() {
        sqlite3_reset(stmt_);
        sqlite3_clear_bindings(stmt_);
    }
    // The length is asked for after the text, since sqlite3_column_text may convert the value and
    // change its size. The byte count, not a terminator, ends the string, and SQL NULL becomes an
    // empty string.
    std::string text(int column) const {
        const auto* bytes = sqlite3_column_text(stmt_, column);
        return bytes ? std::string(reinterpret_cast<const char*>(bytes),
                                   static_cast<std::size_t>(sqlite3_column_bytes(stmt_, column)))
                     : std::string();
    }
    std::int64_t integer(int column) const { return sqlite3_column_int64(stmt_, column); }

  private:
    void check(int rc) const {
        if (rc != SQLITE_OK) {
            fail(db_, "cannot bind a value");
        }
    }
    sqlite3* db_;
    sqlite3_stmt* stmt_ = nullptr;
};

void exec(sqlite3* db, const char* sql, const char* what) {
    if (sqlite3_exec(db, sql, nullptr, nullptr, nullptr) != SQLITE_OK) {
        fail(db, what);
    }
}

TimePoint fromMicros(std::int64_t micros) {
    return TimePoint(std::chrono::microseconds(micros));
}
// TimePoint already counts microseconds, so the count is the stored value without any scaling.
std::int64_t toMicros(TimePoint time) {
    return time.time_since_epoch().count();
}

Db openConnection(const std::string& path, bool readOnly) {
    sqlite3* raw = nullptr;
    // Without SQLITE_OPEN_CREATE a missing file is an error, not a new database with default
    // permissions. NOMUTEX leaves locking to the caller: one thread at a time may use a
    // connection, which writeMutex_ ensures for the writer.
    const int flags =
        (readOnly ? SQLITE_OPEN_READONLY : SQLITE_OPEN_READWRITE) | SQLITE_OPEN_NOMUTEX;
    const int rc = sqlite3_open_v2(path.c_str(), &raw, flags, nullptr);
    // Takes ownership before the result is checked, because SQLite usually returns a handle even
    // on failure; it carries the error message and still has to be closed.
    Db db(raw);
    if (rc != SQLITE_OK) {
        fail(db.get(), "cannot open the database " + path);
    }
    sqlite3_extended_result_codes(db.get(), 1);
    sqlite3_busy_timeout(db.get(), kBusyTimeoutMs);
    return db;
}

// A file without a schema yields 0, SQLite's default for user_version.
int schemaVersion(sqlite3* db) {
    Statement version(db, "PRAGMA user_version");
    version.step();
    return static_cast<int>(version.integer(0));
}

class SqliteStore final : public Store {
  public:
    explicit SqliteStore(std::string path) : path_(std::move(path)) {
        // While another instance puts a new file in WAL mode, SQLite answers
        // busy without calling the busy handler, so opening is tried again
        // for as long as that handler would have waited.
        const auto deadline =
            std::chrono::steady_clock::now() + std::chrono::milliseconds(kBusyTimeoutMs);
        for (;;) {
            try {
                // Only DatabaseBusy leads to another try; other failures leave the constructor at
                // once. The deadline is checked after a failed attempt, so an attempt that itself
                // waits in the busy handler can end later than the deadline.
                writer_ = openWriter();
                migrate();
                return;
            } catch (const DatabaseBusy&) {
                writer_.reset();
                if (std::chrono::steady_clock::now() >= deadline) {
                    throw;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
        }
    }

    std::vector<bool> commit(std::span<const DeviceUpdate> updates) override {
        std::lock_guard lock(writeMutex_);
        try {
            if (!writer_) {
                writer_ = openWriter();
            }
            // SQLite falls back to read-only access when the file is write-protected, even though
            // read-write was requested. Throwing here makes the handler below drop the connection,
            // so the next commit opens the file afresh.
            if (sqlite3_db_readonly(writer_.get(), "main") != 0) {
                throw StoreUnavailable("the database " + path_ + " is read-only");
            }
            return commitLocked(updates);
        } catch (const StoreUnavailable&) {
            dropWriterAfterFailure();
            throw;
        }
    }

    // Shares the writer and its mutex with commit, so a probe waits while a commit is running.
    bool ping() noexcept override {
        try {
            std::lock_guard lock(writeMutex_);
            if (!writer_) {
                writer_ = openWriter();
            }
            if (sqlite3_db_readonly(writer_.get(), "main") != 0) {
                // Opened again at the next call, when the file may be
                // writable once more.
                dropWriter();
                return false;
            }
            // Counting the schema's rows makes SQLite read the database, which a constant SELECT
            // would not. The count yields one row even for an empty schema, so step() returns true
            // or throws.
            Statement probe(writer_.get(), "SELECT count(*) FROM sqlite_schema");
            return probe.step();
        } catch (...) {
            return false;
        }
    }

    Stats stats(const StatsQuery& query) override {
        Db db = openConnection(path_, true);
        // One transaction gives all the queries below the same snapshot, so the totals, days and
        // versions agree even if commits land in between. If a query throws, closing the
        // connection ends the transaction.
        exec(db.get(), "BEGIN", "cannot start a read");
        Stats stats;
        {
            // Takes no filter: these figures cover all apps and all time. Between devices with the
            // same last_seen, the smallest device_id supplies the app name.
            Statement apps(db.get(), R"sql(
SELECT bundle_id,
       (SELECT app_name FROM installs AS latest WHERE latest.bundle_id = installs.bundle_id
        ORDER BY last_seen DESC, device_id LIMIT 1),
       count(*), sum(reports)
FROM installs GROUP BY bundle_id ORDER BY bundle_id)sql");
            while (apps.step()) {
                stats.apps.push_back(
                    {apps.text(0), apps.text(1), apps.integer(2), apps.integer(3)});
            }
        }
        // ?1 bundle, ?2 first seen from (inclusive), ?3 first seen before.
        auto bindQuery = [&](Statement& statement) {
            query.bundleId ? statement.bind(1, *query.bundleId) : statement.bindNull(1);
            query.from ? statement.bind(2, *query.from * kMicrosPerDay) : statement.bindNull(2);
            // The inclusive last day becomes an exclusive upper bound. With from = 1 and to = 1,
            // the range is 86,400,000,000 <= first_seen < 172,800,000,000, exactly day 1.
            query.to ? statement.bind(3, (*query.to + 1) * kMicrosPerDay) : statement.bindNull(3);
        };
        // A parameter left NULL switches its condition off, so one text serves all combinations of
        // filters. A numbered parameter is bound once, however often it appears.
        const std::string selected =
            " WHERE (?1 IS NULL OR bundle_id = ?1) AND (?2 IS NULL OR first_seen >= ?2)"
            " AND (?3 IS NULL OR first_seen < ?3) ";
        {
            // The day rounds down, also before 1970 (SQLite's / rounds toward zero).
            const std::string perDay = std::to_string(kMicrosPerDay);
            // With D microseconds per day, first_seen = -1 gives a remainder of (-1 + D) % D = D -
            // 1, then (-1 - (D - 1)) / D = -1, the day before 1970. For D + 5 the remainder is 5
            // and the day is 1.
            const std::string sql = "SELECT (first_seen - (first_seen % " + perDay + " + " +
                                    perDay + ") % " + perDay + ") / " + perDay +
                                    " AS day, bundle_id, count(*) FROM installs" + selected +
                                    "GROUP BY day, bundle_id ORDER BY day, bundle_id";
            Statement days(db.get(), sql.c_str());
            bindQuery(days);
            while (days.step()) {
                stats.days.push_back({days.integer(0), days.text(1), days.integer(2)});
            }
        }
        // Column names cannot be bound as parameters, so they are joined into the text; they come
        // from this fixed list and never from the query.
        for (const auto& [column, target] : {std::pair{"build_version", &stats.versions},
                                             std::pair{"os_version", &stats.osVersions}}) {
            const std::string sql = std::string("SELECT bundle_id, ") + column +
                                    ", count(*) AS n FROM installs" + selected +
                                    "GROUP BY bundle_id, " + column +
                                    " ORDER BY bundle_id, n DESC, " + column;
            Statement values(db.get(), sql.c_str());
            bindQuery(values);
            while (values.step()) {
                target->push_back({values.text(0), values.text(1), values.integer(2)});
            }
        }
        exec(db.get(), "COMMIT", "cannot end a read");
        return stats;
    }

    void forEachInstall(const std::optional<std::string>& bundleId,
                        const std::function<bool(const InstallRow&)>& row) override {
        Db db = openConnection(path_, true);
        const std::string columns =
            "SELECT bundle_id, device_id, first_seen, last_seen, reports, app_name, build_version,"
            " os_version, model_number FROM installs ";
        const std::string sql = columns + (bundleId ? "WHERE bundle_id = ?1 ORDER BY device_id"
                                                    : "ORDER BY bundle_id, device_id");
        // Declared after db, so the statement is finalized before the connection closes, also when
        // the callback stops early or throws.
        Statement rows(db.get(), sql.c_str());
        if (bundleId) {
            rows.bind(1, *bundleId);
        }
        while (rows.step()) {
            // Copies the texts out, because SQLite's column pointers are valid only until the next
            // step. The read stays open while the callback runs, and a slow callback thus keeps
            // the WAL file from being fully checkpointed and reused.
            const InstallRow install{rows.text(0),
                                     rows.text(1),
                                     fromMicros(rows.integer(2)),
                                     fromMicros(rows.integer(3)),
                                     rows.integer(4),
                                     rows.text(5),
                                     rows.text(6),
                                     rows.text(7),
                                     rows.text(8)};
            if (!row(install)) {
                return;
            }
        }
    }

  private:
    // Used by the constructor and again by commit and ping after the writer was dropped. The
    // synchronous setting belongs to the connection, not the file, so it has to be made at each
    // opening.
    Db openWriter() {
        Db db = openConnection(path_, false);
        {
            Statement mode(db.get(), "PRAGMA journal_mode = WAL");
            if (!mode.step() || mode.text(0) != "wal") {
                fail(db.get(), "cannot put the database " + path_ + " in WAL mode");
            }
        }
        exec(db.get(), "PRAGMA synchronous = FULL", "cannot make commits synchronous");
        return db;
    }

    // Creates the schema when the file has none; a current schema needs no
    // write, so a database that is read-only for now still opens.
    void migrate() {
        sqlite3* db = writer_.get();
        if (schemaVersion(db) == kSchemaVersion) {
            return;
        }
        exec(db, "BEGIN IMMEDIATE", ("cannot write to the database " + path_).c_str());
        try {
            // Read again under the write lock, since another instance may have created the schema
            // after the first check. In that case neither branch applies and an empty transaction
            // is committed.
            const int version = schemaVersion(db);
            if (version == 0) {
                exec(db, kCreateSchema, "cannot create the schema");
            } else if (version != kSchemaVersion) {
                throw StoreUnavailable("the database " + path_ + " has schema version " +
                                       std::to_string(version) +
                                       ", which this service cannot read");
            }
            exec(db, "COMMIT", "cannot commit the schema");
        } catch (...) {
            // The result is ignored so that the original exception is the one that reaches the
            // caller.
            sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
            throw;
        }
    }

    std::vector<bool> commitLocked(std::span<const DeviceUpdate> updates) {
        sqlite3* db = writer_.get();
        // Prepared at the first commit on a connection. Testing insert_ alone is enough because
        // dropWriter clears both statements.
        if (!insert_) {
            insert_ = std::make_unique<Statement>(db, R"sql(
INSERT INTO installs (bundle_id, device_id, first_seen, last_seen, reports, app_name,
                      build_version, os_version, model_number)
VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)
ON CONFLICT (bundle_id, device_id) DO NOTHING)sql");
            update_ = std::make_unique<Statement>(db, R"sql(
UPDATE installs SET last_seen = max(last_seen, ?3), reports = reports + ?4, app_name = ?5,
                    build_version = ?6, os_version = ?7, model_number = ?8
WHERE bundle_id = ?1 AND device_id = ?2)sql");
        }
        // IMMEDIATE takes the write lock up front, so waiting for another process happens here,
        // before any row is touched. The code is recorded for dropWriterAfterFailure.
        if (sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) != SQLITE_OK) {
            lastFailure_ = sqlite3_errcode(db) & 0xff;
            fail(db, "cannot start a commit");
        }
        try {
            std::vector<bool> created;
            created.reserve(updates.size());
            for (const auto& update : updates) {
                const Report& r = update.latest;
                insert_->bind(1, r.bundleId).bind(2, r.deviceId).bind(3, toMicros(update.firstAt));
                insert_->bind(4, toMicros(update.lastAt))
                    .bind(5, update.reports)
                    .bind(6, r.appName);
                insert_->bind(7, r.buildVersion).bind(8, r.osVersion).bind(9, r.modelNumber);
                insert_->step();
                insert_->reset();
                // Must be read before the update runs, which would overwrite the count. A conflict
                // inserts nothing and gives 0, which sends the device to the update.
                const bool isNew = sqlite3_changes(db) == 1;
                if (!isNew) {
                    // firstAt is not used for a stored device, so first_seen stays. A row with
                    // last_seen 100 and 7 reports, updated with lastAt 90 and 3 reports, ends with
                    // 100 and 10.
                    update_->bind(1, r.bundleId)
                        .bind(2, r.deviceId)
                        .bind(3, toMicros(update.lastAt));
                    update_->bind(4, update.reports).bind(5, r.appName).bind(6, r.buildVersion);
                    update_->bind(7, r.osVersion).bind(8, r.modelNumber);
                    update_->step();
                    update_->reset();
                }
                created.push_back(isNew);
            }
            exec(db, "COMMIT", "cannot commit");
            return created;
        } catch (...) {
            // Saved first, because the ROLLBACK below replaces the connection's error code. The
            // statements are reset since they outlive this call when the writer is kept, while the
            // bound strings belong to the caller.
            lastFailure_ = sqlite3_errcode(db) & 0xff;
            insert_->reset();
            update_->reset();
            sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
            throw;
        }
    }

    void dropWriterAfterFailure() {
        const int failure = lastFailure_;
        // Cleared so that a later failure outside the transaction, such as in opening, is not
        // mistaken for this one.
        lastFailure_ = SQLITE_OK;
        if (writer_ && (failure == SQLITE_BUSY || failure == SQLITE_LOCKED)) {
            return;  // another process holds the lock: the connection itself is fine
        }
        dropWriter();
    }

    void dropWriter() {
        insert_.reset();
        update_.reset();
        writer_.reset();
    }

    std::string path_;
    std::mutex writeMutex_;
    // Declared before the statements, so that they are destroyed first, while their connection is
    // still open.
    Db writer_;
    std::unique_ptr<Statement> insert_;
    std::unique_ptr<Statement> update_;
    int lastFailure_ = SQLITE_OK;  // primary result code of the last failed commit
};

// The file is made here, owner-only, before SQLite opens it (SQLite would
// make it readable by everyone); its -wal and -shm files take its mode.
void createPrivateFile(const std::string& path) {
    // O_EXCL makes creation atomic: of several instances starting together, one creates the file
    // and the others get EEXIST, which is accepted. An existing file keeps its mode. SQLite treats
    // the empty file as a new database.
    const int fd = ::open(path.c_str(), O_CREAT | O_EXCL | O_RDWR | O_CLOEXEC, 0600);
    if (fd >= 0) {
        ::close(fd);
        return;
    }
    if (errno != EEXIST) {
        throw StoreUnavailable("cannot create the database " + path + ": " + std::strerror(errno));
    }
}

}  // namespace

// "data.db" becomes "./data.db" and ":memory:" becomes "./:memory:", an ordinary file. The file
// has to exist before the store is constructed, because openConnection does not create it.
std::unique_ptr<Store> openSqliteStore(const std::string& path) {
    // A relative path stays a path, even one SQLite would read as a URI or as
    // ":memory:".
    const std::string file = path.starts_with('/') ? path : "./" + path;
    createPrivateFile(file);
    return std::make_unique<SqliteStore>(file);
}

}  // namespace quillfern::service
