#include "platform/posix/store_lock.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <thread>
#include <vector>

namespace quillfern::platform::posix_impl {
namespace {

// Guards the list of lock files this process has open. A plain pthread
// mutex: the child's fork handler unlocks it on the child's one thread, which
// glibc allows for a default mutex.
pthread_mutex_t forkGuard = PTHREAD_MUTEX_INITIALIZER;

// Never destroyed: a writer may still be at work while the process exits.
std::vector<int>& openLockFiles() {
    static auto* files = new std::vector<int>();
    return *files;
}

void lockGuard() {
    pthread_mutex_lock(&forkGuard);
}

void unlockGuard() {
    pthread_mutex_unlock(&forkGuard);
}

// In a new child: its copies of the lock files are closed before fork()
// returns, so that it shares no locked file description with its parent.
// close() is safe to call here.
void closeInChild() {
    for (int fd : openLockFiles()) {
        ::close(fd);
    }
    openLockFiles().clear();
    unlockGuard();
}

void registerForkHandlers() {
    // Once per process; glibc drops the handlers if the library is unloaded.
    static const int registered = pthread_atfork(lockGuard, unlockGuard, closeInChild);
    (void)registered;
}

// Opens the lock file and lists it, both under the guard; -1 on failure.
int openListed(const std::string& path, StoreLock::OpenCall open) {
    lockGuard();
    int fd = -1;
    try {
        openLockFiles().reserve(openLockFiles().size() + 1);
        fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY, 0600);
        if (fd >= 0) {
            openLockFiles().push_back(fd);
        }
    } catch (...) {
        // No room to list it: not opened.
    }
    unlockGuard();
    return fd;
}

void closeListed(int fd) {
    lockGuard();
    auto& files = openLockFiles();
    files.erase(std::remove(files.begin(), files.end(), fd), files.end());
    ::close(fd);
    unlockGuard();
}

}  // namespace

StoreLock::StoreLock(const std::string& path, OpenCall open, std::chrono::milliseconds wait) {
    registerForkHandlers();
    const auto deadline = std::chrono::steady_clock::now() + wait;
    auto pause = std::chrono::microseconds(200);
    for (;;) {
        const int fd = openListed(path, open);
        if (fd < 0) {
            return;
        }
        int locked = -1;
        do {
            locked = ::flock(fd, LOCK_EX | LOCK_NB);
        } while (locked != 0 && errno == EINTR);
        if (locked == 0) {
            fd_ = fd;
            return;
        }
        const bool busy = errno == EWOULDBLOCK;
        closeListed(fd);
        if (!busy || std::chrono::steady_clock::now() >= deadline) {
            return;
        }
        std::this_thread::sleep_for(pause);
        pause = std::min(pause * 2, std::chrono::microseconds(10'000));
    }
}

StoreLock::~StoreLock() {
    if (fd_ >= 0) {
        // Unlocked before the close, so that no other holder of the
        // description can keep it.
        (void)::flock(fd_, LOCK_UN);
        closeListed(fd_);
    }
}

}  // namespace quillfern::platform::posix_impl
