// The C interface's completion that writes the outcome to a file descriptor,
// for bindings that must not run code of their own on the library's thread.
#include <errno.h>
#include <limits.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <cstdint>
#include <mutex>
#include <nlohmann/json.hpp>
#include <shared_mutex>
#include <string>

#include <quillfern/quillfern.h>

namespace {

int descriptorOf(void* context) {
    const auto value = reinterpret_cast<std::intptr_t>(context);
    return value < 0 || value > INT_MAX ? -1 : static_cast<int>(value);
}

std::string recordOf(const char* result, quillfern_error* error) {
    nlohmann::ordered_json record = nlohmann::ordered_json::object();
    record["result"] = result != nullptr ? nlohmann::ordered_json(result) : nullptr;
    if (error == nullptr) {
        record["error"] = nullptr;
    } else {
        const char* description = quillfern_error_localized_description(error);
        nlohmann::ordered_json fields = nlohmann::ordered_json::object();
        fields["domain"] = quillfern_error_domain(error);
        fields["code"] = quillfern_error_code(error);
        fields["description"] =
            description != nullptr ? nlohmann::ordered_json(description) : nullptr;
        record["error"] = std::move(fields);
    }
    return record.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

// Waits until `fd` takes more bytes; false when it never will.
bool awaitWritable(int fd) {
    pollfd entry{fd, POLLOUT, 0};
    for (;;) {
        int ready = ::poll(&entry, 1, -1);
        if (ready > 0) {
            return (entry.revents & (POLLERR | POLLNVAL)) == 0;
        }
        if (ready < 0 && errno != EINTR) {
            return false;
        }
    }
}

// Writes every byte unless the descriptor fails; true when the reading end
// was found closed (EPIPE).
bool writeAll(int fd, const std::string& bytes) {
    std::size_t written = 0;
    while (written < bytes.size()) {
        ssize_t count = ::write(fd, bytes.data() + written, bytes.size() - written);
        if (count > 0) {
            written += static_cast<std::size_t>(count);
        } else if (count < 0 && errno == EINTR) {
            continue;
        } else if (count < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (!awaitWritable(fd)) {
                return false;
            }
        } else {
            return count < 0 && errno == EPIPE;
        }
    }
    return false;
}

// Writes with SIGPIPE held back on this thread, and takes back a SIGPIPE the
// write raised, so that a closed reading end cannot end the process.
void writeWithoutSigpipe(int fd, const std::string& bytes) {
    sigset_t pipeSignal;
    sigemptyset(&pipeSignal);
    sigaddset(&pipeSignal, SIGPIPE);
    sigset_t previous;
    if (pthread_sigmask(SIG_BLOCK, &pipeSignal, &previous) != 0) {
        return;
    }
    sigset_t pending;
    sigemptyset(&pending);
    const bool wasPending = sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1;
    if (writeAll(fd, bytes) && !wasPending) {
        const timespec now{0, 0};
        while (sigtimedwait(&pipeSignal, nullptr, &now) < 0 && errno == EINTR) {
        }
    }
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
}

// Short records are written whole by one write() and may go side by side;
// a long one takes several and has the descriptors to itself meanwhile.
std::shared_mutex& recordMutex() {
    static auto* mutex = new std::shared_mutex;  // never destroyed: completions may run at exit
    return *mutex;
}

}  // namespace

extern "C" {

void quillfern_fd_completion(void* context, const char* result, quillfern_error* error) {
    const int fd = descriptorOf(context);
    if (fd < 0) {
        return;
    }
    try {
        const int savedErrno = errno;
        std::string record = recordOf(result, error);
        if (record.size() <= PIPE_BUF) {
            std::shared_lock lock(recordMutex());
            writeWithoutSigpipe(fd, record);
        } else {
            std::unique_lock lock(recordMutex());
            writeWithoutSigpipe(fd, record);
        }
        errno = savedErrno;
    } catch (...) {
        // Out of memory for the record: nothing is written.
    }
}

void quillfern_fd_close(void* context) {
    const int fd = descriptorOf(context);
    if (fd >= 0) {
        // Not retried on EINTR: on Linux the descriptor is closed even then.
        ::close(fd);
    }
}

}  // extern "C"
