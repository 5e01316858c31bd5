// One connection's life: handshake, then read a request, answer it, and wait
// for the next, each step under its own time limit. Header and body sizes are
// checked while reading (the body's also from Content-Length before it is
// read); a refused body still gets its 413 to the client.
#include "http/connection.h"

#include <algorithm>
#include <array>
#include <boost/asio/redirect_error.hpp>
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
    static const auto& category =
        beast_http::make_error_code(beast_http::error::bad_method).category();
    return ec.category() == category && ec != beast_http::error::end_of_stream &&
           ec != beast_http::error::partial_message;
}

auto withError(error_code& ec) {
    return asio::redirect_error(asio::use_awaitable, ec);
}

constexpr const char* kBodyTooLarge = "the body is larger than 65536 bytes";

}  // namespace

Connection::Connection(Server& server, const ListenerConfig& listener, asio::ip::tcp::socket socket,
                       std::uint64_t id)
    : server_(server),
      listener_(listener),
      stream_(beast::tcp_stream(std::move(socket)), server.tls()),
      buffer_(limits::kMaxHeaderBytes + limits::kMaxBodyBytes),
      id_(id) {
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
    error_code ignored;
    beast::get_lowest_layer(self->stream_).socket().close(ignored);
    if (metrics != nullptr) {
        metrics->connectionClosed();
    }
    self->server_.remove(self->id_);
}

void Connection::stopIfIdle() {
    if (idle_) {
        beast::get_lowest_layer(stream_).cancel();
    }
}

void Connection::close() {
    error_code ignored;
    beast::get_lowest_layer(stream_).socket().close(ignored);
}

void Connection::addCommonHeaders(Answer& answer) const {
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

asio::awaitable<void> Connection::serve() {
    auto& tcp = beast::get_lowest_layer(stream_);
    error_code ec;
    // Until a request's first bytes arrive the connection is idle: a stop
    // ends it at once.
    idle_ = true;
    tcp.expires_after(limits::kHandshakeTimeout);
    std::string early;
    if (listener_.proxyProtocolFrom && listener_.proxyProtocolFrom(peer_.address) &&
        !co_await readProxyHeader(early)) {
        co_return;
    }
    co_await stream_.async_handshake(asio::ssl::stream_base::server, asio::buffer(early),
                                     withError(ec));
    if (listener_.metrics != nullptr) {
        listener_.metrics->handshake(!ec);
    }
    if (ec) {
        co_return;
    }

    for (bool first = true;; first = false) {
        if (buffer_.size() == 0) {
            if (server_.stopping()) {
                co_return;
            }
            idle_ = true;
            tcp.expires_after(first ? limits::kHeaderReadTimeout : server_.limits().idleTimeout);
            const std::size_t n =
                co_await stream_.async_read_some(buffer_.prepare(4096), withError(ec));
            if (ec) {
                co_return;
            }
            buffer_.commit(n);
        }
        idle_ = false;

        beast_http::request_parser<beast_http::string_body> parser;
        parser.header_limit(limits::kMaxHeaderBytes);
        parser.body_limit(limits::kMaxBodyBytes);
        tcp.expires_after(limits::kHeaderReadTimeout);
        co_await beast_http::async_read_header(stream_, buffer_, parser, withError(ec));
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
            tcp.expires_after(limits::kBodyReadTimeout);
            co_await beast_http::async_read(stream_, buffer_, parser, withError(ec));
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

        Request request = parser.release();
        Answer answer = co_await listener_.handler(request, peer_);
        const bool keepAlive = request.keep_alive() && !server_.stopping();
        const bool more = answer.produce ? co_await sendStream(answer, version, keepAlive)
                                         : co_await send(answer, version, keepAlive);
        if (!more || !keepAlive) {
            error_code ignored;
            tcp.socket().shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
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
    auto& tcp = beast::get_lowest_layer(stream_);
    error_code ec;
    tcp.socket().shutdown(asio::ip::tcp::socket::shutdown_send, ec);
    tcp.expires_after(limits::kDrainTimeout);
    std::array<char, 16384> scratch{};  // 16 KiB at a time
    for (std::size_t drained = 0; !ec && drained < limits::kMaxDrainBytes;) {
        drained += co_await tcp.async_read_some(asio::buffer(scratch), withError(ec));
    }
}

}  // namespace quillfern::service::http
