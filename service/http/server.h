// The HTTPS front end: listeners, their connections, and a graceful stop.
//
// Every connection runs as one C++20 coroutine on a strand of its own, on
// one of several io_contexts (one per I/O thread, connections dealt out in
// turn), so that a connection's steps stay on one thread and the threads do
// not contend for one scheduler. Routes that need the database await work
// done on other threads (the ingest writer, the blocking pools), so that no
// I/O thread waits for the database (a log line is still written to standard
// error from the thread that logs it).
#pragma once

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "http/answer.h"
#include "http/limits.h"
#include "http/off_thread.h"
#include "metrics/metrics.h"

namespace quillfern::service::http {

struct ListenerConfig {
    boost::asio::ip::tcp::endpoint endpoint;
    Handler handler;
    // Added to every answer of this listener, also to errors the connection
    // itself sends (400, 413, 431), unless the answer sets that header itself.
    HeaderList commonHeaders;
    // What this listener's connections count, when anything does.
    metrics::ListenerMetrics* metrics = nullptr;
    // Peers for which this says true may start with a PROXY protocol
    // header (--proxy-protocol); empty: no peer may.
    std::function<bool(const boost::asio::ip::address&)> proxyProtocolFrom;
};

// What the command line may change of limits.h.
struct ConnectionLimits {
    std::chrono::seconds idleTimeout = limits::kIdleTimeout;
    int maxConnections = limits::kDefaultMaxConnections;
};

class Connection;

class Server {
  public:
    // Binds every listener at once; throws std::system_error naming the
    // address when one cannot be bound. Streamed answers (CSV exports) are
    // produced on `streams`, a pool of their own, so that slow downloads
    // cannot hold up the health checks and stats on the other pool.
    // The listeners accept on the first of `contexts`.
    Server(std::vector<boost::asio::io_context*> contexts, boost::asio::ssl::context& tls,
           BlockingPool& streams, std::vector<ListenerConfig> listeners,
           ConnectionLimits limits = {});
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // The address a listener is bound to (with the port the system chose for 0).
    boost::asio::ip::tcp::endpoint boundEndpoint(std::size_t listener) const;

    // Starts accepting on every listener.
    void start();
    // Stops accepting, closes idle connections and lets the others finish
    // the request they carry (their answer then says "Connection: close").
    void stop();
    // Waits until every connection has ended, at most `timeout`; then closes
    // what is left. Call after stop().
    void waitForConnections(std::chrono::steady_clock::duration timeout);

    bool stopping() const { return stopping_.load(std::memory_order_acquire); }
    BlockingPool& streams() { return streams_; }
    const ConnectionLimits& limits() const { return limits_; }
    boost::asio::ssl::context& tls() { return tls_; }

    // Connections register while they run.
    void add(std::uint64_t id, const std::shared_ptr<Connection>& connection);
    void remove(std::uint64_t id);

  private:
    struct Listener;
    boost::asio::awaitable<void> accept(Listener& listener);
    bool full() const;

    const std::vector<boost::asio::io_context*> contexts_;
    std::atomic<std::size_t> nextContext_{0};
    boost::asio::ssl::context& tls_;
    BlockingPool& streams_;
    const ConnectionLimits limits_;
    std::vector<std::unique_ptr<Listener>> listeners_;
    std::atomic<bool> stopping_{false};
    std::atomic<std::uint64_t> nextId_{1};

    mutable std::mutex mutex_;
    std::condition_variable allGone_;
    std::map<std::uint64_t, std::weak_ptr<Connection>> connections_;
};

// "ADDR:PORT", with brackets around an IPv6 address.
std::string formatEndpoint(const boost::asio::ip::tcp::endpoint& endpoint);

}  // namespace quillfern::service::http
