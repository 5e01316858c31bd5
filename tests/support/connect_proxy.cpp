// The CONNECT proxy of tracking_service.h: a plain HTTP proxy on loopback
// that tunnels every CONNECT to one local port and records what it named.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "support/loopback_listener.h"
#include "support/tracking_service.h"

namespace quillfern::testing {

// The listener runs serve() on one thread per connection, so `targets` is touched only under
// `mutex`; `targetPort` needs no lock because it is set before the listener exists.
struct ConnectProxy::State {
    std::uint16_t targetPort = 0;
    mutable std::mutex mutex;
    std::vector<std::string> targets;
    std::unique_ptr<LoopbackListener> listener;

    void serve(int fd);
};

namespace {

bool sendAll(int fd, std::string_view data) {
    while (!data.empty()) {
        // One send may take only part of the data, hence the loop. MSG_NOSIGNAL makes a closed
        // peer an error return instead of a SIGPIPE, which would by default end the process.
        const ssize_t n = send(fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (n <= 0) {
            return false;
        }
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// Copies bytes both ways until one side closes.
void relay(int a, int b) {
    char buffer[16 * 1024];
    for (;;) {
        pollfd fds[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            return;
        }
        for (int i = 0; i < 2; ++i) {
            // Hang-ups and errors also set revents, so they reach recv below, which reports them
            // and ends the relay.
            if (fds[i].revents == 0) {
                continue;
            }
            const ssize_t n = recv(fds[i].fd, buffer, sizeof buffer, 0);
            if (n <= 0 ||
                !sendAll(fds[1 - i].fd, std::string_view(buffer, static_cast<std::size_t>(n)))) {
                return;
            }
        }
    }
}

}  // namespace

void ConnectProxy::State::serve(int fd) {
    std::string head;
    char buffer[4096];
    std::size_t end;
    while ((end = head.find("\r\n\r\n")) == std::string::npos) {
        const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
        // The size is tested before the append, so a head may pass 64 KiB by up to one buffer
        // before the connection is dropped without an answer.
        if (n <= 0 || head.size() > std::size_t{64} * 1024) {
            return;
        }
        head.append(buffer, static_cast<std::size_t>(n));
    }
    // Bytes read past the blank line already belong to the tunnel; they are kept here and sent
    // upstream before relaying starts.
    std::string rest = head.substr(end + 4);
    std::string requestLine = head.substr(0, head.find("\r\n"));
    auto firstSpace = requestLine.find(' ');
    auto secondSpace = requestLine.find(' ', firstSpace + 1);
    if (firstSpace == std::string::npos || secondSpace == std::string::npos ||
        requestLine.substr(0, firstSpace) != "CONNECT") {
        sendAll(
            fd,
            "HTTP/1.1 405 Method Not Allowed\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
        return;
    }
    {
        std::lock_guard lock(mutex);
        // For "CONNECT localhost:443 HTTP/1.1" the spaces are at 7 and 21, so 13 characters from 8
        // are kept: "localhost:443".
        targets.push_back(requestLine.substr(firstSpace + 1, secondSpace - firstSpace - 1));
    }
    const int upstream = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(targetPort);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (upstream < 0 ||
        connect(upstream, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        sendAll(fd, "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
        if (upstream >= 0) {
            close(upstream);
        }
        return;
    }
    if (sendAll(fd, "HTTP/1.1 200 Connection established\r\n\r\n") &&
        (rest.empty() || sendAll(upstream, rest))) {
        relay(fd, upstream);
    }
    // Only the upstream socket is closed here; the listener closes `fd` once this callback
    // returns.
    close(upstream);
}

ConnectProxy::ConnectProxy(std::uint16_t targetPort) : state_(std::make_shared<State>()) {
    state_->targetPort = targetPort;
    // The callback takes a bare pointer, since a shared_ptr held by the listener inside State
    // would keep State alive in a cycle.
    State* state = state_.get();
    state_->listener =
        std::make_unique<LoopbackListener>(0, [state](int fd, int) { state->serve(fd); });
}

ConnectProxy::~ConnectProxy() {
    // Joins the connection threads, so that no serve() still uses State when it is released.
    state_->listener->stop();
}

std::uint16_t ConnectProxy::port() const {
    return state_->listener->port();
}

std::string ConnectProxy::url() const {
    return "http://127.0.0.1:" + std::to_string(port());
}

std::vector<std::string> ConnectProxy::connectTargets() const {
    std::lock_guard lock(state_->mutex);
    return state_->targets;
}

}  // namespace quillfern::testing
