// The writers' lock of a defaults file, held so that no child of fork()
// comes out holding it.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>

namespace quillfern::platform::posix_impl {

// An exclusive flock on a lock file. Such a lock belongs to the open file
// description, which a forked child shares: a child forked while the lock is
// held would keep it held after the parent let go of it (or is gone), for as
// long as the child lives. So every lock file this process has open is
// listed, and a child of fork() closes its copies before fork() returns
// (pthread_atfork). A fork waits only while a lock file is being opened and
// listed or closed, never for the lock itself, which another process may
// hold for seconds, nor for the write under it.
class StoreLock {
  public:
    using OpenCall = int (*)(const char* path, int flags, mode_t mode);

    // Tries until `wait` has passed, pausing between attempts without the
    // guard. A lock file that cannot be opened fails at once.
    StoreLock(const std::string& path, OpenCall open, std::chrono::milliseconds wait);
    // Unlocks, closes the lock file and lets forks go on.
    ~StoreLock();
    StoreLock(const StoreLock&) = delete;
    StoreLock& operator=(const StoreLock&) = delete;

    explicit operator bool() const noexcept { return fd_ >= 0; }

  private:
    int fd_ = -1;
};

}  // namespace quillfern::platform::posix_impl
