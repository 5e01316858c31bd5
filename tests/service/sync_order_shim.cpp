// Preloaded into quillfern-service (LD_PRELOAD) by the durability test: it
// watches, in the order they happen, the plaintext of each TLS connection
// (SSL_read, SSL_write), the writes to the database's files (its -wal file
// and the database file itself) and their fsync/fdatasync. When the service
// starts the answer to a report, the shim writes one line to the file named
// by QUILLFERN_SYNC_ORDER_LOG:
//   durable ID   the report's DeviceId was written to a database file and a
//                sync of that file began after that write and succeeded,
//                before this answer began
//   early ID     the answer is a 200 that began before that
//   refused ID   the answer is not a 200 (nothing was promised)
// The line is written before the answer's first byte is handed to TLS, so a
// client that read a 200 finds its line even after a kill -9.
//
// A DeviceId is found in a written page by its bytes, as sent and upper
// case; the test's ids have one length, so that no id is part of another.
#include <dlfcn.h>
#include <fcntl.h>
#include <openssl/ssl.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

namespace {

template <typename F>
F real(const char* name) {
    return reinterpret_cast<F>(::dlsym(RTLD_NEXT, name));
}

struct Device {
    std::string asSent;
    std::string upper;
    std::uint64_t written = 0;  // the step of its first write to a database file
    std::string writtenTo;      // that file
};

struct State {
    std::mutex mutex;
    std::uint64_t step = 0;
    int logFd = -1;
    std::map<const SSL*, std::string> plaintext;  // request bytes since the last answer
    std::map<const SSL*, std::string> pending;    // the DeviceId each connection waits for
    std::map<std::string, Device> devices;        // by DeviceId as sent
    std::map<std::string, std::uint64_t> synced;  // file -> step of its last sync
};

State& state() {
    static State* s = [] {
        auto* created = new State;
        if (const char* path = std::getenv("QUILLFERN_SYNC_ORDER_LOG")) {
            created->logFd = ::open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        }
        return created;
    }();
    return *s;
}

void logLine(State& s, const std::string& line) {
    if (s.logFd >= 0) {
        [[maybe_unused]] const long n = ::syscall(SYS_write, s.logFd, line.data(), line.size());
    }
}

// The file an fd names, when it is one of the database's: a path that ends in
// ".db" or ".db-wal".
std::string databaseFile(int fd) {
    char link[64];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    char target[PATH_MAX];
    const ssize_t n = ::readlink(link, target, sizeof target - 1);
    if (n <= 0) {
        return {};
    }
    const std::string path(target, static_cast<std::size_t>(n));
    if (path.ends_with(".db") || path.ends_with(".db-wal")) {
        return path;
    }
    return {};
}

void noteWrite(int fd, const void* data, std::size_t size) {
    if (size == 0) {
        return;
    }
    const std::string file = databaseFile(fd);
    if (file.empty()) {
        return;
    }
    State& s = state();
    const std::lock_guard lock(s.mutex);
    ++s.step;
    const std::string_view bytes(static_cast<const char*>(data), size);
    for (auto& [id, device] : s.devices) {
        if (device.written == 0 && (bytes.find(device.asSent) != std::string_view::npos ||
                                    bytes.find(device.upper) != std::string_view::npos)) {
            device.written = s.step;
            device.writtenTo = file;
        }
    }
}

// The step at which a sync of a database file begins: what was written before
// it is on the disk once it succeeds.
std::uint64_t syncBegins(int fd, std::string& file) {
    file = databaseFile(fd);
    if (file.empty()) {
        return 0;
    }
    State& s = state();
    const std::lock_guard lock(s.mutex);
    return ++s.step;
}

void syncSucceeded(const std::string& file, std::uint64_t began) {
    State& s = state();
    const std::lock_guard lock(s.mutex);
    std::uint64_t& last = s.synced[file];
    last = std::max(last, began);
}

// fsync and fdatasync alike: `next` on `fd`, the sync recorded when it succeeds.
int recordedSync(int (*next)(int), int fd) {
    std::string file;
    const std::uint64_t began = syncBegins(fd, file);
    const int result = next(fd);
    if (result == 0 && began != 0) {
        syncSucceeded(file, began);
    }
    return result;
}

// The value of "DeviceId" in a request's JSON body, once the body is there.
bool takeDeviceId(std::string& text, std::string& id) {
    const std::string key = "\"DeviceId\"";
    const auto at = text.find(key);
    if (at == std::string::npos) {
        return false;
    }
    auto open = text.find('"', text.find(':', at + key.size()));
    if (open == std::string::npos) {
        return false;
    }
    const auto close = text.find('"', open + 1);
    if (close == std::string::npos) {
        return false;
    }
    id = text.substr(open + 1, close - open - 1);
    text.clear();
    return true;
}

}  // namespace

extern "C" {

int SSL_read(SSL* ssl, void* buffer, int size) {
    static const auto next = real<int (*)(SSL*, void*, int)>("SSL_read");
    const int n = next(ssl, buffer, size);
    if (n > 0) {
        State& s = state();
        const std::lock_guard lock(s.mutex);
        std::string& text = s.plaintext[ssl];
        text.append(static_cast<const char*>(buffer), static_cast<std::size_t>(n));
        std::string id;
        if (takeDeviceId(text, id) && !id.empty()) {
            s.pending[ssl] = id;
            Device& device = s.devices[id];
            device.asSent = id;
            device.upper = id;
            std::transform(device.upper.begin(), device.upper.end(), device.upper.begin(),
                           [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
        }
    }
    return n;
}

int SSL_write(SSL* ssl, const void* buffer, int size) {
    static const auto next = real<int (*)(SSL*, const void*, int)>("SSL_write");
    {
        State& s = state();
        const std::lock_guard lock(s.mutex);
        if (const auto it = s.pending.find(ssl); it != s.pending.end() && size > 0) {
            const std::string id = it->second;
            s.pending.erase(it);
            const Device& device = s.devices[id];
            const std::string_view start(static_cast<const char*>(buffer),
                                         static_cast<std::size_t>(size));
            if (!start.starts_with("HTTP/1.1 200") && !start.starts_with("HTTP/1.0 200")) {
                logLine(s, "refused " + id + "\n");
            } else if (device.written != 0 && s.synced[device.writtenTo] > device.written) {
                logLine(s, "durable " + id + "\n");
            } else {
                logLine(s, "early " + id +
                               (device.written == 0 ? " (never written)\n"
                                                    : " (written, not synced)\n"));
            }
            s.devices.erase(id);
        }
    }
    return next(ssl, buffer, size);
}

ssize_t write(int fd, const void* data, size_t size) {
    static const auto next = real<ssize_t (*)(int, const void*, size_t)>("write");
    noteWrite(fd, data, size);
    return next(fd, data, size);
}

ssize_t pwrite(int fd, const void* data, size_t size, off_t offset) {
    static const auto next = real<ssize_t (*)(int, const void*, size_t, off_t)>("pwrite");
    noteWrite(fd, data, size);
    return next(fd, data, size, offset);
}

ssize_t pwrite64(int fd, const void* data, size_t size, off64_t offset) {
    static const auto next = real<ssize_t (*)(int, const void*, size_t, off64_t)>("pwrite64");
    noteWrite(fd, data, size);
    return next(fd, data, size, offset);
}

int fsync(int fd) {
    static const auto next = real<int (*)(int)>("fsync");
    return recordedSync(next, fd);
}

int fdatasync(int fd) {
    static const auto next = real<int (*)(int)>("fdatasync");
    return recordedSync(next, fd);
}

}  // extern "C"
