// Opens COUNT TLS connections to the service, sends one keep-alive request
// on each (GET /healthz) and reads its answer, prints "ready", then holds them
// all idle until standard input closes: for the memory-per-connection figure.
//
//   quillfern_bench_idle_connections PORT CA_FILE COUNT
#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

// Frees the TLS object but not its socket: SSL_set_fd leaves the descriptor with the caller, so
// main closes each one itself.
struct SslFree {
    void operator()(SSL* ssl) const { SSL_free(ssl); }
};

// Returns a connected IPv4 socket that the caller must close, or -1 with nothing left open.
int connectLoopback(int port) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        if (fd >= 0) {
            close(fd);
        }
        return -1;
    }
    return fd;
}

// Reads until the end of the answer's header and its short body.
bool readAnswer(SSL* ssl) {
    std::string got;
    char buffer[4096];
    // Header and body may arrive in separate reads, so the loop goes on until both the blank line
    // and a closing brace are in. A body without a brace would keep it waiting until the read
    // fails.
    while (got.find("\r\n\r\n") == std::string::npos || got.find("}") == std::string::npos) {
        const int n = SSL_read(ssl, buffer, sizeof buffer);
        if (n <= 0) {
            return false;
        }
        got.append(buffer, static_cast<std::size_t>(n));
    }
    return got.starts_with("HTTP/1.1 200");
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: quillfern_bench_idle_connections PORT CA_FILE COUNT\n");
        return 2;
    }
    const int port = std::stoi(argv[1]);
    const int count = std::stoi(argv[3]);
    SSL_CTX* context = SSL_CTX_new(TLS_client_method());
    if (context == nullptr || SSL_CTX_load_verify_locations(context, argv[2], nullptr) != 1) {
        std::fprintf(stderr, "quillfern_bench_idle_connections: cannot load %s\n", argv[2]);
        return 1;
    }
    // The handshake now fails unless the certificate chains to CA_FILE; the host name set on each
    // connection adds the name check.
    SSL_CTX_set_verify(context, SSL_VERIFY_PEER, nullptr);
    const std::string request = "GET /healthz HTTP/1.1\r\nHost: localhost\r\n\r\n";
    std::vector<std::unique_ptr<SSL, SslFree>> connections;
    for (int i = 0; i < count; ++i) {
        const int fd = connectLoopback(port);
        std::unique_ptr<SSL, SslFree> ssl(SSL_new(context));
        // The order matters: SSL_connect needs the descriptor and expected name in place, and the
        // request can only follow a finished handshake.
        if (fd < 0 || !ssl || SSL_set_fd(ssl.get(), fd) != 1 ||
            SSL_set1_host(ssl.get(), "localhost") != 1 || SSL_connect(ssl.get()) != 1 ||
            SSL_write(ssl.get(), request.data(), static_cast<int>(request.size())) <= 0 ||
            !readAnswer(ssl.get())) {
            std::fprintf(stderr, "quillfern_bench_idle_connections: connection %d failed\n", i);
            return 1;
        }
        // Keeping the object here holds the session open while later connections are made.
        connections.push_back(std::move(ssl));
    }
    std::printf("ready\n");
    // Standard output is fully buffered on a pipe, so without the flush a waiting script would not
    // see the line.
    std::fflush(stdout);
    char byte = 0;
    while (read(STDIN_FILENO, &byte, 1) > 0) {
    }
    for (auto& ssl : connections) {
        close(SSL_get_fd(ssl.get()));
    }
    // Only drops main's reference: each SSL object holds its own, and they are freed later, when
    // the vector goes out of scope.
    SSL_CTX_free(context);
    return 0;
}
