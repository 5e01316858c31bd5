// The SQLite store: one file, WAL mode, every commit synchronous (FULL), so
// that a report answered 200 survives a crash of the process or the machine.
//
// One writer connection, guarded by a mutex, takes the commits; each stats
// query and each page of an export opens a read-only connection of its own,
// which WAL lets read while the writer commits. After a failed commit the
// writer is opened again for the next one, so that the service recovers
// without a restart once the file can be written again.
//
// The health probe takes neither the writer nor its mutex while commits
// succeed: it reads through a read-only connection of its own, checks that
// the path still names the file the writer has open, that the disk has room
// and that the -shm file can be written. After a failed commit it is
// unhealthy until a commit, or a write of its own made when no commit holds
// the writer, succeeds.
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <limits>
#include <mutex>
#include <thread>

#include "log.h"
#include "store/schema.h"
#include "store/store.h"
#include "store/summaries.h"

namespace quillfern::service {

namespace {

constexpr int kBusyTimeoutMs = 5000;
// How long an instance waits for another instance's migration.
constexpr std::chrono::minutes kMigrationWait{30};
constexpr auto kSqlite = schema::Dialect::Sqlite;
// Free space below which the health probe says the store cannot take reports.
constexpr unsigned long long kMinFreeBytes = 1024ULL * 1024;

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
    void reset() {
        sqlite3_reset(stmt_);
        sqlite3_clear_bindings(stmt_);
    }
    std::string text(int column) const {
        const auto* bytes = sqlite3_column_text(stmt_, column);
        return bytes ? std::string(reinterpret_cast<const char*>(bytes),
                                   static_cast<std::size_t>(sqlite3_column_bytes(stmt_, column)))
                     : std::string();
    }
    std::int64_t integer(int column) const { return sqlite3_column_int64(stmt_, column); }
    bool isNull(int column) const { return sqlite3_column_type(stmt_, column) == SQLITE_NULL; }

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

// user_version: the schema version of a 1.0.x file (1), or 0 for a new one.
int userVersion(sqlite3* db) {
    Statement version(db, "PRAGMA user_version");
    version.step();
    return static_cast<int>(version.integer(0));
}

// The last applied migration: from quillfern_migrations, else a 1.0.x
// file's user_version, else 0 for a new file.
int recordedVersion(sqlite3* db) {
    Statement table(db,
                    "SELECT count(*) FROM sqlite_schema WHERE type = 'table'"
                    " AND name = 'quillfern_migrations'");
    table.step();
    if (table.integer(0) == 0) {
        return userVersion(db);
    }
    Statement last(db, "SELECT coalesce(max(version), 0) FROM quillfern_migrations");
    last.step();
    return static_cast<int>(last.integer(0));
}

// Waits for another connection's write lock (another instance's migration)
// for up to kMigrationWait, saying so once.
int waitForMigration(void* startedAt, int calls) {
    if (calls == 0) {
        logEvent(LogLevel::Warning, "migration_waiting",
                 {{"message", "waiting for another instance's migration of the database"}});
    }
    const auto& start = *static_cast<const std::chrono::steady_clock::time_point*>(startedAt);
    if (std::chrono::steady_clock::now() - start >= kMigrationWait) {
        return 0;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return 1;
}

std::int64_t millisSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                 start)
        .count();
}

// Statements that write the summaries; prepared once per writer connection.
struct CommitStatements {
    explicit CommitStatements(sqlite3* db)
        : stored(db,
                 "SELECT first_seen, build_version, os_version FROM installs"
                 " WHERE bundle_id = ?1 AND device_id = ?2"),
          insert(db, R"sql(
INSERT INTO installs (bundle_id, device_id, first_seen, last_seen, reports, app_name,
                      build_version, os_version, model_number)
VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9))sql"),
          update(db, R"sql(
UPDATE installs SET last_seen = max(last_seen, ?3), reports = reports + ?4, app_name = ?5,
                    build_version = ?6, os_version = ?7, model_number = ?8
WHERE bundle_id = ?1 AND device_id = ?2)sql"),
          apps(db,
               "INSERT INTO app_totals (bundle_id, shard, installs, reports, repeat_reports,"
               " unidentified, refused) VALUES (?1, 0, ?2, ?3, ?4, ?5, 0)"
               " ON CONFLICT (bundle_id, shard) DO UPDATE SET"
               " installs = installs + excluded.installs, reports = reports + excluded.reports,"
               " repeat_reports = repeat_reports + excluded.repeat_reports,"
               " unidentified = unidentified + excluded.unidentified"),
          installs(db,
                   "INSERT INTO install_days (bundle_id, day, shard, installs)"
                   " VALUES (?1, ?2, 0, ?3) ON CONFLICT (bundle_id, day, shard)"
                   " DO UPDATE SET installs = installs + excluded.installs"),
          reports(db,
                  "INSERT INTO report_days (bundle_id, day, shard, reports, repeat_reports,"
                  " unidentified) VALUES (?1, ?2, 0, ?3, ?4, ?5)"
                  " ON CONFLICT (bundle_id, day, shard) DO UPDATE SET"
                  " reports = reports + excluded.reports,"
                  " repeat_reports = repeat_reports + excluded.repeat_reports,"
                  " unidentified = unidentified + excluded.unidentified"),
          values(db,
                 "INSERT INTO value_days (bundle_id, kind, day, value, shard, installs)"
                 " VALUES (?1, ?2, ?3, ?4, 0, ?5)"
                 " ON CONFLICT (bundle_id, kind, day, value, shard)"
                 " DO UPDATE SET installs = installs + excluded.installs") {}

    void reset() {
        for (Statement* statement :
             {&stored, &insert, &update, &apps, &installs, &reports, &values}) {
            statement->reset();
        }
    }

    Statement stored;
    Statement insert;
    Statement update;
    Statement apps;
    Statement installs;
    Statement reports;
    Statement values;
};

// One page of the export, read by one statement outside any explicit
// transaction: its snapshot ends when the statement is finalized, before
// the rows are handed on.
std::vector<InstallRow> readInstallPage(sqlite3* db, const std::optional<std::string>& bundleId,
                                        const std::optional<InstallKey>& after, std::size_t limit) {
    std::string sql =
        "SELECT bundle_id, device_id, first_seen, last_seen, reports, app_name, build_version,"
        " os_version, model_number FROM installs WHERE 1";
    if (bundleId) {
        sql += " AND bundle_id = ?1";
    }
    if (after) {
        sql += " AND (bundle_id, device_id) > (?2, ?3)";
    }
    sql += " ORDER BY bundle_id, device_id LIMIT ?4";
    Statement rows(db, sql.c_str());
    if (bundleId) {
        rows.bind(1, *bundleId);
    }
    if (after) {
        rows.bind(2, after->bundleId).bind(3, after->deviceId);
    }
    rows.bind(4, static_cast<std::int64_t>(limit));
    std::vector<InstallRow> page;
    while (rows.step()) {
        page.push_back({rows.text(0), rows.text(1), fromMicros(rows.integer(2)),
                        fromMicros(rows.integer(3)), rows.integer(4), rows.text(5), rows.text(6),
                        rows.text(7), rows.text(8)});
    }
    return page;
}

// The WAL's bounds. Readers hold a snapshot for one short statement or
// transaction at most, so the passive checkpoint that follows a commit once
// the WAL holds kPassiveFrames mostly copies it whole, and the next commit
// writes from the start of the file again. Should readers keep it from that
// under load, a commit that leaves kRestartFrames in the WAL waits briefly
// for them to move on and checkpoints it whole; a reader that stays (a
// backup, a shell) makes it try again only after as many frames more, so
// that commits do not wait on it each time. A WAL that grew anyway is cut to
// kJournalSizeLimit when it starts over.
constexpr int kPassiveFrames = 1000;  // about 4 MiB of 4 KiB pages
constexpr int kRestartFrames = 8000;  // about 32 MiB
constexpr int kRestartWaitMs = 100;
constexpr std::int64_t kJournalSizeLimit = 64LL << 20;  // bytes

struct WalBounds {
    int nextRestart = kRestartFrames;  // WAL frames at which to wait for readers
};

int checkpointAfterCommit(void* context, sqlite3* db, const char* schema, int frames) {
    auto& bounds = *static_cast<WalBounds*>(context);
    if (frames < kPassiveFrames) {
        bounds.nextRestart = kRestartFrames;  // the WAL started over
        return SQLITE_OK;
    }
    if (frames < bounds.nextRestart) {
        sqlite3_wal_checkpoint_v2(db, schema, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
        return SQLITE_OK;
    }
    sqlite3_busy_timeout(db, kRestartWaitMs);
    const int rc =
        sqlite3_wal_checkpoint_v2(db, schema, SQLITE_CHECKPOINT_RESTART, nullptr, nullptr);
    sqlite3_busy_timeout(db, kBusyTimeoutMs);
    bounds.nextRestart = rc == SQLITE_OK ? kRestartFrames : frames + kRestartFrames;
    return SQLITE_OK;  // what a checkpoint left is taken up after a later commit
}

// Called on the writer connection once it is open.
void boundWal(sqlite3* db, WalBounds& bounds) {
    const std::string limit = "PRAGMA journal_size_limit = " + std::to_string(kJournalSizeLimit);
    exec(db, limit.c_str(), "cannot limit the size of the WAL");
    sqlite3_wal_hook(db, checkpointAfterCommit, &bounds);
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
                openWriterIfClosed();
                migrate();
                return;
            } catch (const DatabaseBusy&) {
                dropWriter();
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
            requireShmWritable();
            openWriterIfClosed();
            requireWritable();
            requireSameFile();
            std::vector<bool> created = commitLocked(updates);
            // A file deleted or replaced during the commit took it: nobody
            // will find those reports, so they are not answered stored.
            requireSameFile();
            commitFailed_ = false;
            return created;
        } catch (const StoreUnavailable&) {
            commitFailed_ = true;
            dropWriterAfterFailure();
            throw;
        }
    }

    bool knowsDevice(const std::string& bundleId, const std::string& deviceId) override {
        requireShmWritable();
        Db db = openConnection(path_, true);
        Statement known(db.get(), "SELECT 1 FROM installs WHERE bundle_id = ?1 AND device_id = ?2");
        known.bind(1, bundleId).bind(2, deviceId);
        return known.step();
    }

    std::int64_t deleteDevicesLastSeenBefore(TimePoint cutoff, std::size_t limit) override {
        std::lock_guard lock(writeMutex_);
        try {
            requireShmWritable();
            openWriterIfClosed();
            return writeLocked("cannot delete old devices",
                               [&](sqlite3* db) { return retireLocked(db, cutoff, limit); });
        } catch (const StoreUnavailable&) {
            dropWriterAfterFailure();
            throw;
        }
    }

    std::int64_t eraseDevice(const std::string& deviceId,
                             const std::optional<std::string>& bundleId) override {
        std::lock_guard lock(writeMutex_);
        try {
            requireShmWritable();
            openWriterIfClosed();
            return writeLocked("cannot erase a device",
                               [&](sqlite3* db) { return eraseLocked(db, deviceId, bundleId); });
        } catch (const StoreUnavailable&) {
            dropWriterAfterFailure();
            throw;
        }
    }

    bool ping() noexcept override {
        try {
            if (!pathStillNamesWriterFile()) {
                return false;
            }
            if (commitFailed_) {
                return writeProbe();
            }
            return readProbe();
        } catch (...) {
            return false;
        }
    }

    Stats stats(const StatsQuery& query) override {
        requireShmWritable();
        Db db = openConnection(path_, true);
        exec(db.get(), "BEGIN", "cannot start a read");
        Stats stats = readStats(db.get(), query);
        exec(db.get(), "COMMIT", "cannot end a read");
        return stats;
    }

    void addRefusals(std::span<const Refusal> refusals) override {
        std::lock_guard lock(writeMutex_);
        try {
            requireShmWritable();
            openWriterIfClosed();
            addRefusalsLocked(refusals);
        } catch (const StoreUnavailable&) {
            dropWriterAfterFailure();
            throw;
        }
    }

    void rebuildSummaries() override {
        std::lock_guard lock(writeMutex_);
        requireShmWritable();
        openWriterIfClosed();
        sqlite3* db = writer_.get();
        exec(db, "BEGIN IMMEDIATE", "cannot start the rebuild");
        try {
            for (const std::string& statement : schema::rebuildStatements(kSqlite)) {
                exec(db, statement.c_str(), "cannot rebuild the summaries");
            }
            exec(db, "COMMIT", "cannot commit the rebuilt summaries");
        } catch (...) {
            sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
            throw;
        }
    }

    std::vector<SummaryDifference> checkSummaries() override {
        requireShmWritable();
        Db db = openConnection(path_, true);
        exec(db.get(), "BEGIN", "cannot start a read");
        std::vector<SummaryDifference> out;
        for (const std::string& sql : schema::checkStatements(kSqlite)) {
            Statement differences(db.get(), sql.c_str());
            while (differences.step()) {
                out.push_back(
                    {differences.text(0), differences.text(1),
                     differences.isNull(2) ? std::nullopt : std::optional(differences.integer(2)),
                     differences.text(3), differences.integer(4), differences.integer(5)});
            }
        }
        exec(db.get(), "COMMIT", "cannot end a read");
        return out;
    }

    std::vector<InstallRow> installsAfter(const std::optional<std::string>& bundleId,
                                          const std::optional<InstallKey>& after,
                                          std::size_t limit) override {
        requireShmWritable();
        Db db = openConnection(path_, true);
        return readInstallPage(db.get(), bundleId, after, limit);
    }

  private:
    // ---- opening, file identity and the health probe

    struct FileIdentity {
        dev_t device = 0;
        ino_t inode = 0;
    };

    static std::optional<FileIdentity> identityOf(const std::string& path) {
        struct stat info {};
        if (::stat(path.c_str(), &info) != 0) {
            return std::nullopt;
        }
        return FileIdentity{info.st_dev, info.st_ino};
    }

    // Opens the writer after a failure dropped it, and records which file
    // it has open: the path's file, unless SQLite says it moved meanwhile.
    void openWriterIfClosed() {
        if (writer_) {
            return;
        }
        Db db = openWriter();
        const auto identity = identityOf(path_);
        if (!identity || hasMoved(db.get())) {
            throw StoreUnavailable("the database " + path_ + " was replaced while it was opened");
        }
        writer_ = std::move(db);
        std::lock_guard lock(identityMutex_);
        writerFile_ = identity;
        movedLogged_ = false;
    }

    static bool hasMoved(sqlite3* db) {
        int moved = 0;
        if (sqlite3_file_control(db, "main", SQLITE_FCNTL_HAS_MOVED, &moved) != SQLITE_OK) {
            return false;
        }
        return moved != 0;
    }

    void requireWritable() {
        if (sqlite3_db_readonly(writer_.get(), "main") != 0) {
            throw StoreUnavailable("the database " + path_ + " is read-only");
        }
    }

    void requireSameFile() {
        if (hasMoved(writer_.get())) {
            logMovedOnce();
            throw StoreUnavailable("the database " + path_ +
                                   " was deleted or replaced while the service had it open");
        }
    }

    void logMovedOnce() {
        if (!movedLogged_.exchange(true)) {
            logProblem("the database " + path_ +
                       " was deleted or replaced while the service had it open; reports get 503 "
                       "until the path names a database again");
        }
    }

    // Whether the path still names the file the writer opened; compares
    // stat(2) of the path with what was recorded when it opened, without the
    // writer's mutex.
    bool pathStillNamesWriterFile() {
        std::optional<FileIdentity> opened;
        {
            std::lock_guard lock(identityMutex_);
            opened = writerFile_;
        }
        if (!opened) {
            return true;  // no writer open now: the next commit opens the path
        }
        const auto now = identityOf(path_);
        if (now && now->device == opened->device && now->inode == opened->inode) {
            return true;
        }
        logMovedOnce();
        return false;
    }

    // Every connection, readers too, writes the WAL index through a shared
    // mapping of the -shm file. A write to a page of it that the kernel
    // refuses (an immutable or append-only file) raises SIGBUS, which SQLite
    // cannot turn into an error: so no connection is used while the file is
    // marked so. (A mark set between this check and the write still ends the
    // process.)
    // statx(2), not an open: closing a descriptor of the -shm file would
    // drop every POSIX lock this process holds on it, SQLite's among them.
    bool shmUnwritable() const {
        const std::string shm = path_ + "-shm";
        struct statx info {};
        if (::statx(AT_FDCWD, shm.c_str(), 0, STATX_BASIC_STATS, &info) != 0) {
            return false;  // none yet: SQLite makes it
        }
        const auto marks = static_cast<std::uint64_t>(STATX_ATTR_IMMUTABLE | STATX_ATTR_APPEND);
        return (info.stx_attributes & info.stx_attributes_mask & marks) != 0;
    }
    void requireShmWritable() const {
        if (shmUnwritable()) {
            logProblem("the database's " + path_ +
                       "-shm file is immutable or append-only: no connection is opened until it "
                       "can be written");
            throw StoreUnavailable("the database's -shm file cannot be written");
        }
    }

    // Whether the file system holding the database has room for a commit
    // (kMinFreeBytes for the effective user): a full disk fails every commit
    // that grows the WAL, also when a small write still fits.
    bool hasRoom() const {
        struct statvfs info {};
        if (::statvfs(path_.c_str(), &info) != 0) {
            return false;
        }
        const auto blocks = ::geteuid() == 0 ? info.f_bfree : info.f_bavail;
        return static_cast<unsigned long long>(blocks) * info.f_frsize >= kMinFreeBytes;
    }

    // A read through the probe's own read-only connection, opened again
    // after a failure; plus whether the effective user may write the files
    // and the disk has room.
    bool readProbe() {
        std::lock_guard lock(probeMutex_);
        if (!hasRoom() || shmUnwritable()) {
            return false;
        }
        for (const char* suffix : {"", "-wal"}) {
            const std::string file = path_ + suffix;
            if (::faccessat(AT_FDCWD, file.c_str(), W_OK, AT_EACCESS) != 0 &&
                !(errno == ENOENT && *suffix != '\0')) {
                return false;
            }
        }
        try {
            if (!probe_) {
                probe_ = openConnection(path_, true);
            }
            Statement read(probe_.get(), "SELECT count(*) FROM sqlite_schema");
            return read.step();
        } catch (const StoreUnavailable&) {
            probe_.reset();
            return false;
        }
    }

    // After a failed commit: a write that changes nothing (the header's
    // application id set to its own value), committed as a report would be.
    // Made only when no commit holds the writer; a commit that does decides.
    bool writeProbe() {
        std::unique_lock lock(writeMutex_, std::try_to_lock);
        if (!lock.owns_lock() || !hasRoom()) {
            return false;
        }
        try {
            requireShmWritable();
            openWriterIfClosed();
            requireWritable();
            requireSameFile();
            sqlite3* db = writer_.get();
            exec(db, "BEGIN IMMEDIATE", "cannot start the health probe's write");
            try {
                std::int64_t id = 0;
                {
                    Statement read(db, "PRAGMA application_id");
                    read.step();
                    id = read.integer(0);
                }
                exec(db, ("PRAGMA application_id = " + std::to_string(id)).c_str(),
                     "cannot write the health probe");
                exec(db, "COMMIT", "cannot commit the health probe");
            } catch (...) {
                sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
                throw;
            }
            commitFailed_ = false;
            return true;
        } catch (const StoreUnavailable&) {
            dropWriter();
            return false;
        }
    }

    Db openWriter() {
        Db db = openConnection(path_, false);
        {
            Statement mode(db.get(), "PRAGMA journal_mode = WAL");
            if (!mode.step() || mode.text(0) != "wal") {
                fail(db.get(), "cannot put the database " + path_ + " in WAL mode");
            }
        }
        exec(db.get(), "PRAGMA synchronous = FULL", "cannot make commits synchronous");
        boundWal(db.get(), walBounds_);
        return db;
    }

    // Applies the migrations the file lacks, all in one transaction, so that
    // a failure or a kill in the middle leaves the file as it was. A current
    // schema needs no write, so that a database that is read-only for now
    // still opens; a newer one is refused before anything is written.
    void migrate() {
        sqlite3* db = writer_.get();
        const int found = recordedVersion(db);
        refuseNewer(found);
        if (found == schema::latestVersion()) {
            return;
        }
        // Another instance migrating holds the write lock for as long as its
        // migration takes: wait for it, and say so.
        auto started = std::chrono::steady_clock::now();
        sqlite3_busy_handler(db, waitForMigration, &started);
        const int begun = sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
        sqlite3_busy_timeout(db, kBusyTimeoutMs);
        if (begun != SQLITE_OK) {
            fail(db, "cannot write to the database " + path_);
        }
        try {
            applyMigrations(db);
            exec(db, "COMMIT", "cannot commit the schema");
        } catch (...) {
            sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
            throw;
        }
    }

    void refuseNewer(int version) const {
        if (version > schema::latestVersion()) {
            throw StoreUnavailable("the database " + path_ + " has schema version " +
                                   std::to_string(version) + ", newer than this service's " +
                                   std::to_string(schema::latestVersion()));
        }
    }

    void applyMigrations(sqlite3* db) {
        const int version = recordedVersion(db);
        refuseNewer(version);
        // An existing file's upgrade is logged; a new one's schema is not.
        const bool logged = version > 0;
        exec(db, schema::migrationsTable(kSqlite).c_str(), "cannot create the migrations table");
        // Also the migrations that a 1.0.x release applied without keeping
        // this table.
        Statement record(db,
                         "INSERT INTO quillfern_migrations (version, name, applied_at)"
                         " VALUES (?1, ?2, strftime('%Y-%m-%dT%H:%M:%fZ', 'now'))"
                         " ON CONFLICT (version) DO NOTHING");
        for (const schema::Migration& migration : schema::migrations(kSqlite)) {
            if (migration.version <= version) {
                record.bind(1, std::int64_t{migration.version}).bind(2, migration.name);
                record.step();
                record.reset();
                continue;
            }
            const auto started = std::chrono::steady_clock::now();
            const std::string which =
                "migration " + std::to_string(migration.version) + " (" + migration.name + ")";
            if (logged) {
                logEvent(
                    LogLevel::Info, "migration_started",
                    {{"version", std::to_string(migration.version)}, {"name", migration.name}});
            }
            for (const std::string& statement : migration.statements) {
                exec(db, statement.c_str(), (which + " failed").c_str());
            }
            record.bind(1, std::int64_t{migration.version}).bind(2, migration.name);
            record.step();
            record.reset();
            if (logged) {
                logEvent(LogLevel::Info, "migration_applied",
                         {{"version", std::to_string(migration.version)},
                          {"name", migration.name},
                          {"ms", std::to_string(millisSince(started))}});
            }
        }
        // Only for a 1.0.x service, which reads user_version alone: it
        // refuses the file rather than trying to create its schema again.
        exec(db, ("PRAGMA user_version = " + std::to_string(schema::latestVersion())).c_str(),
             "cannot record the schema version");
    }

    static Stats readStats(sqlite3* db, const StatsQuery& query) {
        const schema::StatsStatements sql = schema::statsStatements(query.bundleId.has_value());
        auto bindQuery = [&query](Statement& statement) {
            statement.bind(1, query.from.value_or(std::numeric_limits<std::int64_t>::min()));
            statement.bind(2, query.to.value_or(std::numeric_limits<std::int64_t>::max()));
            if (query.bundleId) {
                statement.bind(3, *query.bundleId);
            }
        };
        Stats stats;
        {
            Statement apps(db, sql.apps.c_str());
            while (apps.step()) {
                stats.apps.push_back({apps.text(0), apps.text(1), apps.integer(2), apps.integer(3),
                                      apps.integer(4), apps.integer(5), apps.integer(6)});
            }
        }
        {
            Statement days(db, sql.days.c_str());
            bindQuery(days);
            while (days.step()) {
                stats.days.push_back({days.integer(0), days.text(1), days.integer(2),
                                      days.integer(3), days.integer(4), days.integer(5)});
            }
        }
        for (const auto& [text, target] : {std::pair{&sql.versions, &stats.versions},
                                           std::pair{&sql.osVersions, &stats.osVersions}}) {
            Statement values(db, text->c_str());
            bindQuery(values);
            while (values.step()) {
                target->push_back({values.text(0), values.text(1), values.integer(2)});
            }
        }
        {
            Statement refusals(db, sql.refusals.c_str());
            bindQuery(refusals);
            while (refusals.step()) {
                stats.refusals.push_back(
                    {refusals.integer(0),
                     refusals.isNull(1) ? std::nullopt : std::optional(refusals.text(1)),
                     refusals.text(2), refusals.integer(3)});
            }
        }
        return stats;
    }

    // Under the single writer an update finds the row that an insert would
    // conflict with, also where the key holds a NULL ("other").
    void addRefusalsLocked(std::span<const Refusal> refusals) {
        sqlite3* db = writer_.get();
        Statement known(db, "SELECT 1 FROM installs WHERE bundle_id = ?1 LIMIT 1");
        Statement update(db,
                         "UPDATE refusal_days SET refused = refused + ?4"
                         " WHERE bundle_id IS ?1 AND day = ?2 AND reason = ?3");
        Statement insert(db,
                         "INSERT INTO refusal_days (bundle_id, day, reason, refused)"
                         " VALUES (?1, ?2, ?3, ?4)");
        Statement total(db,
                        "INSERT INTO app_totals (bundle_id, shard, installs, reports,"
                        " repeat_reports, unidentified, refused) VALUES (?1, 0, 0, 0, 0, 0, ?2)"
                        " ON CONFLICT (bundle_id, shard) DO UPDATE SET"
                        " refused = refused + excluded.refused");
        exec(db, "BEGIN IMMEDIATE", "cannot start a write");
        try {
            for (const Refusal& refusal : refusals) {
                bool isKnown = false;
                if (refusal.bundleId) {
                    known.bind(1, *refusal.bundleId);
                    isKnown = known.step();
                    known.reset();
                }
                for (Statement* statement : {&update, &insert}) {
                    isKnown ? statement->bind(1, *refusal.bundleId) : statement->bindNull(1);
                    statement->bind(2, refusal.day).bind(3, refusal.reason);
                    statement->bind(4, refusal.refused);
                    statement->step();
                    statement->reset();
                    if (sqlite3_changes(db) > 0) {
                        break;
                    }
                }
                if (isKnown) {
                    total.bind(1, *refusal.bundleId).bind(2, refusal.refused);
                    total.step();
                    total.reset();
                }
            }
            exec(db, "COMMIT", "cannot commit");
        } catch (...) {
            lastFailure_ = sqlite3_errcode(db) & 0xff;
            for (Statement* statement : {&known, &update, &insert, &total}) {
                statement->reset();
            }
            sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
            throw;
        }
    }

    std::vector<bool> commitLocked(std::span<const DeviceUpdate> updates) {
        sqlite3* db = writer_.get();
        if (!statements_) {
            statements_ = std::make_unique<CommitStatements>(db);
        }
        CommitStatements& st = *statements_;
        if (sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) != SQLITE_OK) {
            lastFailure_ = sqlite3_errcode(db) & 0xff;
            fail(db, "cannot start a commit");
        }
        try {
            std::vector<bool> created;
            created.reserve(updates.size());
            summaries::Deltas deltas;
            for (const auto& update : updates) {
                if (summaries::isUnidentified(update)) {
                    summaries::addUnidentified(deltas, update);
                    created.push_back(false);
                    continue;
                }
                const Report& r = update.latest;
                std::optional<summaries::Stored> before;
                st.stored.bind(1, r.bundleId).bind(2, r.deviceId);
                if (st.stored.step()) {
                    before = summaries::Stored{summaries::dayOf(fromMicros(st.stored.integer(0))),
                                               st.stored.text(1), st.stored.text(2)};
                }
                st.stored.reset();
                if (!before) {
                    st.insert.bind(1, r.bundleId).bind(2, r.deviceId);
                    st.insert.bind(3, toMicros(update.firstAt)).bind(4, toMicros(update.lastAt));
                    st.insert.bind(5, update.reports).bind(6, r.appName);
                    st.insert.bind(7, r.buildVersion).bind(8, r.osVersion).bind(9, r.modelNumber);
                    st.insert.step();
                    st.insert.reset();
                } else {
                    st.update.bind(1, r.bundleId).bind(2, r.deviceId);
                    st.update.bind(3, toMicros(update.lastAt)).bind(4, update.reports);
                    st.update.bind(5, r.appName).bind(6, r.buildVersion);
                    st.update.bind(7, r.osVersion).bind(8, r.modelNumber);
                    st.update.step();
                    st.update.reset();
                }
                summaries::addDevice(deltas, update, before);
                created.push_back(!before);
            }
            writeDeltas(deltas);
            exec(db, "COMMIT", "cannot commit");
            return created;
        } catch (...) {
            lastFailure_ = sqlite3_errcode(db) & 0xff;
            st.reset();
            sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
            throw;
        }
    }

    // Runs `work` in one write transaction of the writer.
    template <typename Work>
    std::int64_t writeLocked(const char* what, Work work) {
        sqlite3* db = writer_.get();
        if (!statements_) {
            statements_ = std::make_unique<CommitStatements>(db);
        }
        if (sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) != SQLITE_OK) {
            lastFailure_ = sqlite3_errcode(db) & 0xff;
            fail(db, what);
        }
        try {
            const std::int64_t done = work(db);
            exec(db, "COMMIT", what);
            return done;
        } catch (...) {
            lastFailure_ = sqlite3_errcode(db) & 0xff;
            statements_->reset();
            sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
            throw;
        }
    }

    // The apps, for lookups along the primary key or installs_by_last_seen.
    static std::vector<std::string> appIds(sqlite3* db) {
        Statement apps(db, "SELECT DISTINCT bundle_id FROM app_totals ORDER BY bundle_id");
        std::vector<std::string> out;
        while (apps.step()) {
            out.push_back(apps.text(0));
        }
        return out;
    }

    std::int64_t retireLocked(sqlite3* db, TimePoint cutoff, std::size_t limit) {
        Statement pick(db,
                       "SELECT device_id, first_seen, build_version, os_version FROM installs"
                       " WHERE bundle_id = ?1 AND last_seen < ?2 LIMIT ?3");
        Statement remove(db, "DELETE FROM installs WHERE bundle_id = ?1 AND device_id = ?2");
        Statement retire(db,
                         "INSERT INTO retired_devices (bundle_id, day, build_version, os_version,"
                         " devices) VALUES (?1, ?2, ?3, ?4, 1)"
                         " ON CONFLICT (bundle_id, day, build_version, os_version)"
                         " DO UPDATE SET devices = devices + 1");
        std::int64_t removed = 0;
        for (const std::string& bundleId : appIds(db)) {
            const auto left = static_cast<std::int64_t>(limit) - removed;
            if (left <= 0) {
                break;
            }
            struct Old {
                std::string deviceId;
                Day day;
                std::string buildVersion, osVersion;
            };
            std::vector<Old> old;
            pick.bind(1, bundleId).bind(2, toMicros(cutoff)).bind(3, left);
            while (pick.step()) {
                old.push_back({pick.text(0), summaries::dayOf(fromMicros(pick.integer(1))),
                               pick.text(2), pick.text(3)});
            }
            pick.reset();
            for (const Old& device : old) {
                remove.bind(1, bundleId).bind(2, device.deviceId);
                remove.step();
                remove.reset();
                retire.bind(1, bundleId).bind(2, device.day).bind(3, device.buildVersion);
                retire.bind(4, device.osVersion);
                retire.step();
                retire.reset();
            }
            removed += static_cast<std::int64_t>(old.size());
        }
        return removed;
    }

    std::int64_t eraseLocked(sqlite3* db, const std::string& deviceId,
                             const std::optional<std::string>& bundleId) {
        Statement pick(db,
                       "SELECT first_seen, build_version, os_version FROM installs"
                       " WHERE bundle_id = ?1 AND device_id = ?2");
        Statement remove(db, "DELETE FROM installs WHERE bundle_id = ?1 AND device_id = ?2");
        summaries::Deltas deltas;
        std::int64_t removed = 0;
        const std::vector<std::string> apps =
            bundleId ? std::vector<std::string>{*bundleId} : appIds(db);
        for (const std::string& app : apps) {
            pick.bind(1, app).bind(2, deviceId);
            if (pick.step()) {
                summaries::removeDevice(
                    deltas, app,
                    {summaries::dayOf(fromMicros(pick.integer(0))), pick.text(1), pick.text(2)});
                pick.reset();
                remove.bind(1, app).bind(2, deviceId);
                remove.step();
                remove.reset();
                ++removed;
            } else {
                pick.reset();
            }
        }
        writeDeltas(deltas);
        return removed;
    }

    // SQLite has one writer at a time: every commit adds to shard 0.
    void writeDeltas(const summaries::Deltas& deltas) {
        CommitStatements& st = *statements_;
        for (const auto& [bundleId, counts] : deltas.apps) {
            st.apps.bind(1, bundleId).bind(2, counts.installs).bind(3, counts.reports.reports);
            st.apps.bind(4, counts.reports.repeatReports).bind(5, counts.reports.unidentified);
            st.apps.step();
            st.apps.reset();
        }
        for (const auto& [key, installs] : deltas.installs) {
            st.installs.bind(1, key.first).bind(2, key.second).bind(3, installs);
            st.installs.step();
            st.installs.reset();
        }
        for (const auto& [key, counts] : deltas.reports) {
            st.reports.bind(1, key.first).bind(2, key.second).bind(3, counts.reports);
            st.reports.bind(4, counts.repeatReports).bind(5, counts.unidentified);
            st.reports.step();
            st.reports.reset();
        }
        for (const auto& [key, installs] : deltas.values) {
            const auto& [bundleId, kind, day, value] = key;
            st.values.bind(1, bundleId).bind(2, kind).bind(3, day).bind(4, value);
            st.values.bind(5, installs);
            st.values.step();
            st.values.reset();
        }
    }

    void dropWriterAfterFailure() {
        const int failure = lastFailure_;
        lastFailure_ = SQLITE_OK;
        if (writer_ && (failure == SQLITE_BUSY || failure == SQLITE_LOCKED)) {
            return;  // another process holds the lock: the connection itself is fine
        }
        dropWriter();
    }

    void dropWriter() {
        statements_.reset();
        writer_.reset();
        std::lock_guard lock(identityMutex_);
        writerFile_.reset();
    }

    std::string path_;
    std::mutex writeMutex_;
    Db writer_;
    std::unique_ptr<CommitStatements> statements_;
    int lastFailure_ = SQLITE_OK;  // primary result code of the last failed commit
    WalBounds walBounds_;

    std::atomic<bool> commitFailed_{false};  // since the last commit that succeeded
    std::atomic<bool> movedLogged_{false};
    std::mutex identityMutex_;
    std::optional<FileIdentity> writerFile_;  // the file the writer has open
    std::mutex probeMutex_;
    Db probe_;  // the health probe's read-only connection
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
