// Preloaded into quillfern-service by the listener fault tests: makes
// accept(2) and OpenSSL's SSL_new fail as a control file says, read at each
// call, so that a test can change the fault while the service runs.
//
// QUILLFERN_SHIM_CONTROL names the file; each line is one rule:
//   accept always [PORT]   every accept fails with EMFILE (on the listener
//                          bound to PORT, or on any)
//   accept every N [PORT]  every Nth accept fails with EMFILE
//   accept errno E [PORT]  every accept fails with errno E
//   ssl_new always         every SSL_new fails
//   ssl_new every N        every Nth SSL_new fails
//   ssl_new next N         the next N calls fail (counted from the service's
//                          start), then none
// A failed accept leaves the connection in the listen queue, as EMFILE does;
// a failed SSL_new queues an OpenSSL error, as OpenSSL does.
#include <dlfcn.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

struct Rule {
    bool found = false;
    char mode[16] = {};
    long value = 0;
    int port = 0;
};

Rule ruleFor(const char* what) {
    Rule rule;
    const char* path = std::getenv("QUILLFERN_SHIM_CONTROL");
    if (path == nullptr) {
        return rule;
    }
    const int saved = errno;
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    char text[1024] = {};
    if (fd >= 0) {
        const ssize_t n = ::read(fd, text, sizeof text - 1);
        text[n > 0 ? n : 0] = '\0';
        ::close(fd);
    }
    errno = saved;
    char* rest = nullptr;
    for (char* line = strtok_r(text, "\n", &rest); line != nullptr;
         line = strtok_r(nullptr, "\n", &rest)) {
        char name[16] = {};
        Rule candidate;
        const int fields = std::sscanf(line, "%15s %15s %ld %d", name, candidate.mode,
                                       &candidate.value, &candidate.port);
        if (fields >= 2 && std::strcmp(name, what) == 0) {
            if (std::strcmp(candidate.mode, "always") == 0 && fields >= 3) {
                candidate.port = static_cast<int>(candidate.value);
            }
            candidate.found = true;
            return candidate;
        }
    }
    return rule;
}

int localPort(int fd) {
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        return -1;
    }
    if (address.ss_family == AF_INET) {
        return ntohs(reinterpret_cast<sockaddr_in*>(&address)->sin_port);
    }
    if (address.ss_family == AF_INET6) {
        return ntohs(reinterpret_cast<sockaddr_in6*>(&address)->sin6_port);
    }
    return -1;
}

std::atomic<long> acceptCalls{0};
std::atomic<long> sslNewCalls{0};

// The errno an accept on `fd` fails with, or 0.
int acceptFailure(int fd) {
    const Rule rule = ruleFor("accept");
    if (!rule.found || (rule.port != 0 && rule.port != localPort(fd))) {
        return 0;
    }
    if (std::strcmp(rule.mode, "always") == 0) {
        return EMFILE;
    }
    if (std::strcmp(rule.mode, "errno") == 0) {
        return static_cast<int>(rule.value);
    }
    if (std::strcmp(rule.mode, "every") == 0 && rule.value > 0) {
        return ++acceptCalls % rule.value == 0 ? EMFILE : 0;
    }
    return 0;
}

bool sslNewFails() {
    const Rule rule = ruleFor("ssl_new");
    const long call = ++sslNewCalls;
    if (!rule.found) {
        return false;
    }
    if (std::strcmp(rule.mode, "always") == 0) {
        return true;
    }
    if (std::strcmp(rule.mode, "every") == 0 && rule.value > 0) {
        return call % rule.value == 0;
    }
    if (std::strcmp(rule.mode, "next") == 0) {
        return call <= rule.value;
    }
    return false;
}

template <typename Function>
Function next(const char* name) {
    return reinterpret_cast<Function>(::dlsym(RTLD_NEXT, name));
}

}  // namespace

extern "C" {

int accept(int fd, sockaddr* address, socklen_t* length) {
    if (const int error = acceptFailure(fd)) {
        errno = error;
        return -1;
    }
    static const auto real = next<int (*)(int, sockaddr*, socklen_t*)>("accept");
    return real(fd, address, length);
}

int accept4(int fd, sockaddr* address, socklen_t* length, int flags) {
    if (const int error = acceptFailure(fd)) {
        errno = error;
        return -1;
    }
    static const auto real = next<int (*)(int, sockaddr*, socklen_t*, int)>("accept4");
    return real(fd, address, length, flags);
}

SSL* SSL_new(SSL_CTX* context) {
    if (sslNewFails()) {
        // As OpenSSL fails when it is out of memory: with the reason queued.
        ERR_raise(ERR_LIB_SSL, ERR_R_MALLOC_FAILURE);
        return nullptr;
    }
    static const auto real = next<SSL* (*)(SSL_CTX*)>("SSL_new");
    return real(context);
}

}  // extern "C"
