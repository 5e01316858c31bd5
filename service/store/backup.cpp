// The copy is SQLite's online backup in one step (sqlite3_backup_step(-1)),
// which reads the whole source in one read transaction.
#include "store/backup.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>

namespace quillfern::service {

namespace {

struct CloseDatabase {
    void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};
using Database = std::unique_ptr<sqlite3, CloseDatabase>;

Database open(const std::string& path, int flags, const std::string& what) {
    sqlite3* raw = nullptr;
    const int rc = sqlite3_open_v2(path.c_str(), &raw, flags, nullptr);
    Database db(raw);
    if (rc != SQLITE_OK) {
        throw std::runtime_error("cannot open " + what + " " + path + ": " +
                                 (db ? sqlite3_errmsg(db.get()) : sqlite3_errstr(rc)));
    }
    return db;
}

void syncFolderOf(const std::string& file) {
    auto folder = std::filesystem::path(file).parent_path();
    if (folder.empty()) {
        folder = ".";
    }
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        ::fsync(fd);
        ::close(fd);
    }
}

void copy(const std::string& path, const std::string& target) {
    // The source must exist: no SQLITE_OPEN_CREATE. Read-write, so that it
    // can join a WAL database that the service has open.
    Database source = open(path, SQLITE_OPEN_READWRITE, "the database");
    sqlite3_busy_timeout(source.get(), 10000);
    Database copy = open(target, SQLITE_OPEN_READWRITE, "the backup file");
    sqlite3_backup* backup = sqlite3_backup_init(copy.get(), "main", source.get(), "main");
    if (backup == nullptr) {
        throw std::runtime_error("cannot start the backup: " +
                                 std::string(sqlite3_errmsg(copy.get())));
    }
    const int stepped = sqlite3_backup_step(backup, -1);
    const int finished = sqlite3_backup_finish(backup);
    if (stepped != SQLITE_DONE || finished != SQLITE_OK) {
        const int rc = stepped != SQLITE_DONE ? stepped : finished;
        throw std::runtime_error("the backup of " + path +
                                 " failed: " + std::string(sqlite3_errstr(rc)));
    }
    if (sqlite3_close(copy.release()) != SQLITE_OK) {
        throw std::runtime_error("cannot close the backup file " + target);
    }
}

}  // namespace

void backupSqlite(const std::string& path, const std::string& target) {
    // Made here, exclusively, so that an existing file is never overwritten
    // (also one made meanwhile by someone else).
    const int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
        const int error = errno;
        if (error == EEXIST) {
            throw std::runtime_error(target + " exists; the backup does not overwrite it");
        }
        throw std::runtime_error("cannot create " + target + ": " + std::strerror(error));
    }
    ::close(fd);
    try {
        copy(path, target);
    } catch (...) {
        std::error_code ignored;
        std::filesystem::remove(target, ignored);
        std::filesystem::remove(target + "-journal", ignored);
        std::filesystem::remove(target + "-wal", ignored);
        std::filesystem::remove(target + "-shm", ignored);
        throw;
    }
    syncFolderOf(target);
}

}  // namespace quillfern::service
