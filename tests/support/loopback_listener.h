// A TCP listener on 127.0.0.1 with one thread per accepted connection, shared
// by the local tracking service and the CONNECT proxy. Its threads start with
// every signal blocked.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace quillfern::testing {

// Threads of the servers start with every signal blocked: a write to a
// connection the peer closed must not raise SIGPIPE in the test process.
std::thread startThread(std::function<void()> body);

class LoopbackListener {
  public:
    // Runs on the connection's own thread; the socket is closed after it.
    using OnConnection = std::function<void(int fd, int id)>;

    // Listens at once (`port` 0: any free port); throws std::system_error
    // when it cannot.
    LoopbackListener(std::uint16_t port, OnConnection onConnection);
    ~LoopbackListener() { stop(); }

    LoopbackListener(const LoopbackListener&) = delete;
    LoopbackListener& operator=(const LoopbackListener&) = delete;

    std::uint16_t port() const { return port_; }

    int accepted() const {
        std::lock_guard lock(mutex_);
        return accepted_;
    }

    int maxOpen() const {
        std::lock_guard lock(mutex_);
        return maxOpen_;
    }

    // Closes a connection's socket; its thread calls this when it is done.
    void closeConnection(int fd);

    // Shuts every open connection down and joins every thread.
    void stop();

  private:
    struct Worker {
        std::thread thread;
        std::shared_ptr<std::atomic<bool>> done;
    };

    void acceptLoop();

    OnConnection onConnection_;
    int fd_ = -1;
    int wake_[2] = {-1, -1};
    std::uint16_t port_ = 0;
    std::thread acceptor_;
    mutable std::mutex mutex_;
    std::vector<int> open_;
    std::list<Worker> workers_;
    int accepted_ = 0;
    int maxOpen_ = 0;
    bool stopped_ = false;
};

}  // namespace quillfern::testing
