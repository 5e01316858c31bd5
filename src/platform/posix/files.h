// File primitives on POSIX system calls, shared by the bundles, the device and
// the defaults file: a bounded reader of regular files, an owned descriptor,
// directory creation, atomic replacement and the writers' lock.
#pragma once

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

namespace quillfern::platform::posix_impl {

// The result of reading a file that must be a regular file of bounded size.
struct FileRead {
    enum class Status {
        ok,          // `bytes` and `info` hold the file
        absent,      // nothing at the path (or a dangling link, or a parent that is no folder)
        unreadable,  // present but not a readable regular file
        tooLarge,    // a regular file larger than the limit (`info` holds it)
    };
    Status status = Status::unreadable;
    // The errno of the system call that failed (opening or reading); 0 when
    // none failed, also when the file is no regular file or too large.
    int error = 0;
    std::string bytes;
    struct stat info {};
};

// What readRegularFile does with the bytes it read but does not hand over.
enum class Leftovers {
    keep,  // freed as they are
    // Wiped: the buffer is made once, at the limit's size, and never moved,
    // so that no copy of a secret is left in freed memory; whatever is not
    // handed over is wiped. The caller wipes `bytes` when done with them.
    wipe,
};

// Reads the regular file at `path` (links followed) of at most `maxSize`
// bytes, without blocking on a FIFO or a device, into one buffer.
FileRead readRegularFile(const std::filesystem::path& path, std::size_t maxSize,
                         Leftovers leftovers = Leftovers::keep) noexcept;

// An open file descriptor, closed when the object goes.
class FileDescriptor {
  public:
    explicit FileDescriptor(int fd = -1) noexcept : fd_(fd) {}
    ~FileDescriptor() { reset(); }
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;

    int get() const noexcept { return fd_; }
    explicit operator bool() const noexcept { return fd_ >= 0; }
    // Closes now; false when close reports an error.
    bool reset() noexcept;

  private:
    int fd_;
};

// The system calls through which a write reaches the disk. The defaults are
// the system's own; tests pass others to make a step fail as a full, a
// read-only or a forbidden file system makes it fail.
struct FileSystemCalls {
    int (*mkdir)(const char* path, mode_t mode) = ::mkdir;
    // Opens the lock file.
    int (*open)(const char* path, int flags, mode_t mode) =
        [](const char* path, int flags, mode_t mode) { return ::open(path, flags, mode); };
    int (*mkostemp)(char* pattern, int flags) = ::mkostemp;
    ssize_t (*write)(int fd, const void* bytes, std::size_t count) = ::write;
    int (*fsync)(int fd) = ::fsync;
    int (*rename)(const char* from, const char* to) = ::rename;
};

// Makes `dir` and every missing folder above it with `mode`; true when `dir`
// is a folder at the end (made here, or by another process meanwhile).
bool makeDirectories(const std::filesystem::path& dir, mode_t mode, const FileSystemCalls& calls);

// Replaces `file` atomically with a file of `bytes` and `mode`: a temporary
// file in the same folder is written, given the mode, flushed (fsync) and
// closed, then renamed over `file`, and the folder is flushed. When
// `keepPreviousAs` is given, the bytes `file` holds now are kept under that
// name (a hard link, in place of what was there) just before the rename.
// False when a step fails; the temporary file is then removed and `file` is
// as it was.
bool replaceFile(const std::filesystem::path& file, std::string_view bytes, mode_t mode,
                 const FileSystemCalls& calls,
                 const std::filesystem::path* keepPreviousAs = nullptr);

// An exclusive flock on a lock file. Such a lock belongs to the open file
// description, which a forked child shares: a child forked while the lock is
// held would keep it held after the parent let go of it (or is gone), for as
// long as the child lives. So every lock file this process has open is
// listed, and a child of fork() closes its copies before fork() returns
// (pthread_atfork). A fork waits only while a lock file is being opened and
// listed or closed, never for the lock itself, which another process may
// hold for seconds, nor for the write under it.
class FileLock {
  public:
    using OpenCall = int (*)(const char* path, int flags, mode_t mode);

    // Tries until `wait` has passed, pausing between attempts without the
    // guard. A lock file that cannot be opened fails at once.
    FileLock(const std::string& path, OpenCall open, std::chrono::milliseconds wait);
    // Unlocks, closes the lock file and lets forks go on.
    ~FileLock();
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;

    explicit operator bool() const noexcept { return fd_ >= 0; }

  private:
    int fd_ = -1;
};

}  // namespace quillfern::platform::posix_impl
