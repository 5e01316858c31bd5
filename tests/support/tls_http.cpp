// HTTP/1.1 over an OpenSSL server connection: the request reader with its
// limits, byte writes, and the server's TLS context.
#include "support/tls_http.h"

#include <openssl/bio.h>
#include <openssl/pem.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <memory>
#include <stdexcept>

namespace quillfern::testing {
namespace {

// ALPN callback. For a list of h2 and http/1.1 the bytes are 2, "h2", 8, "http/1.1": the first
// entry moves i from 0 to 3, and the second matches there. The result points into the client's
// list, which OpenSSL allows.
int selectHTTP11(SSL*, const unsigned char** out, unsigned char* outLength, const unsigned char* in,
                 unsigned int inLength, void*) {
    // The client's list is length-prefixed protocol names.
    for (unsigned int i = 0; i < inLength;) {
        const unsigned int length = in[i];
        // A name said to run past the end of the list stops the search before memcmp can read
        // beyond it.
        if (i + 1 + length > inLength) {
            break;
        }
        if (length == 8 && std::memcmp(in + i + 1, "http/1.1", 8) == 0) {
            *out = in + i + 1;
            *outLength = 8;
            return SSL_TLSEXT_ERR_OK;
        }
        i += 1 + length;
    }
    // NOACK lets the handshake go on with no protocol chosen, so clients that offer only other
    // names, or none that match, still connect.
    return SSL_TLSEXT_ERR_NOACK;
}

}  // namespace

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
    // The four-iterator form of std::equal returns false for different lengths. The lambda takes
    // unsigned char because std::tolower is undefined for negative values.
    return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](unsigned char x, unsigned char y) {
        return std::tolower(x) == std::tolower(y);
    });
}

std::optional<std::string> findField(const HeaderList& fields, std::string_view name) {
    for (const auto& [key, value] : fields) {
        if (equalsIgnoringCase(key, name)) {
            return value;
        }
    }
    return std::nullopt;
}

const char* reasonPhrase(int status) {
    switch (status) {
        case 200:
            return "OK";
        case 201:
            return "Created";
        case 204:
            return "No Content";
        case 301:
            return "Moved Permanently";
        case 302:
            return "Found";
        case 303:
            return "See Other";
        case 307:
            return "Temporary Redirect";
        case 308:
            return "Permanent Redirect";
        case 400:
            return "Bad Request";
        case 404:
            return "Not Found";
        case 405:
            return "Method Not Allowed";
        case 500:
            return "Internal Server Error";
        case 503:
            return "Service Unavailable";
        // Codes that the service can still send, such as 304, land here; clients act on the
        // number, not on the phrase.
        default:
            return "Status";
    }
}

// Reads the head up to the empty line, parses it, then takes the body out of buffer_ as well.
// Bytes beyond this request stay in buffer_ for the next call, so one reader must serve the whole
// connection. After a nothing result the position in the stream is unknown, and the connection
// should not be read further.
std::optional<RecordedRequest> RequestReader::next() {
    std::size_t end;
    while ((end = buffer_.find("\r\n\r\n")) == std::string::npos) {
        // The limit is tested between reads, so an unterminated head can grow to kMaxHead plus one
        // read before it is refused.
        if (buffer_.size() > kMaxHead || !fill()) {
            return std::nullopt;
        }
    }
    std::string head = buffer_.substr(0, end);
    buffer_.erase(0, end + 4);

    RecordedRequest request;
    std::size_t lineEnd = head.find("\r\n");
    std::string requestLine = head.substr(0, lineEnd);
    auto firstSpace = requestLine.find(' ');
    auto secondSpace = requestLine.find(' ', firstSpace + 1);
    if (firstSpace == std::string::npos || secondSpace == std::string::npos) {
        return std::nullopt;
    }
    request.method = requestLine.substr(0, firstSpace);
    // In "GET /a?b=1 HTTP/1.1" the spaces are at 3 and 10, so the target is the 6 characters from
    // index 4.
    request.path = requestLine.substr(firstSpace + 1, secondSpace - firstSpace - 1);
    // A request line without any fields has no line end inside head; starting at head.size() then
    // skips the loop.
    std::size_t position = lineEnd == std::string::npos ? head.size() : lineEnd + 2;
    while (position < head.size()) {
        std::size_t next = head.find("\r\n", position);
        if (next == std::string::npos) {
            next = head.size();
        }
        std::string line = head.substr(position, next - position);
        position = next + 2;
        auto colon = line.find(':');
        if (colon == std::string::npos) {
            continue;
        }
        std::string value = line.substr(colon + 1);
        value.erase(0, value.find_first_not_of(" \t"));
        // For a blank value the erase above gets npos and removes everything; here npos + 1 wraps
        // to 0, which is harmless on the empty string.
        value.erase(value.find_last_not_of(" \t") + 1);
        request.headerFields.emplace_back(line.substr(0, colon), value);
    }

    // Chunked coding is looked at first and wins over a Content-Length, as HTTP/1.1 requires. With
    // neither field the request has no body.
    auto encoding = findField(request.headerFields, "Transfer-Encoding");
    if (encoding && equalsIgnoringCase(*encoding, "chunked")) {
        if (!readChunked(request.body)) {
            return std::nullopt;
        }
    } else if (auto length = findField(request.headerFields, "Content-Length")) {
        std::size_t size = 0;
        try {
            // std::stoul throws when the value has no leading number or is out of range; both make
            // the request malformed.
            size = std::stoul(*length);
        } catch (...) {
            return std::nullopt;
        }
        if (size > kMaxBody || !readExactly(size, request.body)) {
            return std::nullopt;
        }
    }
    return request;
}

// Blocks until some bytes arrive. A closed connection and a failed one both give false, which the
// callers treat alike.
bool RequestReader::fill() {
    char chunk[16 * 1024];
    const int n = SSL_read(ssl_, chunk, sizeof chunk);
    if (n <= 0) {
        return false;
    }
    buffer_.append(chunk, static_cast<std::size_t>(n));
    return true;
}

// Appends to out instead of replacing it, because readChunked gathers all chunks into the same
// string.
bool RequestReader::readExactly(std::size_t size, std::string& out) {
    while (buffer_.size() < size) {
        if (!fill()) {
            return false;
        }
    }
    out.append(buffer_, 0, size);
    buffer_.erase(0, size);
    return true;
}

// Removes the CRLF and gives the line without it, so an empty line comes back as an empty string.
bool RequestReader::readLine(std::string& line) {
    std::size_t end;
    while ((end = buffer_.find("\r\n")) == std::string::npos) {
        if (buffer_.size() > kMaxHead || !fill()) {
            return false;
        }
    }
    line = buffer_.substr(0, end);
    buffer_.erase(0, end + 2);
    return true;
}

// For "5", "hello", "0" and an empty line, each ended by CRLF, the first pass reads size 5,
// appends "hello" and drops its CRLF; the second reads size 0, consumes the empty line and returns
// true.
bool RequestReader::readChunked(std::string& out) {
    for (;;) {
        std::string line;
        if (!readLine(line)) {
            return false;
        }
        std::size_t size = 0;
        try {
            // Sizes are hexadecimal, and parsing stops at the first other character, so "1a;x=y"
            // gives 26 and the chunk extension is ignored.
            size = std::stoul(line, nullptr, 16);
        } catch (...) {
            return false;
        }
        if (size == 0) {
            // Trailer fields up to the empty line.
            do {
                if (!readLine(line)) {
                    return false;
                }
            } while (!line.empty());
            return true;
        }
        if (out.size() + size > kMaxBody || !readExactly(size, out) || !readLine(line)) {
            return false;
        }
    }
}

// SSL_write may take only part of the data, so the loop drops what was sent and goes on. Empty
// data succeeds without a call to SSL_write.
bool writeAll(SSL* ssl, std::string_view data) {
    while (!data.empty()) {
        const int n = SSL_write(ssl, data.data(), static_cast<int>(data.size()));
        if (n <= 0) {
            return false;
        }
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

SSL_CTX* makeServerContext(const TestIdentity& identity) {
    std::unique_ptr<SSL_CTX, Deleter<SSL_CTX, SSL_CTX_free>> ctx(SSL_CTX_new(TLS_server_method()));
    if (!ctx) {
        throw std::runtime_error("tracking service: SSL_CTX_new failed");
    }
    SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION);
    // Keeps SSL_read on a blocking socket from returning just because a non-application record was
    // handled; fill would take that for the end of the connection.
    SSL_CTX_set_mode(ctx.get(), SSL_MODE_AUTO_RETRY);
    // The memory BIOs read straight from identity's strings without copying them, so identity must
    // stay unchanged until both PEM texts are parsed.
    std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>> certBio(BIO_new_mem_buf(
        identity.certificatePem.data(), static_cast<int>(identity.certificatePem.size())));
    std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>> keyBio(BIO_new_mem_buf(
        identity.privateKeyPem.data(), static_cast<int>(identity.privateKeyPem.size())));
    std::unique_ptr<X509, Deleter<X509, X509_free>> cert(
        PEM_read_bio_X509(certBio.get(), nullptr, nullptr, nullptr));
    std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>> key(
        PEM_read_bio_PrivateKey(keyBio.get(), nullptr, nullptr, nullptr));
    // The context takes its own references to the certificate and key, so the local pointers can
    // free theirs on return.
    if (!cert || !key || SSL_CTX_use_certificate(ctx.get(), cert.get()) != 1 ||
        SSL_CTX_use_PrivateKey(ctx.get(), key.get()) != 1 ||
        SSL_CTX_check_private_key(ctx.get()) != 1) {
        throw std::runtime_error("tracking service: cannot load the server certificate");
    }
    SSL_CTX_set_alpn_select_cb(ctx.get(), &selectHTTP11, nullptr);
    return ctx.release();
}

}  // namespace quillfern::testing
