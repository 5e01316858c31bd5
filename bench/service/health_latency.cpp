// Times GET /healthz on one kept-alive TLS connection to the admin listener,
// with nothing else running (idle), while a second connection asks for
// /api/stats back to back (stats: all apps, then one app, in turn), or while a
// third one reads /api/installs.csv slowly through a small receive buffer
// (export). The requests are PAUSE_MS apart, as a prober's would be, so that
// they span many stats answers. Prints one JSON line with the latencies' p50,
// p99 and max, and what the other connection did meanwhile.
//
//   quillfern_bench_health PORT CA_FILE idle|stats|export REQUESTS PAUSE_MS BUNDLE_ID LABEL
#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// One TLS connection to the service on loopback; answers read whole, framed
// by Content-Length or chunked.
class Connection {
  public:
    // Opens the socket, connects to loopback and finishes the TLS handshake, so a constructed
    // object is ready for send(). A receiveBuffer of 0 keeps the system's default size; the export
    // client passes 4096.
    Connection(SSL_CTX* context, int port, int receiveBuffer = 0) {
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd_ < 0) {
            throw std::runtime_error("socket failed");
        }
        if (receiveBuffer > 0) {
            // Set before connect, so that the window offered is small from the start.
            setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
        }
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<std::uint16_t>(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ssl_ = SSL_new(context);
        // The chain stops at its first failure, so the TLS calls never get a null ssl_ and the
        // handshake only starts on a connected socket. SSL_set1_host ties the certificate check to
        // "localhost", the name used although the address is 127.0.0.1.
        if (connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ssl_ == nullptr || SSL_set_fd(ssl_, fd_) != 1 ||
            SSL_set1_host(ssl_, "localhost") != 1 || SSL_connect(ssl_) != 1) {
            // A constructor that throws gets no destructor call, so whatever was acquired so far
            // has to be released here.
            close();
            throw std::runtime_error("cannot open a TLS connection to the admin listener");
        }
    }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;
    ~Connection() { close(); }

    // Only writes the request. The caller must read the whole answer before relying on the next
    // one, since answers are matched to requests by order alone.
    void send(std::string_view target) {
        const std::string request =
            "GET " + std::string(target) + " HTTP/1.1\r\nHost: localhost\r\n\r\n";
        if (SSL_write(ssl_, request.data(), static_cast<int>(request.size())) <= 0) {
            throw std::runtime_error("a request could not be sent");
        }
    }

    // The status line and header fields of the next answer, lower-cased.
    std::string readHead() {
        // Searches the buffer before reading the socket, because an earlier SSL_read may already
        // have delivered this head.
        std::size_t end = 0;
        while ((end = buffer_.find("\r\n\r\n")) == std::string::npos) {
            fill();
        }
        // Keeps the CRLF of the last field line and drops the blank line after it, so field()
        // finds a '\r' behind every value. Body bytes that arrived with the head stay in buffer_
        // for the next reader.
        std::string head = buffer_.substr(0, end + 2);
        buffer_.erase(0, end + 4);
        // Field values are lower-cased along with the names, which is why readAnswer() can compare
        // with "chunked" directly.
        std::transform(head.begin(), head.end(), head.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        if (!head.starts_with("http/1.1 200")) {
            throw std::runtime_error("answer: " + head.substr(0, head.find('\r')));
        }
        return head;
    }

    // A whole answer; its body's size.
    std::size_t readAnswer() {
        const std::string head = readHead();
        // The view returned by field() points into head, so head has to stay alive and unchanged
        // while length is in use.
        if (auto length = field(head, "content-length")) {
            std::size_t size = 0;
            std::from_chars(length->data(), length->data() + length->size(), size);
            take(size);
            return size;
        }
        // An absent field gives nullopt, which also differs from "chunked", so both a missing and
        // a different encoding end in the exception.
        if (field(head, "transfer-encoding") != std::optional<std::string_view>("chunked")) {
            throw std::runtime_error("an answer with neither length nor chunks");
        }
        std::size_t total = 0;
        for (;;) {
            std::size_t end = 0;
            while ((end = buffer_.find("\r\n")) == std::string::npos) {
                fill();
            }
            // The size line is hexadecimal: "1a" gives 26, so 28 bytes are taken and 26 added to
            // the total. Parsing stops at the first character that is no hex digit. The closing
            // "0" line takes 2 bytes and adds nothing.
            std::size_t size = 0;
            std::from_chars(buffer_.data(), buffer_.data() + end, size, 16);
            buffer_.erase(0, end + 2);
            take(size + 2);  // the chunk and its CRLF; after the last, the final CRLF
            total += size;
            if (size == 0) {
                return total;
            }
        }
    }

    // Up to `most` bytes of whatever comes next; 0 at the end.
    std::size_t readSome(std::size_t most) {
        // Bytes left over from readHead() come first; going straight to the socket would lose them
        // from the count. This reader ignores framing, so chunk size lines count as bytes too.
        if (!buffer_.empty()) {
            const std::size_t n = std::min(most, buffer_.size());
            buffer_.erase(0, n);
            return n;
        }
        std::vector<char> chunk(most);
        const int n = SSL_read(ssl_, chunk.data(), static_cast<int>(most));
        // Any result of SSL_read that is not positive becomes 0, so the caller sees an error and
        // an orderly end alike.
        return n > 0 ? static_cast<std::size_t>(n) : 0;
    }

  private:
    static std::optional<std::string_view> field(std::string_view head, std::string_view name) {
        // The leading CRLF anchors the name to the start of a line, so it cannot match inside
        // another field's name or value. The name has to be given in lower case, as the head is.
        const std::string key = "\r\n" + std::string(name) + ":";
        const auto at = head.find(key);
        if (at == std::string_view::npos) {
            return std::nullopt;
        }
        std::string_view value = head.substr(at + key.size());
        value = value.substr(0, value.find('\r'));
        while (!value.empty() && value.front() == ' ') {
            value.remove_prefix(1);
        }
        return value;
    }

    // Either appends at least one byte or throws, so the loops that call it until something shows
    // up in buffer_ cannot spin on a dead connection.
    void fill() {
        char chunk[16384];
        const int n = SSL_read(ssl_, chunk, sizeof chunk);
        if (n <= 0) {
            throw std::runtime_error("the connection ended inside an answer");
        }
        buffer_.append(chunk, static_cast<std::size_t>(n));
    }

    // Gathers the whole piece in buffer_ before dropping it, so memory grows to the size of the
    // largest body or chunk.
    void take(std::size_t size) {
        while (buffer_.size() < size) {
            fill();
        }
        buffer_.erase(0, size);
    }

    // May run twice, from a failed constructor or the destructor, as both handles are reset.
    // SSL_set_fd leaves the descriptor with the caller, so SSL_free does not close it and it is
    // closed separately afterwards.
    void close() {
        if (ssl_ != nullptr) {
            SSL_free(ssl_);
            ssl_ = nullptr;
        }
        if (fd_ >= 0) {
            ::close(fd_);
            fd_ = -1;
        }
    }

    int fd_ = -1;
    SSL* ssl_ = nullptr;
    // Decrypted bytes not yet consumed. One read can reach past the piece being looked for, so the
    // surplus is kept here for the next call.
    std::string buffer_;
};

double percentile(const std::vector<double>& sorted, double share) {
    const auto at = static_cast<std::size_t>(share * static_cast<double>(sorted.size() - 1) + 0.5);
    return sorted[std::min(at, sorted.size() - 1)];
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 8) {
        std::fprintf(stderr,
                     "usage: quillfern_bench_health PORT CA_FILE idle|stats|export REQUESTS "
                     "PAUSE_MS BUNDLE_ID LABEL\n");
        return 2;
    }
    const int port = std::stoi(argv[1]);
    const std::string situation = argv[3];
    const int requests = std::stoi(argv[4]);
    const std::chrono::milliseconds pause(std::stoi(argv[5]));
    const std::string bundleId = argv[6];
    if (situation != "idle" && situation != "stats" && situation != "export") {
        std::fprintf(stderr, "quillfern_bench_health: unknown situation %s\n", situation.c_str());
        return 2;
    }
    SSL_CTX* context = SSL_CTX_new(TLS_client_method());
    if (context == nullptr || SSL_CTX_load_verify_locations(context, argv[2], nullptr) != 1) {
        std::fprintf(stderr, "quillfern_bench_health: cannot load %s\n", argv[2]);
        return 1;
    }
    // Without SSL_VERIFY_PEER a client's handshake goes on even when the certificate does not
    // verify against CA_FILE.
    SSL_CTX_set_verify(context, SSL_VERIFY_PEER, nullptr);

    // Shared between the main thread and the background one: stop goes from main to background,
    // started and failed come back. The counters are written only by the background thread and
    // printed after the join.
    std::atomic<bool> stop{false};
    std::atomic<bool> started{false};
    std::atomic<bool> failed{false};
    std::atomic<long long> backgroundAnswers{0};
    std::atomic<long long> backgroundBytes{0};
    std::atomic<bool> exportEnded{false};
    std::atomic<double> backgroundSeconds{0};
    std::thread background;
    if (situation == "stats") {
        background = std::thread([&] {
            try {
                Connection stats(context, port);
                const std::string targets[] = {"/api/stats", "/api/stats?bundleId=" + bundleId};
                const auto first = Clock::now();
                // Even turns ask for all apps, odd ones for the one app. stop is looked at between
                // answers only, so the join may wait for one whole answer.
                for (long long i = 0; !stop; ++i) {
                    stats.send(targets[i % 2]);
                    // Set once the first request is out, not when it is answered, so the health
                    // requests can begin while the service is still working on it.
                    started = true;
                    backgroundBytes += static_cast<long long>(stats.readAnswer());
                    ++backgroundAnswers;
                    // Stored after each answer, so the time matches the answers and bytes counted
                    // so far.
                    backgroundSeconds = std::chrono::duration<double>(Clock::now() - first).count();
                }
            } catch (const std::exception& e) {
                std::fprintf(stderr, "quillfern_bench_health: stats: %s\n", e.what());
                failed = true;
            }
            // Also reached after an exception; otherwise main would wait for started forever.
            // failed is set before it, so main sees the failure as soon as it goes on.
            started = true;
        });
    } else if (situation == "export") {
        background = std::thread([&] {
            try {
                // A client on a slow link: a 4 KiB receive buffer, 4 KiB read
                // every 5 ms (about 800 KB/s).
                Connection exporter(context, port, 4096);
                exporter.send("/api/installs.csv");
                // Throws unless the status is 200, so a refused export fails the run instead of
                // passing for load.
                exporter.readHead();
                started = true;
                const auto first = Clock::now();
                while (!stop) {
                    const std::size_t n = exporter.readSome(4096);
                    if (n == 0) {
                        // Tells the reader of the result that the export ran out before the health
                        // requests did, so the later ones had no load beside them.
                        exportEnded = true;
                        break;
                    }
                    backgroundBytes += static_cast<long long>(n);
                    backgroundSeconds = std::chrono::duration<double>(Clock::now() - first).count();
                    std::this_thread::sleep_for(std::chrono::milliseconds(5));
                }
            } catch (const std::exception& e) {
                std::fprintf(stderr, "quillfern_bench_health: export: %s\n", e.what());
                failed = true;
            }
            started = true;
        });
    } else {
        started = true;
    }
    while (!started) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }

    std::vector<double> latencies;
    latencies.reserve(static_cast<std::size_t>(requests));
    // Taken before the connection is opened, so the printed seconds include the handshake, the ten
    // warm-up requests and the pauses.
    const auto begin = Clock::now();
    try {
        Connection health(context, port);
        for (int i = 0; i < 10; ++i) {  // warm: the first answers pay for first use
            health.send("/healthz");
            health.readAnswer();
        }
        for (int i = 0; i < requests && !failed; ++i) {
            // The time runs from before the write until the body is read whole; the pause comes
            // after it has been recorded and is not part of it.
            const auto start = Clock::now();
            health.send("/healthz");
            health.readAnswer();
            latencies.push_back(
                std::chrono::duration<double, std::micro>(Clock::now() - start).count());
            std::this_thread::sleep_for(pause);
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "quillfern_bench_health: healthz: %s\n", e.what());
        failed = true;
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - begin).count();
    // Done on failure too: the background thread would otherwise never leave its loop, and
    // destroying a thread that is still joinable terminates the program.
    stop = true;
    if (background.joinable()) {
        background.join();
    }
    // Only after the join, since the background thread creates its connection from this context.
    SSL_CTX_free(context);
    if (failed || latencies.empty()) {
        return 1;
    }
    // percentile() needs ascending order, and back() is then the maximum.
    std::sort(latencies.begin(), latencies.end());
    std::printf(
        "{\"label\":\"%s\",\"situation\":\"%s\",\"requests\":%zu,\"seconds\":%.3f,"
        "\"p50_us\":%.1f,\"p99_us\":%.1f,\"max_us\":%.1f,\"background_answers\":%lld,"
        "\"background_bytes\":%lld,\"background_seconds\":%.3f,\"export_ended\":%s}\n",
        argv[7], situation.c_str(), latencies.size(), seconds, percentile(latencies, 0.5),
        percentile(latencies, 0.99), latencies.back(), backgroundAnswers.load(),
        backgroundBytes.load(), backgroundSeconds.load(), exportEnded ? "true" : "false");
    return 0;
}
