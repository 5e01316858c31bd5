// A real HTTPS server on loopback standing in for the download-tracking
// service, and a plain HTTP CONNECT proxy. Both run in the test process on
// threads of their own. The service's certificate comes from a test CA made at
// run time; a session trusts it through caFile().
//
//     TrackingService service;
//     service.setHandler([](const RecordedRequest& request) {
//         return ScriptedAnswer::text(200, "{}");
//     });
//     ... "https://localhost:" + std::to_string(service.port()) + "/path" ...
//     service.requests();
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/test_ca.h"

namespace quillfern::testing {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// One request as the service read it.
struct RecordedRequest {
    std::string method;
    // The request target: path and query.
    std::string path;
    HeaderList headerFields;
    std::string body;
    // Which accepted connection it came on (1 for the first).
    int connection = 0;

    // The value of the first field named `name` (case-insensitive).
    std::optional<std::string> header(std::string_view name) const;
};

// What the service does with one request.
struct ScriptedAnswer {
    int status = 200;
    // Sent as given; Content-Length and Connection are added unless present.
    HeaderList headerFields;
    std::string body;
    // Waits this long before sending anything.
    std::chrono::milliseconds delay{0};
    // Never answers; the connection stays open until the service stops.
    bool stall = false;
    // Reads the request, then closes the connection without a word.
    bool closeWithoutAnswer = false;
    // Announces the whole body, sends this many bytes of it, then drops the
    // connection.
    std::optional<std::size_t> closeAfterBodyBytes;
    // Sends the header at once and then the body one byte per interval.
    std::chrono::milliseconds trickleInterval{0};
    // Closes the connection after answering ("Connection: close").
    bool closeConnection = false;
    // A body made piece by piece as it is sent, for bodies too big to hold:
    // after `body`, each piece it gives until it gives nothing (or the peer
    // leaves, or the service stops). Sent in chunked transfer coding unless
    // headerFields names a Content-Length, which the pieces must then fill.
    std::function<std::optional<std::string>()> streamedBody;

    static ScriptedAnswer text(int status, std::string body,
                               std::string contentType = "application/json");
    static ScriptedAnswer redirect(int status, std::string location);
    static ScriptedAnswer stalled();
};

using RequestHandler = std::function<ScriptedAnswer(const RecordedRequest&)>;

// How the service treats a new connection before HTTP starts.
enum class HandshakeBehavior {
    Complete,
    // Reads the client's first TLS bytes and closes the connection.
    CloseDuringHandshake,
    // Accepts the connection and never speaks.
    Stall,
};

struct TrackingServiceOptions {
    // Names the server certificate is valid for, besides 127.0.0.1 and ::1.
    std::vector<std::string> hostNames{"localhost"};
    // 0: any free port.
    std::uint16_t port = 0;
    HandshakeBehavior handshake = HandshakeBehavior::Complete;
    // The CA that issues the server certificate; a new one when null.
    std::shared_ptr<const TestCertificateAuthority> authority;
};

class TrackingService {
  public:
    // Listens on 127.0.0.1 at once; throws std::system_error when the port
    // cannot be bound.
    explicit TrackingService(TrackingServiceOptions options = {});
    // Stops: stalled answers are released, connections closed, threads joined.
    ~TrackingService();
    TrackingService(const TrackingService&) = delete;
    TrackingService& operator=(const TrackingService&) = delete;

    // Runs on the connection's thread for each request; the default answers
    // 200 with the body "{}". A handler may block, for a bounded time.
    void setHandler(RequestHandler handler);

    std::uint16_t port() const;
    // "https://HOST:PORT" for one of the certificate's names.
    std::string baseURL(const std::string& host = "localhost") const;
    const std::string& caFile() const;
    const std::string& caPem() const;

    std::vector<RecordedRequest> requests() const;
    std::size_t requestCount() const;
    // Waits until at least `count` requests have arrived; false on timeout.
    bool waitForRequests(std::size_t count,
                         std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
    int connectionsAccepted() const;
    // The most connections that were open at one time.
    int maxOpenConnections() const;

    void stop();

  private:
    struct State;
    std::shared_ptr<State> state_;
};

// A plain HTTP proxy on 127.0.0.1 that serves CONNECT only. Every tunnel goes
// to 127.0.0.1:`targetPort`, whatever host it names, so that a URL can keep a
// name that resolves nowhere.
class ConnectProxy {
  public:
    explicit ConnectProxy(std::uint16_t targetPort);
    ~ConnectProxy();
    ConnectProxy(const ConnectProxy&) = delete;
    ConnectProxy& operator=(const ConnectProxy&) = delete;

    std::uint16_t port() const;
    // "http://127.0.0.1:PORT"
    std::string url() const;
    // The "host:port" of every CONNECT request, in order.
    std::vector<std::string> connectTargets() const;

  private:
    struct State;
    std::shared_ptr<State> state_;
};

}  // namespace quillfern::testing
