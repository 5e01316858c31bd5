// HTTP/1.1 over an OpenSSL server connection, for the local tracking service:
// header-field lookup, reading requests, writing bytes, and the server's TLS
// context for a test identity.
#pragma once

#include <openssl/ssl.h>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "support/test_ca.h"
#include "support/tracking_service.h"

namespace quillfern::testing {

bool equalsIgnoringCase(std::string_view a, std::string_view b);

// The value of the first field named `name` (case-insensitive).
std::optional<std::string> findField(const HeaderList& fields, std::string_view name);

// The reason phrase of the status line ("Status" for codes it does not name).
const char* reasonPhrase(int status);

// Frees an OpenSSL object in a std::unique_ptr.
template <typename T, void (*Free)(T*)>
struct Deleter {
    void operator()(T* p) const { Free(p); }
};

// Reads HTTP/1.1 requests from a TLS connection.
class RequestReader {
  public:
    explicit RequestReader(SSL* ssl) : ssl_(ssl) {}

    // Nothing when the connection ended or the request is malformed.
    std::optional<RecordedRequest> next();

  private:
    static constexpr std::size_t kMaxHead = std::size_t{64} * 1024;
    static constexpr std::size_t kMaxBody = std::size_t{16} * 1024 * 1024;

    bool fill();
    bool readExactly(std::size_t size, std::string& out);
    bool readLine(std::string& line);
    bool readChunked(std::string& out);

    SSL* ssl_;
    std::string buffer_;
};

// False when the connection failed before all of `data` was sent.
bool writeAll(SSL* ssl, std::string_view data);

// A TLS 1.2+ server context with `identity`'s certificate and key that
// offers http/1.1 by ALPN; the caller owns it. Throws std::runtime_error.
SSL_CTX* makeServerContext(const TestIdentity& identity);

}  // namespace quillfern::testing
