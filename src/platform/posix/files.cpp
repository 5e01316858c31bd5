#include "platform/posix/files.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/file.h>
#include <unistd.h>

#include <openssl/crypto.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <thread>
#include <vector>

namespace quillfern::platform::posix_impl {
namespace {

bool writeAll(int fd, std::string_view bytes, const FileSystemCalls& calls) {
    while (!bytes.empty()) {
        ssize_t written = calls.write(fd, bytes.data(), bytes.size());
        if (written < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
    return true;
}

void syncDirectory(const std::filesystem::path& dir) {
    FileDescriptor fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd) {
        (void)::fsync(fd.get());
    }
}

// Keeps what `file` holds now under `copy`, replacing what was there.
void keepCopy(const std::filesystem::path& file, const std::filesystem::path& copy) {
    ::unlink(copy.c_str());
    (void)::linkat(AT_FDCWD, file.c_str(), AT_FDCWD, copy.c_str(), 0);
}

}  // namespace

FileRead readRegularFile(const std::filesystem::path& path, std::size_t maxSize,
                         Leftovers leftovers) noexcept {
    FileRead result;
    FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    if (!fd) {
        result.error = errno;
        result.status = (result.error == ENOENT || result.error == ENOTDIR)
                            ? FileRead::Status::absent
                            : FileRead::Status::unreadable;
        return result;
    }
    if (::fstat(fd.get(), &result.info) != 0) {
        result.error = errno;
        return result;
    }
    if (!S_ISREG(result.info.st_mode) || result.info.st_size < 0) {
        return result;
    }
    if (static_cast<std::uint64_t>(result.info.st_size) > maxSize) {
        result.status = FileRead::Status::tooLarge;
        return result;
    }
    const bool wipe = leftovers == Leftovers::wipe;
    try {
        // Sized by fstat, grown when the file grew since; with a wipe, made
        // once with room for one byte past the limit.
        std::string bytes(wipe ? maxSize + 1 : static_cast<std::size_t>(result.info.st_size), '\0');
        std::size_t filled = 0;
        FileRead::Status status = FileRead::Status::ok;
        for (;;) {
            if (filled == bytes.size()) {
                if (filled > maxSize) {
                    status = FileRead::Status::tooLarge;
                    break;
                }
                if (filled == maxSize) {
                    // At the limit: the file is too large if anything follows.
                    char probe = 0;
                    const ssize_t extra = ::read(fd.get(), &probe, 1);
                    if (extra < 0) {
                        result.error = errno;
                    }
                    if (extra != 0) {
                        status =
                            extra > 0 ? FileRead::Status::tooLarge : FileRead::Status::unreadable;
                    }
                    break;
                }
                bytes.resize(std::min(maxSize, bytes.size() + 4096));
            }
            const ssize_t got = ::read(fd.get(), bytes.data() + filled, bytes.size() - filled);
            if (got < 0) {
                if (errno == EINTR) {
                    continue;
                }
                result.error = errno;
                status = FileRead::Status::unreadable;
                break;
            }
            if (got == 0) {
                break;
            }
            filled += static_cast<std::size_t>(got);
        }
        if (status != FileRead::Status::ok) {
            if (wipe) {
                OPENSSL_cleanse(bytes.data(), bytes.size());
            }
            result.status = status;
            return result;
        }
        bytes.resize(filled);  // a smaller size keeps the buffer where it is
        result.bytes = std::move(bytes);
        result.status = FileRead::Status::ok;
    } catch (...) {
        result.bytes.clear();
        result.status = FileRead::Status::unreadable;
    }
    return result;
}

bool FileDescriptor::reset() noexcept {
    bool ok = true;
    if (fd_ >= 0) {
        ok = ::close(fd_) == 0;
        fd_ = -1;
    }
    return ok;
}

bool makeDirectories(const std::filesystem::path& dir, mode_t mode, const FileSystemCalls& calls) {
    struct stat info {};
    if (::stat(dir.c_str(), &info) == 0) {
        return S_ISDIR(info.st_mode);
    }
    if (errno != ENOENT) {
        return false;
    }
    std::filesystem::path parent = dir.parent_path();
    if (!parent.empty() && parent != dir && !makeDirectories(parent, mode, calls)) {
        return false;
    }
    if (calls.mkdir(dir.c_str(), mode) == 0) {
        return true;
    }
    return errno == EEXIST && ::stat(dir.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

bool replaceFile(const std::filesystem::path& file, std::string_view bytes, mode_t mode,
                 const FileSystemCalls& calls, const std::filesystem::path* keepPreviousAs) {
    std::filesystem::path dir = file.parent_path();
    if (dir.empty()) {
        dir = ".";
    }
    std::string tempPath = (dir / ("." + file.filename().native() + ".XXXXXX")).native();
    std::vector<char> name(tempPath.begin(), tempPath.end());
    name.push_back('\0');
    FileDescriptor temp(calls.mkostemp(name.data(), O_CLOEXEC));
    if (!temp) {
        return false;
    }
    tempPath.assign(name.data());
    const bool stored = writeAll(temp.get(), bytes, calls) && ::fchmod(temp.get(), mode) == 0 &&
                        calls.fsync(temp.get()) == 0 && temp.reset();
    if (!stored) {
        temp.reset();
        ::unlink(tempPath.c_str());
        return false;
    }
    if (keepPreviousAs != nullptr) {
        keepCopy(file, *keepPreviousAs);
    }
    if (calls.rename(tempPath.c_str(), file.c_str()) != 0) {
        ::unlink(tempPath.c_str());
        return false;
    }
    syncDirectory(dir);
    return true;
}

// ---- The writers' lock ----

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
int openListed(const std::string& path, FileLock::OpenCall open) {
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

FileLock::FileLock(const std::string& path, OpenCall open, std::chrono::milliseconds wait) {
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

FileLock::~FileLock() {
    if (fd_ >= 0) {
        // Unlocked before the close, so that no other holder of the
        // description can keep it.
        (void)::flock(fd_, LOCK_UN);
        closeListed(fd_);
    }
}

}  // namespace quillfern::platform::posix_impl
