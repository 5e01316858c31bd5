// The HTTPS front end: listeners, their connections, and a graceful stop.
//
// Every connection runs as one C++20 coroutine on a strand of its own, on
// one of several io_contexts (one per I/O thread, connections dealt out in
// turn), so that a connection's steps stay on one thread and the threads do
// not contend for one scheduler. Routes that need the database await work
// done on other threads (the ingest writer, the blocking pools, the health
// probe), and log lines are written by the log's own thread, so that no I/O
// thread waits for the database or for standard error.
#pragma once

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "http/answer.h"
#include "http/limits.h"
#include "http/listener_health.h"
#include "http/off_thread.h"
#include "http/tls_holder.h"
#include "metrics/metrics.h"

namespace quillfern::service::http {

struct ListenerConfig {
    // "public" or "admin", for the log and /healthz.
    std::string name;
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
    // Open connections of this listener, handshakes included; more wait in
    // the listen queue.
    int maxConnections = limits::kDefaultMaxConnections;
};

// What the command line may change of limits.h, for every listener.
struct ConnectionLimits {
    std::chrono::seconds idleTimeout = limits::kIdleTimeout;
    std::chrono::seconds handshakeTimeout = limits::kDefaultHandshakeTimeout;
    // 0: no limit per source address.
    int maxConnectionsPerAddress = limits::kDefaultMaxConnectionsPerAddress;
    // Peers for which this says true are not held to the limit per address:
    // trusted proxies, which carry many clients' connections.
    std::function<bool(const boost::asio::ip::address&)> anyNumberFrom;
};

class Connection;

class Server : public ListenersHealth {
  public:
    // Binds every listener at once; throws std::system_error naming the
    // address when one cannot be bound. Streamed answers (CSV exports) are
    // produced on `streams`, a pool of their own, so that slow downloads
    // cannot hold up the health checks and stats on the other pool.
    // The listeners accept on the first of `contexts`. Each new connection
    // takes the TLS context `tls` holds at the time.
    Server(std::vector<boost::asio::io_context*> contexts, const TlsHolder& tls,
           BlockingPool& streams, std::vector<ListenerConfig> listeners,
           ConnectionLimits limits = {});
    ~Server() override;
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

    // Why the process should end so that its supervisor starts it again: a
    // listener's accept loop has ended, or it has been failing to take
    // connections for limits::kFailingFatal. Nothing while both work.
    std::optional<std::string> fatal() const;
    std::optional<std::string> notAccepting() const override;
    // Gives the memory of connections that have ended back to the system
    // when many have ended since the last call (after a flood). Called now
    // and then from a thread that may block.
    void giveBackMemory();

    bool stopping() const { return stopping_.load(std::memory_order_acquire); }
    BlockingPool& streams() { return streams_; }
    const ConnectionLimits& limits() const { return limits_; }
    std::shared_ptr<boost::asio::ssl::context> tls() const { return tls_.current(); }

    // A connection unregisters when it ends.
    void remove(std::uint64_t id);

  private:
    struct Listener;
    boost::asio::awaitable<void> accept(Listener& listener);
    void acceptEnded(Listener& listener, const std::exception_ptr& error);
    // Takes a place in the listener's budget and in its source address's;
    // false when the address has no place left.
    bool reserve(Listener& listener, const boost::asio::ip::address& address);
    void release(Listener& listener, const boost::asio::ip::address& address);
    bool full(const Listener& listener) const;

    const std::vector<boost::asio::io_context*> contexts_;
    std::atomic<std::size_t> nextContext_{0};
    const TlsHolder& tls_;
    BlockingPool& streams_;
    const ConnectionLimits limits_;
    std::vector<std::unique_ptr<Listener>> listeners_;
    std::atomic<bool> stopping_{false};
    std::atomic<std::uint64_t> nextId_{1};

    struct Registered {
        std::weak_ptr<Connection> connection;
        Listener* listener;
        boost::asio::ip::address address;
    };
    mutable std::mutex mutex_;
    std::condition_variable allGone_;
    std::map<std::uint64_t, Registered> connections_;
    // The most connections open at once since memory was last given back.
    std::size_t peak_ = 0;
};

// "ADDR:PORT", with brackets around an IPv6 address.
std::string formatEndpoint(const boost::asio::ip::tcp::endpoint& endpoint);

}  // namespace quillfern::service::http
