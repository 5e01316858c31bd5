// One TLS connection to the service with OpenSSL's blocking calls, for tests
// that send bytes as they are (framing, pipelining) or hold connections open.
// Each read is bounded so that a test fails instead of hanging.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

struct ssl_st;
struct ssl_ctx_st;

namespace quillfern::testing {

class TlsClient {
  public:
    // Connects to 127.0.0.1:`port`; the handshake is handshake()'s.
    // `receiveBuffer` (bytes, 0: the system's) keeps what the client
    // accepts unread small; `source` is the local address to connect from
    // (another loopback address than 127.0.0.1 looks like another client).
    // Throws std::runtime_error when it cannot connect.
    TlsClient(std::uint16_t port, const std::string& caFile, int receiveBuffer = 0,
              const std::string& source = "");
    ~TlsClient();
    TlsClient(const TlsClient&) = delete;
    TlsClient& operator=(const TlsClient&) = delete;

    // Whether the handshake ends within `limit`.
    bool handshake(std::chrono::seconds limit);

    bool send(const std::string& bytes);
    bool get(const std::string& target) {
        return send("GET " + target + " HTTP/1.1\r\nHost: localhost\r\n\r\n");
    }

    // One answer with a Content-Length body: its status, or nothing when the
    // connection ends or `limit` passes first. `answer` gets its bytes.
    std::optional<int> readAnswer(std::chrono::seconds limit, std::string* answer = nullptr);

    // Reads until at least `count` bytes have come; false when the
    // connection ends or `limit` passes first.
    bool readAtLeast(std::size_t count, std::chrono::seconds limit, std::string& got);

    // Whether the service ends the connection within `limit`, sending
    // nothing more.
    bool endedByService(std::chrono::seconds limit);

    // For a connection that has not begun its handshake: whether the service
    // closes it within `limit`.
    bool closedBeforeHandshake(std::chrono::seconds limit);

    // How the service ended the connection, read to its end within `limit`
    // (what came before the end is appended to `got`).
    enum class End { CloseNotify, WithoutCloseNotify, NotEnded };
    End readToEnd(std::chrono::seconds limit, std::string& got);

    int fd() const { return fd_; }

  private:
    void bound(std::chrono::seconds limit);
    bool readSome(std::string& got);

    ssl_ctx_st* context_;
    ssl_st* ssl_ = nullptr;
    int fd_ = -1;
    std::string pending_;
};

}  // namespace quillfern::testing
