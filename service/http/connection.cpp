// One connection's life: handshake, then read a request, answer it, and wait
// for the next, each step under its own time limit. Header and body sizes are
// checked while reading (the body's also from Content-Length before it is
// read); a refused body still gets its 413 to the client.
#include "http/connection.h"

#include <openssl/ssl.h>

#include <algorithm>
#include <array>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/chunk_encode.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/write.hpp>
#include <cstddef>
#include <exception>
#include <string_view>
#include <utility>

#include "http/chunk_pipe.h"
#include "http/limits.h"
#include "http/proxy_protocol.h"
#include "http/server.h"
#include "log.h"

namespace quillfern::service::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
using beast::error_code;

namespace {

// Errors of the HTTP grammar (a bad request), as opposed to the connection
// ending or timing out while a request was read.
bool isMalformedRequest(const error_code& ec) {
    // The parser's errors share one category, so timeouts and socket errors fall outside it. The
    // two exceptions within it mean that the client closed the connection, between requests or in
    // the middle of one.
    static const auto& category =
        beast_http::make_error_code(beast_http::error::bad_method).category();
    return ec.category() == category && ec != beast_http::error::end_of_stream &&
           ec != beast_http::error::partial_message;
}

auto withError(error_code& ec) {
    return asio::redirect_error(asio::use_awaitable, ec);
}

// The figure is written by hand, not derived from limits::kMaxBodyBytes, so the two have to change
// together.
constexpr const char* kBodyTooLarge = "the body is larger than 65536 bytes";

// A line feed not preceded by a carriage return in bytes the parser has not
// taken. The parser takes chunk data as it comes, so these are the start
// line and header fields, or a chunk's size line and its end.
bool hasBareLineFeed(std::string_view bytes) {
    for (std::size_t at = bytes.find('\n'); at != std::string_view::npos;
         at = bytes.find('\n', at + 1)) {
        if (at == 0 || bytes[at - 1] != '\r') {
            return true;
        }
    }
    return false;
}

// Why a parsed header cannot frame its request by RFC 9112 beyond what the
// parser checks itself (a conflicting Content-Length, a doubled "chunked"):
// a transfer coding other than "chunked" alone, which the parser would take
// for a request without a body and leave its body to be read as the next
// request; Transfer-Encoding in HTTP/1.0; an HTTP/1.1 request without
// exactly one Host field.
const char* framingProblem(const Request& request) {
    std::size_t codings = 0;
    std::size_t hosts = 0;
    bool chunkedOnly = false;
    for (const auto& field : request) {
        if (field.name() == beast_http::field::transfer_encoding) {
            ++codings;
            std::string_view value = field.value();
            while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) {
                value.remove_prefix(1);
            }
            while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) {
                value.remove_suffix(1);
            }
            chunkedOnly = beast::iequals(value, "chunked");
        } else if (field.name() == beast_http::field::host) {
            ++hosts;
        }
    }
    if (codings > 0 && request.version() < 11) {
        return "Transfer-Encoding is not allowed in an HTTP/1.0 request";
    }
    if (codings > 1) {
        return "Transfer-Encoding is given more than once";
    }
    if (codings == 1 && !chunkedOnly) {
        return "the only Transfer-Encoding taken is chunked";
    }
    if (request.version() >= 11 && hosts != 1) {
        return "an HTTP/1.1 request needs exactly one Host field";
    }
    return nullptr;
}

}  // namespace

Connection::Connection(Server& server, const ListenerConfig& listener, asio::ip::tcp::socket socket,
                       std::uint64_t id)
    : server_(server),
      listener_(listener),
      tls_(server.tls()),
      stream_(beast::tcp_stream(std::move(socket)), *tls_),
      buffer_(limits::kMaxHeaderBytes + limits::kMaxBodyBytes),
      id_(id),
      idleTimer_(stream_.get_executor()) {
    error_code ec;
    peer_.address = beast::get_lowest_layer(stream_).socket().remote_endpoint(ec).address();
}

asio::awaitable<void> Connection::run(std::shared_ptr<Connection> self) {
    auto* const metrics = self->listener_.metrics;
    if (metrics != nullptr) {
        metrics->connectionOpened();
    }
    try {
        co_await self->serve();
    } catch (const std::exception& e) {
        logProblem(std::string("connection ended by an unexpected error: ") + e.what());
    }
    self->idleTimer_.cancel();
    error_code ignored;
    beast::get_lowest_layer(self->stream_).socket().close(ignored);
    if (metrics != nullptr) {
        metrics->connectionClosed();
    }
    self->server_.remove(self->id_);
}

bool Connection::bytesWaiting() {
    error_code ec;
    if (beast::get_lowest_layer(stream_).socket().available(ec) > 0 && !ec) {
        return true;
    }
    SSL* ssl = stream_.native_handle();
    return SSL_pending(ssl) > 0 || BIO_ctrl_pending(SSL_get_rbio(ssl)) > 0;
}

void Connection::stopIfIdle() {
    if (idle_ && !bytesWaiting()) {
        beast::get_lowest_layer(stream_).cancel();
    }
}

void Connection::close() {
    error_code ignored;
    beast::get_lowest_layer(stream_).socket().close(ignored);
}

void Connection::addCommonHeaders(Answer& answer) const {
    // Counted before anything is added, so that only the answer's own headers are compared and
    // common headers never block each other. The answer's own value wins: dashboardAsset's
    // no-cache is kept where the common headers say no-store.
    const std::size_t own = answer.headers.size();
    for (const auto& header : listener_.commonHeaders) {
        const auto first = answer.headers.begin();
        const auto last = first + static_cast<std::ptrdiff_t>(own);
        const bool set = std::any_of(first, last, [&header](const auto& mine) {
            return beast::iequals(mine.first, header.first);
        });
        if (!set) {
            answer.headers.push_back(header);
        }
    }
}

asio::awaitable<void> Connection::endTls() {
    auto& tcp = beast::get_lowest_layer(stream_);
    if (!tcp.socket().is_open()) {
        co_return;
    }
    // Marked as if the client's close_notify had come: the shutdown then
    // ends once ours is written.
    SSL* ssl = stream_.native_handle();
    SSL_set_shutdown(ssl, SSL_get_shutdown(ssl) | SSL_RECEIVED_SHUTDOWN);
    error_code ec;
    tcp.expires_after(limits::kCloseNotifyTimeout);
    co_await stream_.async_shutdown(withError(ec));
    if (tcp.socket().is_open()) {
        tcp.socket().shutdown(asio::ip::tcp::socket::shutdown_send, ec);
    }
}

asio::awaitable<bool> Connection::awaitRequest(std::chrono::seconds limit) {
    auto& tcp = beast::get_lowest_layer(stream_);
    if (server_.stopping() && !bytesWaiting()) {
        co_return false;
    }
    idle_ = true;
    idleOver_ = false;
    tcp.expires_never();
    idleTimer_.expires_after(limit);
    idleTimer_.async_wait([self = shared_from_this()](const error_code& ec) {
        if (!ec) {
            self->idleOver_ = true;
            beast::get_lowest_layer(self->stream_).cancel();
        }
    });
    error_code ec;
    for (;;) {
        const std::size_t n =
            co_await stream_.async_read_some(buffer_.prepare(4096), withError(ec));
        buffer_.commit(n);
        // Cancelled by a stop just as a request arrived: it is served.
        if (ec == asio::error::operation_aborted && !idleOver_ && bytesWaiting()) {
            continue;
        }
        break;
    }
    idleTimer_.cancel();
    idle_ = false;
    co_return !ec || buffer_.size() > 0;
}

asio::awaitable<void> Connection::read(Parser& parser, bool wholeMessage,
                                       std::chrono::seconds limit, error_code& ec) {
    auto& tcp = beast::get_lowest_layer(stream_);
    tcp.expires_after(limit);
    const auto done = [&parser, wholeMessage] {
        return wholeMessage ? parser.is_done() : parser.is_header_done();
    };
    for (;;) {
        bool needMore = buffer_.size() == 0;
        while (!needMore && !done()) {
            const std::size_t used = parser.put(buffer_.data(), ec);
            buffer_.consume(used);
            if (ec == beast_http::error::need_more) {
                ec = {};
                needMore = true;
            } else if (ec) {
                co_return;
            } else {
                needMore = buffer_.size() == 0;
            }
        }
        if (done()) {
            co_return;
        }
        const auto* bytes = static_cast<const char*>(buffer_.data().data());
        if (hasBareLineFeed(std::string_view(bytes, buffer_.size()))) {
            ec = beast_http::error::bad_line_ending;
            co_return;
        }
        const std::size_t room = buffer_.max_size() - buffer_.size();
        if (room == 0) {
            // A chunk's size line longer than the header and body limits.
            ec = beast_http::error::buffer_overflow;
            co_return;
        }
        const std::size_t n = co_await stream_.async_read_some(
            buffer_.prepare(std::min<std::size_t>(room, 4096)), withError(ec));
        buffer_.commit(n);
        if (ec) {
            if (ec == asio::ssl::error::stream_truncated || ec == asio::error::eof) {
                ec = beast_http::error::partial_message;
            }
            co_return;
        }
    }
}

asio::awaitable<void> Connection::serve() {
    auto& tcp = beast::get_lowest_layer(stream_);
    error_code ec;
    // Until the handshake is done the connection is idle: a stop ends it at
    // once.
    idle_ = true;
    tcp.expires_after(server_.limits().handshakeTimeout);
    std::string early;
    if (listener_.proxyProtocolFrom && listener_.proxyProtocolFrom(peer_.address) &&
        !co_await readProxyHeader(early)) {
        co_return;
    }
    co_await stream_.async_handshake(asio::ssl::stream_base::server, asio::buffer(early),
                                     withError(ec));
    idle_ = false;
    if (listener_.metrics != nullptr) {
        listener_.metrics->handshake(!ec);
    }
    if (ec) {
        co_return;
    }

    for (bool first = true;; first = false) {
        if (buffer_.size() == 0 && !co_await awaitRequest(first ? limits::kHeaderReadTimeout
                                                                : server_.limits().idleTimeout)) {
            co_await endTls();
            co_return;
        }

        Parser parser;
        parser.header_limit(limits::kMaxHeaderBytes);
        parser.body_limit(limits::kMaxBodyBytes);
        parser.eager(true);
        co_await read(parser, false, limits::kHeaderReadTimeout, ec);
        if (ec == beast_http::error::body_limit) {
            co_await refuse(beast_http::status::payload_too_large, kBodyTooLarge, 11);
            co_return;
        }
        if (ec == beast_http::error::header_limit) {
            co_await refuse(beast_http::status::request_header_fields_too_large,
                            "the request header is too large", 11);
            co_return;
        }
        if (ec) {
            if (isMalformedRequest(ec)) {
                co_await refuse(beast_http::status::bad_request, "malformed request", 11);
            }
            co_return;
        }

        const unsigned version = parser.get().version();
        if (const char* problem = framingProblem(parser.get())) {
            co_await refuse(beast_http::status::bad_request, problem, version);
            co_return;
        }
        if (!parser.is_done()) {
            if (beast::iequals(parser.get()[beast_http::field::expect], "100-continue")) {
                beast_http::response<beast_http::empty_body> proceed{beast_http::status::continue_,
                                                                     version};
                tcp.expires_after(limits::kWriteTimeout);
                co_await beast_http::async_write(stream_, proceed, withError(ec));
                if (ec) {
                    co_return;
                }
            }
            co_await read(parser, true, limits::kBodyReadTimeout, ec);
            if (ec == beast_http::error::body_limit) {
                co_await refuse(beast_http::status::payload_too_large, kBodyTooLarge, version);
                co_return;
            }
            if (ec) {
                if (isMalformedRequest(ec)) {
                    co_await refuse(beast_http::status::bad_request, "malformed request", version);
                }
                co_return;
            }
        }
        tcp.expires_never();

        Request request = parser.release();
        Answer answer = co_await listener_.handler(request, peer_);
        const bool keepAlive = request.keep_alive() && !server_.stopping();
        const bool more = answer.produce ? co_await sendStream(answer, version, keepAlive)
                                         : co_await send(answer, version, keepAlive);
        if (!more) {
            co_return;
        }
        if (!keepAlive) {
            co_await endTls();
            co_return;
        }
    }
}

asio::awaitable<bool> Connection::readProxyHeader(std::string& early) {
    std::array<char, 512> chunk{};
    for (;;) {
        const ProxyHeader header = parseProxyHeader(early);
        switch (header.state) {
            case ProxyHeader::State::Incomplete:
                break;
            case ProxyHeader::State::Absent:
                co_return true;
            case ProxyHeader::State::Invalid:
                logProblem("a connection from a trusted proxy was closed: " + header.fault);
                co_return false;
            case ProxyHeader::State::Complete:
                if (header.source) {
                    peer_.address = header.source->address();
                }
                early.erase(0, header.length);
                co_return true;
        }
        error_code ec;
        const std::size_t n = co_await beast::get_lowest_layer(stream_).async_read_some(
            asio::buffer(chunk), withError(ec));
        if (ec) {
            co_return false;
        }
        early.append(chunk.data(), n);
    }
}

asio::awaitable<bool> Connection::send(Answer& answer, unsigned version, bool keepAlive) {
    addCommonHeaders(answer);
    beast_http::response<beast_http::string_body> response{answer.status, version};
    response.set(beast_http::field::content_type, answer.contentType);
    for (const auto& [name, value] : answer.headers) {
        response.insert(name, value);
    }
    response.body() = std::move(answer.body);
    response.keep_alive(keepAlive);
    response.prepare_payload();
    if (listener_.metrics != nullptr) {
        listener_.metrics->answered(static_cast<unsigned>(answer.status));
    }
    error_code ec;
    beast::get_lowest_layer(stream_).expires_after(limits::kWriteTimeout);
    co_await beast_http::async_write(stream_, response, withError(ec));
    co_return !ec;
}

asio::awaitable<bool> Connection::sendStream(Answer& answer, unsigned version, bool keepAlive) {
    auto pipe = std::make_shared<ChunkPipe>();
    struct Abandon {
        std::shared_ptr<ChunkPipe> pipe;
        ~Abandon() { pipe->abandon(); }
    } abandonOnExit{pipe};
    server_.streams().post([pipe, produce = std::move(answer.produce)] {
        PipeSink sink(*pipe);
        bool failed = false;
        try {
            produce(sink);
            failed = !sink.flush();
        } catch (const std::exception& e) {
            logProblem(std::string("a streamed answer failed: ") + e.what());
            failed = true;
        }
        pipe->finish(failed);
    });

    PipeItem item = co_await pipe->next();
    if (item.kind == PipeItem::Kind::Failed) {
        Answer unavailable = unavailableAnswer("the store cannot answer now");
        co_return co_await send(unavailable, version, keepAlive);
    }

    addCommonHeaders(answer);
    beast_http::response<beast_http::empty_body> response{answer.status, version};
    response.set(beast_http::field::content_type, answer.contentType);
    for (const auto& [name, value] : answer.headers) {
        response.insert(name, value);
    }
    response.keep_alive(keepAlive);
    response.chunked(true);
    if (listener_.metrics != nullptr) {
        listener_.metrics->answered(static_cast<unsigned>(answer.status));
    }
    beast_http::response_serializer<beast_http::empty_body> serializer{response};
    auto& tcp = beast::get_lowest_layer(stream_);
    error_code ec;
    tcp.expires_after(limits::kWriteTimeout);
    co_await beast_http::async_write_header(stream_, serializer, withError(ec));
    while (!ec && item.kind == PipeItem::Kind::Chunk) {
        tcp.expires_after(limits::kWriteTimeout);
        const auto chunk = beast_http::make_chunk(asio::buffer(item.bytes));
        co_await asio::async_write(stream_, chunk, withError(ec));
        if (!ec) {
            item = co_await pipe->next();
        }
    }
    if (ec || item.kind != PipeItem::Kind::End) {
        // The client has only part of the body; without the last chunk it
        // cannot take it for the whole.
        co_return false;
    }
    tcp.expires_after(limits::kWriteTimeout);
    const auto last = beast_http::make_chunk_last();
    co_await asio::async_write(stream_, last, withError(ec));
    co_return !ec;
}

asio::awaitable<void> Connection::refuse(beast_http::status status, const char* message,
                                         unsigned version) {
    if (listener_.metrics != nullptr) {
        listener_.metrics->refused(
            status == beast_http::status::payload_too_large ? "body_too_large"
            : status == beast_http::status::bad_request     ? "malformed_request"
                                                            : "header_too_large");
    }
    Answer answer = errorAnswer(status, message);
    if (!co_await send(answer, version, false)) {
        co_return;
    }
    co_await endTls();
    auto& tcp = beast::get_lowest_layer(stream_);
    error_code ec;
    tcp.expires_after(limits::kDrainTimeout);
    std::array<char, 16384> scratch{};  // 16 KiB at a time
    for (std::size_t drained = 0; !ec && drained < limits::kMaxDrainBytes;) {
        drained += co_await tcp.async_read_some(asio::buffer(scratch), withError(ec));
    }
}

}  // namespace quillfern::service::http
