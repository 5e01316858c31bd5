// Listeners and the set of open connections.
#include "http/server.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <system_error>

#include "http/connection.h"
#include "http/limits.h"
#include "log.h"

namespace quillfern::service::http {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;

// How often a listener at the connection limit looks for room.
constexpr auto kFullPause = std::chrono::milliseconds(20);

// Accepts TCP connections on one strand per listener, deals them out in turn over the io_contexts
// and keeps a map of the open ones. start() spawns one accept() loop per listener; a loop
// registers each connection before spawning its coroutine, and full() compares the size of the map
// with the limit. stop() sets a flag that the loops test, and waitForConnections(), called after
// it, blocks until the map is empty or time runs out. mutex_ guards the map, which several threads
// touch.
struct Server::Listener {
    ListenerConfig config;
    tcp::acceptor acceptor;
    asio::steady_timer pause;

    // acceptor is declared before pause, so its executor exists when pause takes it. Sharing the
    // strand lets handlers posted there touch both without racing accept().
    Listener(asio::io_context& io, ListenerConfig c)
        : config(std::move(c)), acceptor(asio::make_strand(io)), pause(acceptor.get_executor()) {}
};

std::string formatEndpoint(const tcp::endpoint& endpoint) {
    const auto address = endpoint.address();
    const std::string host =
        address.is_v6() ? "[" + address.to_string() + "]" : address.to_string();
    return host + ":" + std::to_string(endpoint.port());
}

Server::Server(std::vector<asio::io_context*> contexts, asio::ssl::context& tls,
               BlockingPool& streams, std::vector<ListenerConfig> listeners,
               ConnectionLimits limits)
    : contexts_(std::move(contexts)), tls_(tls), streams_(streams), limits_(limits) {
    for (auto& config : listeners) {
        auto listener = std::make_unique<Listener>(*contexts_.front(), std::move(config));
        const auto& endpoint = listener->config.endpoint;
        // Each step below runs only while ec is clear, so the first failure reaches the throw
        // unchanged.
        error_code ec;
        auto& acceptor = listener->acceptor;
        acceptor.open(endpoint.protocol(), ec);
        if (!ec) {
            acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
        }
        if (!ec && endpoint.address().is_v6()) {
            // Otherwise a socket bound to the IPv6 wildcard may claim IPv4 as well and clash with
            // an IPv4 listener on the same port.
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
        // The coroutine keeps a reference to the Listener. It stays valid because listeners_ owns
        // each one through a pointer, but the Server must outlive the loops.
        asio::co_spawn(listener->acceptor.get_executor(), accept(*listener), asio::detached);
    }
}

// Takes mutex_, so a caller must not hold it already. A connection counts until remove() erases
// its entry, even if its object is gone by then.
bool Server::full() const {
    std::lock_guard lock(mutex_);
    return connections_.size() >= static_cast<std::size_t>(limits_.maxConnections);
}

asio::awaitable<void> Server::accept(Listener& listener) {
    error_code ec;
    while (!stopping()) {
        // At the limit, the next connections wait in the listen queue.
        if (full()) {
            listener.pause.expires_after(kFullPause);
            co_await listener.pause.async_wait(asio::redirect_error(asio::use_awaitable, ec));
            continue;
        }
        // With two contexts, counts 0, 1, 2, 3 pick contexts 0, 1, 0, 1. The counter is atomic
        // because the listeners' loops share it; an attempt that is cancelled uses up a number
        // too.
        asio::io_context& io = *contexts_[nextContext_.fetch_add(1) % contexts_.size()];
        tcp::socket socket(asio::make_strand(io));
        co_await listener.acceptor.async_accept(socket,
                                                asio::redirect_error(asio::use_awaitable, ec));
        if (ec == asio::error::operation_aborted && !stopping()) {
            continue;  // another listener took the last place
        }
        if (ec) {
            // stop() closes the acceptor, which ends a pending accept with this error.
            if (ec == asio::error::operation_aborted || stopping()) {
                co_return;
            }
            // Out of descriptors and the like: say so, and try again shortly.
            logProblem("accepting a connection failed: " + ec.message());
            listener.pause.expires_after(std::chrono::milliseconds(100));
            co_await listener.pause.async_wait(asio::redirect_error(asio::use_awaitable, ec));
            continue;
        }
        // Accepted just as another listener took the last place: it waits
        // for room like those still in the listen queue.
        while (full() && !stopping()) {
            listener.pause.expires_after(kFullPause);
            co_await listener.pause.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        }
        // The wait above also ends on a stop; the accepted socket is then closed by its
        // destructor.
        if (stopping()) {
            co_return;
        }
        socket.set_option(tcp::no_delay(true), ec);
        const std::uint64_t id = nextId_.fetch_add(1);
        auto connection =
            std::make_shared<Connection>(*this, listener.config, std::move(socket), id);
        // Registered before its coroutine starts, so the full() test below already counts it.
        add(id, connection);
        if (full()) {
            // The limit counts both listeners: the others stop accepting too.
            for (auto& other : listeners_) {
                if (other.get() != &listener) {
                    // Posted because an acceptor may only be touched from its own strand. The
                    // cancelled accept ends with operation_aborted, and that loop goes back to its
                    // full() test.
                    asio::post(other->acceptor.get_executor(), [l = other.get()] {
                        error_code ignored;
                        l->acceptor.cancel(ignored);
                    });
                }
            }
        }
        // Fetched in a statement of its own: the order in which arguments are evaluated is
        // unspecified, so inside the call below the pointer might already have been moved from.
        auto executor = connection->executor();
        asio::co_spawn(executor, Connection::run(std::move(connection)), asio::detached);
    }
}

void Server::add(std::uint64_t id, const std::shared_ptr<Connection>& connection) {
    std::lock_guard lock(mutex_);
    // Stored as a weak pointer, so the map does not keep a connection alive.
    connections_.emplace(id, connection);
}

void Server::remove(std::uint64_t id) {
    std::lock_guard lock(mutex_);
    connections_.erase(id);
    if (connections_.empty()) {
        // Notified under the mutex, so the waiter cannot return, and its caller destroy the
        // Server, before this call is done.
        allGone_.notify_all();
    }
}

void Server::stop() {
    // Set before the acceptors are closed: a loop woken by the abort must see the flag, or it
    // would take the abort for a full house and try again.
    stopping_.store(true, std::memory_order_release);
    for (auto& listener : listeners_) {
        asio::post(listener->acceptor.get_executor(), [l = listener.get()] {
            error_code ignored;
            l->acceptor.close(ignored);
            l->pause.cancel();
        });
    }
    std::lock_guard lock(mutex_);
    for (auto& [id, weak] : connections_) {
        if (auto connection = weak.lock()) {
            // The handler's shared pointer keeps the connection alive until it has run on the
            // connection's own strand.
            asio::post(connection->executor(), [connection] { connection->stopIfIdle(); });
        }
    }
}

// Blocks the calling thread, so it must not be called on an I/O thread that the connections need
// in order to end.
void Server::waitForConnections(std::chrono::steady_clock::duration timeout) {
    std::unique_lock lock(mutex_);
    if (allGone_.wait_for(lock, timeout, [this] { return connections_.empty(); })) {
        return;
    }
    logProblem("closing " + std::to_string(connections_.size()) +
               " connections that did not finish in time");
    for (auto& [id, weak] : connections_) {
        if (auto connection = weak.lock()) {
            asio::post(connection->executor(), [connection] { connection->close(); });
        }
    }
    // Waiting releases the mutex, which remove() needs. After five more seconds this returns even
    // if connections remain.
    allGone_.wait_for(lock, std::chrono::seconds(5), [this] { return connections_.empty(); });
}

}  // namespace quillfern::service::http
