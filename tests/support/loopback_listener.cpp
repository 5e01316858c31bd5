// The loopback listener of the local test servers: one thread per accepted
// connection, each shut down and joined when the listener stops.
#include "support/loopback_listener.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <system_error>

namespace quillfern::testing {

std::thread startThread(std::function<void()> body) {
    sigset_t all;
    sigset_t previous;
    sigfillset(&all);
    // A new thread inherits its creator's signal mask, so blocking everything around the creation
    // leaves signals to the other threads. The old mask is restored on both paths.
    pthread_sigmask(SIG_SETMASK, &all, &previous);
    std::thread thread;
    try {
        thread = std::thread(std::move(body));
    } catch (...) {
        pthread_sigmask(SIG_SETMASK, &previous, nullptr);
        throw;
    }
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    return thread;
}

LoopbackListener::LoopbackListener(std::uint16_t port, OnConnection onConnection)
    : onConnection_(std::move(onConnection)) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) {
        throw std::system_error(errno, std::generic_category(), "socket");
    }
    int one = 1;
    setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        listen(fd_, 128) != 0) {
        // errno is saved first because close() may overwrite it.
        const int error = errno;
        close(fd_);
        throw std::system_error(error, std::generic_category(),
                                "cannot listen on 127.0.0.1:" + std::to_string(port));
    }
    socklen_t length = sizeof address;
    // With port 0 the kernel picks a free port, so the real number has to be read back.
    getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    if (pipe2(wake_, O_CLOEXEC) != 0) {
        const int error = errno;
        close(fd_);
        throw std::system_error(error, std::generic_category(), "pipe");
    }
    // Started last, when the sockets and the pipe that acceptLoop() uses are ready.
    acceptor_ = startThread([this] { acceptLoop(); });
}
void LoopbackListener::closeConnection(int fd) {
    std::lock_guard lock(mutex_);
    auto it = std::find(open_.begin(), open_.end(), fd);
    if (it != open_.end()) {
        open_.erase(it);
        // Removed and closed under one lock, so that stop() cannot shut down a descriptor number
        // that has since been reused.
        close(fd);
    }
}
void LoopbackListener::stop() {
    {
        std::lock_guard lock(mutex_);
        if (stopped_) {
            return;
        }
        // Set under the same lock as the loop below: a connection is either in `open_` already and
        // shut down here, or acceptLoop() sees the flag and closes it.
        stopped_ = true;
        // Unblocks every connection thread that waits in a read.
        for (int fd : open_) {
            shutdown(fd, SHUT_RDWR);
        }
    }
    const char byte = 0;
    [[maybe_unused]] auto written = write(wake_[1], &byte, 1);
    // The acceptor is joined before the workers are taken, so none can be added afterwards.
    acceptor_.join();
    std::list<Worker> workers;
    {
        std::lock_guard lock(mutex_);
        // Taken out of the shared list so that the joins run without the mutex, which the
        // connection threads need in closeConnection().
        workers.swap(workers_);
    }
    for (auto& worker : workers) {
        worker.thread.join();
    }
    close(fd_);
    close(wake_[0]);
    close(wake_[1]);
}
void LoopbackListener::acceptLoop() {
    for (;;) {
        pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            return;
        }
        // The byte from stop() is not read; a readable pipe is itself the signal, and it is
        // checked before any waiting connection.
        if (fds[1].revents != 0) {
            return;
        }
        const int client = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) {
            continue;
        }
        int one = 1;
        setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        // Held until the worker is listed, so a connection that ends at once waits in
        // closeConnection() until its entry exists.
        std::lock_guard lock(mutex_);
        if (stopped_) {
            close(client);
            return;
        }
        const int id = ++accepted_;
        open_.push_back(client);
        maxOpen_ = std::max(maxOpen_, static_cast<int>(open_.size()));
        // Threads of connections that ended are joined as new ones come.
        workers_.remove_if([](Worker& worker) {
            // `done` is set after closeConnection() has returned, so this join cannot wait for a
            // thread that needs the mutex held here.
            if (worker.done->load()) {
                worker.thread.join();
                return true;
            }
            return false;
        });
        auto done = std::make_shared<std::atomic<bool>>(false);
        workers_.push_back(Worker{startThread([this, client, id, done] {
                                      onConnection_(client, id);
                                      closeConnection(client);
                                      done->store(true);
                                  }),
                                  done});
    }
}
}  // namespace quillfern::testing
