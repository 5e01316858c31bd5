// What a route hands back to the connection that carries the request: a
// whole body, or a body produced in chunks off the I/O threads.
#pragma once

// Asio 1.74's awaitable.hpp uses std::exchange without including <utility>.
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/string_body.hpp>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace quillfern::service::http {

namespace beast_http = boost::beast::http;

using Request = beast_http::request<beast_http::string_body>;
using HeaderList = std::vector<std::pair<std::string, std::string>>;

// Where a streamed body goes. write() blocks while the client is slow and
// returns false once nobody reads any more (the producer then stops).
class ChunkSink {
  public:
    virtual ~ChunkSink() = default;
    virtual bool write(std::string_view bytes) = 0;
};

struct Answer {
    beast_http::status status = beast_http::status::ok;
    std::string contentType = "application/json";
    std::string body;
    HeaderList headers;
    // When set, the body is what this writes, run on the blocking pool and
    // sent chunked. A StoreUnavailable it throws before its first bytes
    // reach the client becomes a 503; later, the connection is cut.
    std::function<void(ChunkSink&)> produce;
};

// {"error": message} with the given status.
Answer errorAnswer(beast_http::status status, std::string_view message);
// A JSON body as given.
Answer jsonAnswer(beast_http::status status, std::string body);
// 503 with Retry-After.
Answer unavailableAnswer(std::string_view message);
// 405 naming the methods the path takes.
Answer methodNotAllowed(std::string_view allow);

// The request target (path and query).
inline std::string_view targetOf(const Request& request) {
    const auto target = request.target();
    return {target.data(), target.size()};
}
// The path of a request target, without its query.
std::string_view targetPath(std::string_view target);
// The query of a request target (after '?'), empty when there is none.
std::string_view targetQuery(std::string_view target);

// Where a request came from: the TCP peer, or the client that the peer's
// PROXY protocol header named.
struct Peer {
    boost::asio::ip::address address;
};

using Handler = std::function<boost::asio::awaitable<Answer>(const Request&, const Peer&)>;

}  // namespace quillfern::service::http
