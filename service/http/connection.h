// One accepted connection: TLS handshake, then requests one after another
// (keep-alive), each under the limits in limits.h.
#pragma once

// Asio 1.74's awaitable.hpp uses std::exchange without including <utility>.
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <chrono>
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
    // after its current answer. A request whose bytes have arrived is read
    // and answered.
    void stopIfIdle();
    // Posted by the server when the grace period is over.
    void close();

    boost::asio::any_io_executor executor() { return stream_.get_executor(); }

  private:
    using Stream = boost::beast::ssl_stream<boost::beast::tcp_stream>;
    using Parser = boost::beast::http::request_parser<boost::beast::http::string_body>;

    boost::asio::awaitable<void> serve();
    // Waits for the first bytes of the next request, at most `limit`; false
    // when the connection ends instead (the client left, the time is over,
    // or the service stops with no request arrived).
    boost::asio::awaitable<bool> awaitRequest(std::chrono::seconds limit);
    // Feeds `parser` from the buffer and the stream until the header (or,
    // with `wholeMessage`, the whole request) is parsed, within `limit`.
    // A line that ends in a bare LF is an error (bad_line_ending), so that
    // such a request gets its 400 rather than waiting for a CRLF.
    boost::asio::awaitable<void> read(Parser& parser, bool wholeMessage, std::chrono::seconds limit,
                                      boost::beast::error_code& ec);
    // Whether request bytes have arrived that no read has taken yet.
    bool bytesWaiting();
    // Sends TLS close_notify (without waiting for the client's) and ends the
    // sending side of the socket.
    boost::asio::awaitable<void> endTls();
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
    // The context this connection started with, kept while it runs.
    std::shared_ptr<boost::asio::ssl::context> tls_;
    Stream stream_;
    boost::beast::flat_buffer buffer_;
    std::uint64_t id_;
    Peer peer_;
    // Waiting for the next request; a stop ends the wait.
    bool idle_ = false;
    boost::asio::steady_timer idleTimer_;
    bool idleOver_ = false;
};

}  // namespace quillfern::service::http
