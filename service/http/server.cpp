// Listeners and the set of open connections.
#include "http/server.h"

#include <malloc.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <system_error>

#include "http/connection.h"
#include "http/limits.h"
#include "log.h"

namespace quillfern::service::http {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;

// How often a listener at its connection budget looks for room.
constexpr auto kFullPause = std::chrono::milliseconds(20);
// Memory is given back once this many connections have ended since the peak.
constexpr std::size_t kTrimAfterEnded = 256;

// Binds the listeners, accepts their connections and keeps a table of the open ones. Each listener
// has one accept loop on its own strand, which waits for room, accepts a socket on the next
// io_context, reserves a place for its address, registers the connection and spawns its coroutine.
// remove() undoes the registration and the reservation. The mutex guards the table, the peak and
// the listeners' counts, which several threads may change. stop() comes before
// waitForConnections(), which sleeps until remove() has emptied the table.
struct Server::Listener {
    ListenerConfig config;
    tcp::acceptor acceptor;
    // Runs on the acceptor's strand; declared after the acceptor because its initializer reads the
    // acceptor's executor.
    asio::steady_timer pause;
    ListenerHealth health;
    // Under the server's mutex.
    int open = 0;
    std::map<asio::ip::address, int> perAddress;

    Listener(asio::io_context& io, ListenerConfig c)
        : config(std::move(c)), acceptor(asio::make_strand(io)), pause(acceptor.get_executor()) {}
};

namespace {

// Makes a co_await store its error in `ec` instead of throwing it; `ec` must outlive the wait.
auto withError(error_code& ec) {
    return asio::redirect_error(asio::use_awaitable, ec);
}

// Accept errors that pass: out of descriptors or memory for a moment, a
// connection reset before it was taken, a firewall's refusal, and the
// network errors Linux reports from accept(2) for the pending connection.
bool transient(const error_code& ec) {
    // The values below are errno numbers only in this category; in another one the same number
    // means a different error.
    if (ec.category() != boost::system::system_category()) {
        return false;
    }
    switch (ec.value()) {
        case EMFILE:
        case ENFILE:
        case ENOBUFS:
        case ENOMEM:
        case ECONNABORTED:
        case EPERM:
        case EINTR:
        case EAGAIN:
        case EPROTO:
        case ENOPROTOOPT:
        case ENETDOWN:
        case ENETUNREACH:
        case EHOSTDOWN:
        case EHOSTUNREACH:
        case ENONET:
        case EOPNOTSUPP:
        case ETIMEDOUT:
            return true;
        default:
            return false;
    }
}

// `error` must not be null, which std::rethrow_exception does not allow; both callers test it
// first.
std::string describe(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "an exception of unknown type";
    }
}

}  // namespace

std::string formatEndpoint(const tcp::endpoint& endpoint) {
    const auto address = endpoint.address();
    const std::string host =
        address.is_v6() ? "[" + address.to_string() + "]" : address.to_string();
    return host + ":" + std::to_string(endpoint.port());
}

// Each setup step runs only while `ec` is clear, so the error thrown is that of the first step
// that failed. A throw also closes the listeners bound before it, as listeners_ is destroyed.
// `contexts` must not be empty: its first one runs the acceptors.
Server::Server(std::vector<asio::io_context*> contexts, const TlsHolder& tls, BlockingPool& streams,
               std::vector<ListenerConfig> listeners, ConnectionLimits limits)
    : contexts_(std::move(contexts)), tls_(tls), streams_(streams), limits_(std::move(limits)) {
    for (auto& config : listeners) {
        auto listener = std::make_unique<Listener>(*contexts_.front(), std::move(config));
        // Read from the listener, because `config` has just been moved from.
        const auto& endpoint = listener->config.endpoint;
        error_code ec;
        auto& acceptor = listener->acceptor;
        acceptor.open(endpoint.protocol(), ec);
        if (!ec) {
            acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
        }
        // Must come before bind. It keeps an IPv6 wildcard listener off IPv4, so that an IPv4
        // listener can have the same port.
        if (!ec && endpoint.address().is_v6()) {
            acceptor.set_option(asio::ip::v6_only(true), ec);
        }
        if (!ec) {
            acceptor.bind(endpoint, ec);
        }
        if (!ec) {
            acceptor.listen(asio::socket_base::max_listen_connections, ec);
        }
        if (ec) {
            throw std::system_error(ec, "cannot listen on " + formatEndpoint(endpoint));
        }
        listeners_.push_back(std::move(listener));
    }
}

Server::~Server() = default;

tcp::endpoint Server::boundEndpoint(std::size_t listener) const {
    return listeners_.at(listener)->acceptor.local_endpoint();
}

void Server::start() {
    for (auto& listener : listeners_) {
        // The loop and its completion handler hold plain references to the listener and the
        // server, so both must outlive the loop. The handler gets what accept() threw, or null
        // when it returned.
        asio::co_spawn(listener->acceptor.get_executor(), accept(*listener),
                       [this, l = listener.get()](const std::exception_ptr& error) {
                           acceptEnded(*l, error);
                       });
    }
}

// A loop that ends during a stop is expected and leaves no trace. Otherwise the cause goes into
// the listener's health, which fatal() asks.
void Server::acceptEnded(Listener& listener, const std::exception_ptr& error) {
    if (stopping()) {
        return;
    }
    const std::string cause = error ? describe(error) : std::string("its accept loop returned");
    logProblem("the " + listener.config.name + " listener stopped accepting: " + cause);
    listener.health.ended("its accept loop ended: " + cause);
}

// Only the listener's one accept loop raises `open`, by at most one after each check here, so the
// budget holds although reserve() does not look at it.
bool Server::full(const Listener& listener) const {
    std::lock_guard lock(mutex_);
    return listener.open >= listener.config.maxConnections;
}

bool Server::reserve(Listener& listener, const asio::ip::address& address) {
    std::lock_guard lock(mutex_);
    const int perAddress = limits_.maxConnectionsPerAddress;
    if (perAddress > 0 && !(limits_.anyNumberFrom && limits_.anyNumberFrom(address))) {
        // This may create an entry at 0, but the limit is at least 1 here, so a new entry is
        // always counted up and none stays behind at 0. With a limit of 2, an address's third
        // connection is refused.
        int& count = listener.perAddress[address];
        if (count >= perAddress) {
            return false;
        }
        ++count;
    }
    ++listener.open;
    return true;
}

void Server::release(Listener& listener, const asio::ip::address& address) {
    // Under mutex_.
    --listener.open;
    if (limits_.maxConnectionsPerAddress > 0) {
        // Absent for an address not held to the limit.
        const auto found = listener.perAddress.find(address);
        // Dropping the entry at 0 keeps only addresses with open connections, so the map does not
        // grow with every address ever seen.
        if (found != listener.perAddress.end() && --found->second <= 0) {
            listener.perAddress.erase(found);
        }
    }
}

asio::awaitable<void> Server::accept(Listener& listener) {
    error_code ec;
    // A cancelled pause does not throw: it ends early with its error in `ec`, and the loop
    // condition then notices a stop.
    const auto pause = [&listener, &ec](auto duration) {
        listener.pause.expires_after(duration);
        return listener.pause.async_wait(withError(ec));
    };
    while (!stopping()) {
        // At the budget, the next connections wait in the listen queue.
        if (full(listener)) {
            co_await pause(kFullPause);
            continue;
        }
        // With 3 contexts the turns go 0, 1, 2, 0. The socket gets a strand there, while this loop
        // stays on the acceptor's.
        asio::io_context& io = *contexts_[nextContext_.fetch_add(1) % contexts_.size()];
        tcp::socket socket(asio::make_strand(io));
        co_await listener.acceptor.async_accept(socket, withError(ec));
        // stop() raises the flag before it closes the acceptor, so an accept aborted by a stop
        // leaves here and is not taken for an error.
        if (stopping()) {
            co_return;
        }
        if (ec == asio::error::operation_aborted) {
            continue;
        }
        if (ec) {
            // The exception ends this loop for good and reaches acceptEnded() through the
            // completion handler.
            if (!transient(ec)) {
                throw std::system_error(ec, "accepting a connection failed");
            }
            // Out of descriptors and the like: try again shortly. (The log
            // writes a line of a kind once a second, with the count of the
            // ones it held back.)
            listener.health.failed();
            logEvent(LogLevel::Warning, "accept_failed",
                     {{"listener", listener.config.name}, {"error", ec.message()}});
            // When descriptors run out the connection stays in the queue, and without a pause the
            // loop would fail on it again at once and spin.
            co_await pause(limits::kAcceptRetry);
            continue;
        }
        const tcp::endpoint peer = socket.remote_endpoint(ec);
        if (ec) {
            continue;  // gone already
        }
        // Once this succeeds the place is taken, and each later way out must give it back: the
        // catch below, or remove() after registration.
        if (!reserve(listener, peer.address())) {
            // The log names no client address.
            if (listener.config.metrics != nullptr) {
                listener.config.metrics->refused("connections_per_address");
            }
            logEvent(LogLevel::Warning, "connection_refused",
                     {{"listener", listener.config.name},
                      {"reason", "connections_per_address"},
                      {"limit", std::to_string(limits_.maxConnectionsPerAddress)}});
            continue;  // the socket closes here
        }
        socket.set_option(tcp::no_delay(true), ec);
        const std::uint64_t id = nextId_.fetch_add(1);
        std::shared_ptr<Connection> connection;
        try {
            connection =
                std::make_shared<Connection>(*this, listener.config, std::move(socket), id);
        } catch (const std::exception& e) {
            {
                // The connection is not in the table yet, so remove() would not find it; its place
                // is given back directly.
                std::lock_guard lock(mutex_);
                release(listener, peer.address());
            }
            listener.health.failed();
            logEvent(LogLevel::Warning, "tls_setup_failed",
                     {{"listener", listener.config.name}, {"error", e.what()}});
        }
        // The pause stands outside the catch block because C++ allows no co_await in an exception
        // handler.
        if (!connection) {
            co_await pause(limits::kAcceptRetry);
            continue;
        }
        listener.health.tookConnection();
        {
            // Registration comes before the coroutine starts. The connection may end on another
            // thread right away, and a remove() that came first would find nothing, leaving the
            // entry and its place taken for good.
            std::lock_guard lock(mutex_);
            connections_.emplace(id, Registered{connection, &listener, peer.address()});
            peak_ = std::max(peak_, connections_.size());
        }
        // Fetched beforehand, since the call below moves from `connection` and the order in which
        // arguments are evaluated is not fixed.
        auto executor = connection->executor();
        asio::co_spawn(
            executor, Connection::run(std::move(connection)), [](const std::exception_ptr& error) {
                if (error) {
                    logProblem("a connection ended by an unexpected error: " + describe(error));
                }
            });
    }
}

// An id that is not in the table is ignored, so a second call cannot release a place twice.
void Server::remove(std::uint64_t id) {
    std::lock_guard lock(mutex_);
    const auto found = connections_.find(id);
    if (found == connections_.end()) {
        return;
    }
    // Must precede the erase, which destroys the entry that holds the listener and the address.
    release(*found->second.listener, found->second.address);
    connections_.erase(found);
    if (connections_.empty()) {
        allGone_.notify_all();
    }
}

std::optional<std::string> Server::fatal() const {
    // The walk needs no lock, as the list of listeners does not change after construction. The
    // first listener with a reason is the one reported.
    for (const auto& listener : listeners_) {
        if (auto reason = listener->health.fatal()) {
            return "the " + listener->config.name + " listener: " + *reason;
        }
    }
    return std::nullopt;
}

std::optional<std::string> Server::notAccepting() const {
    for (const auto& listener : listeners_) {
        if (!listener->health.accepting()) {
            return "the " + listener->config.name + " listener does not take connections";
        }
    }
    return std::nullopt;
}

void Server::giveBackMemory() {
    {
        std::lock_guard lock(mutex_);
        // With a peak of 1000, 800 open connections are too many to act (1000 is below 1056),
        // while 700 let the trim go ahead and become the new peak.
        if (peak_ < connections_.size() + kTrimAfterEnded) {
            return;
        }
        peak_ = connections_.size();
    }
    // Runs without the mutex, so that accepting and removing connections need not wait for it.
    malloc_trim(0);
}

void Server::stop() {
    stopping_.store(true, std::memory_order_release);
    for (auto& listener : listeners_) {
        // Posted to the strand because the loop may be using the acceptor and timer. Both are
        // ended, since the loop may be in either an accept or a pause.
        asio::post(listener->acceptor.get_executor(), [l = listener.get()] {
            error_code ignored;
            l->acceptor.close(ignored);
            l->pause.cancel();
        });
    }
    std::lock_guard lock(mutex_);
    for (auto& [id, registered] : connections_) {
        // The table holds weak pointers, so a connection already going away is skipped. asio::post
        // does not run the work inside this call, so a remove() that follows from it does not meet
        // the mutex held here.
        if (auto connection = registered.connection.lock()) {
            asio::post(connection->executor(), [connection] { connection->stopIfIdle(); });
        }
    }
}

void Server::waitForConnections(std::chrono::steady_clock::duration timeout) {
    std::unique_lock lock(mutex_);
    // The wait lets go of the mutex while it sleeps, which remove() needs to empty the table.
    if (allGone_.wait_for(lock, timeout, [this] { return connections_.empty(); })) {
        return;
    }
    logProblem("closing " + std::to_string(connections_.size()) +
               " connections that did not finish in time");
    for (auto& [id, registered] : connections_) {
        if (auto connection = registered.connection.lock()) {
            asio::post(connection->executor(), [connection] { connection->close(); });
        }
    }
    // Returns after 5 seconds even if connections are left, so the whole call may take `timeout`
    // plus 5 seconds.
    allGone_.wait_for(lock, std::chrono::seconds(5), [this] { return connections_.empty(); });
}

}  // namespace quillfern::service::http
