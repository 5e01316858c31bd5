// One accepted connection: TLS handshake, then requests one after another
// (keep-alive), each under the limits in limits.h.
#pragma once

// Asio 1.74's awaitable.hpp uses std::exchange without including <utility>.
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <cstdint>
#include <memory>
#include <string>

#include "http/answer.h"

namespace quillfern::service::http {

class Server;
struct ListenerConfig;

class Connection : public std::enable_shared_from_this<Connection> {
  public:
    Connection(Server& server, const ListenerConfig& listener, boost::asio::ip::tcp::socket socket,
               std::uint64_t id);

    // Serves the connection until it ends; keeps `self` alive meanwhile.
    // The server registered it before; it unregisters at the end.
    static boost::asio::awaitable<void> run(std::shared_ptr<Connection> self);

    // Posted by the server on stop: an idle connection ends now, a busy one
    // after its current answer.
    void stopIfIdle();
    // Posted by the server when the grace period is over.
    void close();

    boost::asio::any_io_executor executor() { return stream_.get_executor(); }

  private:
    using Stream = boost::beast::ssl_stream<boost::beast::tcp_stream>;

    boost::asio::awaitable<void> serve();
    // Sends `answer`; false when the connection cannot carry another request.
    // (Coroutines here take no argument that GCC 12 could destroy twice:
    // references to the caller's locals, and trivial values.)
    boost::asio::awaitable<bool> send(Answer& answer, unsigned version, bool keepAlive);
    boost::asio::awaitable<bool> sendStream(Answer& answer, unsigned version, bool keepAlive);
    // Sends a JSON error with "Connection: close", then reads and drops what
    // the client still sends (bounded) so that it receives the answer.
    boost::asio::awaitable<void> refuse(boost::beast::http::status status, const char* message,
                                        unsigned version);
    void addCommonHeaders(Answer& answer) const;
    // Reads a PROXY protocol header, when one comes, into peer_; the bytes
    // after it are left in `early` for the TLS handshake. False when the
    // connection must end.
    boost::asio::awaitable<bool> readProxyHeader(std::string& early);

    Server& server_;
    const ListenerConfig& listener_;
    Stream stream_;
    boost::beast::flat_buffer buffer_;
    std::uint64_t id_;
    Peer peer_;
    bool idle_ = false;
};

}  // namespace quillfern::service::http
