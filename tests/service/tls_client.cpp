// OpenSSL's blocking client calls, bounded by SO_RCVTIMEO.
#include "service/tls_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <stdexcept>

namespace quillfern::testing {

// Holds one TLS connection to the service on the loopback address and reads what comes back under
// a time limit. The constructor only connects over TCP and prepares the TLS object, so handshake
// has to succeed before send and the TLS reads can work, while closedBeforeHandshake looks at the
// bare socket. Each reading method first sets the socket's receive timeout through bound. Bytes
// that readAnswer received beyond one answer stay in pending_, where the next readAnswer or
// readToEnd finds them; readAtLeast and endedByService read from the connection without looking
// there.
TlsClient::TlsClient(std::uint16_t port, const std::string& caFile, int receiveBuffer,
                     const std::string& source)
    : context_(SSL_CTX_new(TLS_client_method())) {
    // A service that closed the connection makes a write fail, not end the
    // test program.
    static const bool ignoringBrokenPipes = std::signal(SIGPIPE, SIG_IGN) != SIG_ERR;
    (void)ignoringBrokenPipes;
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Set before connect, because TCP settles its window scaling while the connection is being
    // opened.
    if (receiveBuffer > 0) {
        setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    }
    if (!source.empty()) {
        // The port stays 0, so the system picks a free one and only the address is fixed.
        sockaddr_in local{};
        local.sin_family = AF_INET;
        if (inet_pton(AF_INET, source.c_str(), &local.sin_addr) != 1 ||
            bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
            throw std::runtime_error("cannot connect from " + source);
        }
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd_ < 0 || connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        SSL_CTX_load_verify_locations(context_, caFile.c_str(), nullptr) != 1) {
        throw std::runtime_error("cannot connect to the service");
    }
    // With peer verification on, SSL_connect fails when the service's certificate does not chain
    // to caFile.
    SSL_CTX_set_verify(context_, SSL_VERIFY_PEER, nullptr);
    ssl_ = SSL_new(context_);
    SSL_set_fd(ssl_, fd_);
    // The connection goes to an address, so the name that the certificate must carry is given
    // here.
    SSL_set1_host(ssl_, "localhost");
}

// No SSL_shutdown is called, so the service sees the connection end without a close_notify.
// SSL_set_fd leaves the descriptor with this class, hence the separate close.
TlsClient::~TlsClient() {
    SSL_free(ssl_);
    SSL_CTX_free(context_);
    if (fd_ >= 0) {
        close(fd_);
    }
}

bool TlsClient::handshake(std::chrono::seconds limit) {
    bound(limit);
    return SSL_connect(ssl_) == 1;
}

bool TlsClient::send(const std::string& bytes) {
    return SSL_write(ssl_, bytes.data(), static_cast<int>(bytes.size())) > 0;
}

std::optional<int> TlsClient::readAnswer(std::chrono::seconds limit, std::string* answer) {
    bound(limit);
    std::string& got = pending_;
    for (;;) {
        const auto end = got.find("\r\n\r\n");
        if (end != std::string::npos) {
            // The match is case-sensitive and must lie before the blank line, so the same text
            // inside a body is not taken for the header. Its 16 characters are skipped to reach
            // the number.
            const auto field = got.find("Content-Length: ");
            if (field != std::string::npos && field < end) {
                const std::size_t length = std::stoul(got.substr(field + 16));
                // With the blank line at 60 and a length of 20, the answer is complete at 60 + 4 +
                // 20 = 84 bytes; with fewer, reading goes on.
                if (got.size() >= end + 4 + length) {
                    // In "HTTP/1.1 200 OK" the status takes the three characters from index 9.
                    const int status = std::stoi(got.substr(9, 3));
                    if (answer != nullptr) {
                        *answer = got.substr(0, end + 4 + length);
                    }
                    // Only this answer is removed, so a pipelined one behind it is kept for the
                    // next call.
                    got.erase(0, end + 4 + length);
                    return status;
                }
            }
        }
        if (!readSome(got)) {
            return std::nullopt;
        }
    }
}

// Bytes already in got count towards the total, and it may end up longer than count because a read
// takes what has arrived.
bool TlsClient::readAtLeast(std::size_t count, std::chrono::seconds limit, std::string& got) {
    bound(limit);
    while (got.size() < count) {
        if (!readSome(got)) {
            return false;
        }
    }
    return true;
}

bool TlsClient::endedByService(std::chrono::seconds limit) {
    bound(limit);
    // An end of stream need not set errno, so an EAGAIN left from an earlier call would pass for a
    // timeout.
    errno = 0;
    char byte = 0;
    const int n = SSL_read(ssl_, &byte, 1);
    if (n > 0) {
        return false;
    }
    // Our own bound shows as a system call error with EAGAIN; the end of the
    // connection as a clean or an unexpected end of the stream.
    const int error = SSL_get_error(ssl_, n);
    // WANT_READ also means that the timeout passed, as OpenSSL reports a receive that can be
    // retried this way.
    return !(error == SSL_ERROR_SYSCALL && (errno == EAGAIN || errno == EWOULDBLOCK)) &&
           error != SSL_ERROR_WANT_READ;
}

bool TlsClient::closedBeforeHandshake(std::chrono::seconds limit) {
    bound(limit);
    char byte = 0;
    const ssize_t n = recv(fd_, &byte, 1, 0);
    // A reset counts as closed, like an orderly end; a received byte or a timeout does not.
    return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
}

TlsClient::End TlsClient::readToEnd(std::chrono::seconds limit, std::string& got) {
    bound(limit);
    // What readAnswer left over arrived earlier, so it goes in front of anything read now.
    got += pending_;
    pending_.clear();
    for (;;) {
        char buffer[4096];
        errno = 0;
        const int n = SSL_read(ssl_, buffer, sizeof buffer);
        if (n > 0) {
            got.append(buffer, static_cast<std::size_t>(n));
            continue;
        }
        const int error = SSL_get_error(ssl_, n);
        if (error == SSL_ERROR_ZERO_RETURN) {
            return End::CloseNotify;
        }
        if ((error == SSL_ERROR_SYSCALL && (errno == EAGAIN || errno == EWOULDBLOCK)) ||
            error == SSL_ERROR_WANT_READ) {
            return End::NotEnded;
        }
        // What remains is a connection that ended or failed without the TLS closing message, such
        // as a bare TCP close or a reset.
        return End::WithoutCloseNotify;
    }
}

// The timeout applies to each receive on the socket and stays set until the next call here. A
// limit of zero would turn it off and let reads block.
void TlsClient::bound(std::chrono::seconds limit) {
    timeval tv{static_cast<time_t>(limit.count()), 0};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

// False stands for a timeout, an end and an error alike; callers that must tell them apart call
// SSL_read themselves.
bool TlsClient::readSome(std::string& got) {
    char buffer[4096];
    errno = 0;
    const int n = SSL_read(ssl_, buffer, sizeof buffer);
    if (n <= 0) {
        return false;
    }
    got.append(buffer, static_cast<std::size_t>(n));
    return true;
}

}  // namespace quillfern::testing
