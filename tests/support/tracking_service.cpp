#include "support/tracking_service.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <list>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <thread>

namespace quillfern::testing {
namespace {

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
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

// Threads of the servers start with every signal blocked: a write to a
// connection the peer closed must not raise SIGPIPE in the test process.
std::thread startThread(std::function<void()> body) {
    sigset_t all;
    sigset_t previous;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &previous);
    std::thread thread;
    try {
        thread = std::thread(std::move(body));
    } catch (...) {
        pthread_sigmask(SIG_SETMASK, &previous, nullptr);
        throw;
    }
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    return thread;
}

// A TCP listener on 127.0.0.1 with one thread per accepted connection.
class LoopbackListener {
  public:
    using OnConnection = std::function<void(int fd, int id)>;

    LoopbackListener(std::uint16_t port, OnConnection onConnection)
        : onConnection_(std::move(onConnection)) {
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd_ < 0) {
            throw std::system_error(errno, std::generic_category(), "socket");
        }
        int one = 1;
        setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            listen(fd_, 128) != 0) {
            const int error = errno;
            close(fd_);
            throw std::system_error(error, std::generic_category(),
                                    "cannot listen on 127.0.0.1:" + std::to_string(port));
        }
        socklen_t length = sizeof address;
        getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
        if (pipe2(wake_, O_CLOEXEC) != 0) {
            const int error = errno;
            close(fd_);
            throw std::system_error(error, std::generic_category(), "pipe");
        }
        acceptor_ = startThread([this] { acceptLoop(); });
    }

    ~LoopbackListener() { stop(); }

    LoopbackListener(const LoopbackListener&) = delete;
    LoopbackListener& operator=(const LoopbackListener&) = delete;

    std::uint16_t port() const { return port_; }

    int accepted() const {
        std::lock_guard lock(mutex_);
        return accepted_;
    }

    int maxOpen() const {
        std::lock_guard lock(mutex_);
        return maxOpen_;
    }

    // Closes a connection's socket; its thread calls this when it is done.
    void closeConnection(int fd) {
        std::lock_guard lock(mutex_);
        auto it = std::find(open_.begin(), open_.end(), fd);
        if (it != open_.end()) {
            open_.erase(it);
            close(fd);
        }
    }

    void stop() {
        {
            std::lock_guard lock(mutex_);
            if (stopped_) {
                return;
            }
            stopped_ = true;
            // Unblocks every connection thread that waits in a read.
            for (int fd : open_) {
                shutdown(fd, SHUT_RDWR);
            }
        }
        const char byte = 0;
        [[maybe_unused]] auto written = write(wake_[1], &byte, 1);
        acceptor_.join();
        std::list<Worker> workers;
        {
            std::lock_guard lock(mutex_);
            workers.swap(workers_);
        }
        for (auto& worker : workers) {
            worker.thread.join();
        }
        close(fd_);
        close(wake_[0]);
        close(wake_[1]);
    }

  private:
    struct Worker {
        std::thread thread;
        std::shared_ptr<std::atomic<bool>> done;
    };

    void acceptLoop() {
        for (;;) {
            pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
            if (poll(fds, 2, -1) < 0) {
                if (errno == EINTR) {
                    continue;
                }
                return;
            }
            if (fds[1].revents != 0) {
                return;
            }
            const int client = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0) {
                continue;
            }
            int one = 1;
            setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            std::lock_guard lock(mutex_);
            if (stopped_) {
                close(client);
                return;
            }
            const int id = ++accepted_;
            open_.push_back(client);
            maxOpen_ = std::max(maxOpen_, static_cast<int>(open_.size()));
            // Threads of connections that ended are joined as new ones come.
            workers_.remove_if([](Worker& worker) {
                if (worker.done->load()) {
                    worker.thread.join();
                    return true;
                }
                return false;
            });
            auto done = std::make_shared<std::atomic<bool>>(false);
            workers_.push_back(Worker{startThread([this, client, id, done] {
                                          onConnection_(client, id);
                                          closeConnection(client);
                                          done->store(true);
                                      }),
                                      done});
        }
    }

    OnConnection onConnection_;
    int fd_ = -1;
    int wake_[2] = {-1, -1};
    std::uint16_t port_ = 0;
    std::thread acceptor_;
    mutable std::mutex mutex_;
    std::vector<int> open_;
    std::list<Worker> workers_;
    int accepted_ = 0;
    int maxOpen_ = 0;
    bool stopped_ = false;
};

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
        default:
            return "Status";
    }
}

// Reads HTTP/1.1 requests from a TLS connection.
class RequestReader {
  public:
    explicit RequestReader(SSL* ssl) : ssl_(ssl) {}

    // Nothing when the connection ended or the request is malformed.
    std::optional<RecordedRequest> next() {
        std::size_t end;
        while ((end = buffer_.find("\r\n\r\n")) == std::string::npos) {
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
        request.path = requestLine.substr(firstSpace + 1, secondSpace - firstSpace - 1);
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
            value.erase(value.find_last_not_of(" \t") + 1);
            request.headerFields.emplace_back(line.substr(0, colon), value);
        }

        auto encoding = findField(request.headerFields, "Transfer-Encoding");
        if (encoding && equalsIgnoringCase(*encoding, "chunked")) {
            if (!readChunked(request.body)) {
                return std::nullopt;
            }
        } else if (auto length = findField(request.headerFields, "Content-Length")) {
            std::size_t size = 0;
            try {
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

  private:
    static constexpr std::size_t kMaxHead = std::size_t{64} * 1024;
    static constexpr std::size_t kMaxBody = std::size_t{16} * 1024 * 1024;

    bool fill() {
        char chunk[16 * 1024];
        const int n = SSL_read(ssl_, chunk, sizeof chunk);
        if (n <= 0) {
            return false;
        }
        buffer_.append(chunk, static_cast<std::size_t>(n));
        return true;
    }

    bool readExactly(std::size_t size, std::string& out) {
        while (buffer_.size() < size) {
            if (!fill()) {
                return false;
            }
        }
        out.append(buffer_, 0, size);
        buffer_.erase(0, size);
        return true;
    }

    bool readLine(std::string& line) {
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

    bool readChunked(std::string& out) {
        for (;;) {
            std::string line;
            if (!readLine(line)) {
                return false;
            }
            std::size_t size = 0;
            try {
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

    SSL* ssl_;
    std::string buffer_;
};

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

template <typename T, void (*Free)(T*)>
struct Deleter {
    void operator()(T* p) const { Free(p); }
};

int selectHTTP11(SSL*, const unsigned char** out, unsigned char* outLength, const unsigned char* in,
                 unsigned int inLength, void*) {
    // The client's list is length-prefixed protocol names.
    for (unsigned int i = 0; i < inLength;) {
        const unsigned int length = in[i];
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
    return SSL_TLSEXT_ERR_NOACK;
}

SSL_CTX* makeServerContext(const TestIdentity& identity) {
    std::unique_ptr<SSL_CTX, Deleter<SSL_CTX, SSL_CTX_free>> ctx(SSL_CTX_new(TLS_server_method()));
    if (!ctx) {
        throw std::runtime_error("tracking service: SSL_CTX_new failed");
    }
    SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION);
    SSL_CTX_set_mode(ctx.get(), SSL_MODE_AUTO_RETRY);
    std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>> certBio(BIO_new_mem_buf(
        identity.certificatePem.data(), static_cast<int>(identity.certificatePem.size())));
    std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>> keyBio(BIO_new_mem_buf(
        identity.privateKeyPem.data(), static_cast<int>(identity.privateKeyPem.size())));
    std::unique_ptr<X509, Deleter<X509, X509_free>> cert(
        PEM_read_bio_X509(certBio.get(), nullptr, nullptr, nullptr));
    std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>> key(
        PEM_read_bio_PrivateKey(keyBio.get(), nullptr, nullptr, nullptr));
    if (!cert || !key || SSL_CTX_use_certificate(ctx.get(), cert.get()) != 1 ||
        SSL_CTX_use_PrivateKey(ctx.get(), key.get()) != 1 ||
        SSL_CTX_check_private_key(ctx.get()) != 1) {
        throw std::runtime_error("tracking service: cannot load the server certificate");
    }
    SSL_CTX_set_alpn_select_cb(ctx.get(), &selectHTTP11, nullptr);
    return ctx.release();
}

}  // namespace

std::optional<std::string> RecordedRequest::header(std::string_view name) const {
    return findField(headerFields, name);
}

ScriptedAnswer ScriptedAnswer::text(int status, std::string body, std::string contentType) {
    ScriptedAnswer answer;
    answer.status = status;
    answer.body = std::move(body);
    if (!contentType.empty()) {
        answer.headerFields.emplace_back("Content-Type", std::move(contentType));
    }
    return answer;
}

ScriptedAnswer ScriptedAnswer::redirect(int status, std::string location) {
    ScriptedAnswer answer;
    answer.status = status;
    answer.headerFields.emplace_back("Location", std::move(location));
    return answer;
}

ScriptedAnswer ScriptedAnswer::stalled() {
    ScriptedAnswer answer;
    answer.stall = true;
    return answer;
}

struct TrackingService::State {
    TrackingServiceOptions options;
    std::shared_ptr<const TestCertificateAuthority> authority;
    std::unique_ptr<SSL_CTX, Deleter<SSL_CTX, SSL_CTX_free>> context;

    mutable std::mutex mutex;
    mutable std::condition_variable changed;
    RequestHandler handler;
    std::vector<RecordedRequest> requests;
    bool stopping = false;

    // Last: destroyed (and so stopped) first.
    std::unique_ptr<LoopbackListener> listener;

    // Waits `duration` or until the service stops; false when it stops.
    bool pause(std::chrono::milliseconds duration) {
        std::unique_lock lock(mutex);
        return !changed.wait_for(lock, duration, [&] { return stopping; });
    }

    void waitForStop() {
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return stopping; });
    }

    bool isStopping() const {
        std::lock_guard lock(mutex);
        return stopping;
    }

    void serve(int fd, int id);
    // Sends `body` and then the streamed pieces; false when the connection
    // must close.
    bool stream(SSL* ssl, const ScriptedAnswer& answer, bool chunked);
    // False when the connection must close.
    bool answer(SSL* ssl, const RecordedRequest& request, const ScriptedAnswer& answer);
};

void TrackingService::State::serve(int fd, int id) {
    if (options.handshake == HandshakeBehavior::Stall) {
        waitForStop();
        return;
    }
    if (options.handshake == HandshakeBehavior::CloseDuringHandshake) {
        char hello[512];
        pollfd readable{fd, POLLIN, 0};
        if (poll(&readable, 1, 10'000) > 0) {
            [[maybe_unused]] auto n = recv(fd, hello, sizeof hello, 0);
        }
        return;
    }
    std::unique_ptr<SSL, Deleter<SSL, SSL_free>> ssl(SSL_new(context.get()));
    if (!ssl || SSL_set_fd(ssl.get(), fd) != 1 || SSL_accept(ssl.get()) != 1) {
        ERR_clear_error();
        return;
    }
    RequestReader reader(ssl.get());
    for (;;) {
        auto request = reader.next();
        if (!request) {
            break;
        }
        request->connection = id;
        RequestHandler current;
        {
            std::lock_guard lock(mutex);
            requests.push_back(*request);
            current = handler;
        }
        changed.notify_all();
        ScriptedAnswer scripted;
        if (current) {
            try {
                scripted = current(*request);
            } catch (const std::exception& e) {
                scripted = ScriptedAnswer::text(500, e.what(), "text/plain");
            }
        } else {
            scripted = ScriptedAnswer::text(200, "{}");
        }
        if (!answer(ssl.get(), *request, scripted)) {
            break;
        }
    }
    ERR_clear_error();
}

bool TrackingService::State::stream(SSL* ssl, const ScriptedAnswer& scripted, bool chunked) {
    auto send = [&](std::string_view piece) {
        if (piece.empty()) {
            return true;  // an empty chunk would end the body
        }
        if (!chunked) {
            return writeAll(ssl, piece);
        }
        char size[32];
        std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
        return writeAll(ssl, size) && writeAll(ssl, piece) && writeAll(ssl, "\r\n");
    };
    if (!send(scripted.body)) {
        return false;
    }
    while (auto piece = scripted.streamedBody()) {
        if (isStopping() || !send(*piece)) {
            return false;
        }
    }
    return !chunked || writeAll(ssl, "0\r\n\r\n");
}

bool TrackingService::State::answer(SSL* ssl, const RecordedRequest& request,
                                    const ScriptedAnswer& scripted) {
    if (scripted.delay.count() > 0 && !pause(scripted.delay)) {
        return false;
    }
    if (scripted.stall) {
        waitForStop();
        return false;
    }
    if (scripted.closeWithoutAnswer) {
        return false;
    }
    auto clientConnection = request.header("Connection");
    const bool closeAfter = scripted.closeConnection ||
                            (clientConnection && equalsIgnoringCase(*clientConnection, "close"));
    const bool bodyless = request.method == "HEAD" || scripted.status == 204 ||
                          scripted.status == 304 || scripted.status < 200;

    std::string head = "HTTP/1.1 " + std::to_string(scripted.status) + " " +
                       reasonPhrase(scripted.status) + "\r\n";
    for (const auto& [name, value] : scripted.headerFields) {
        head.append(name).append(": ").append(value).append("\r\n");
    }
    const bool chunked =
        scripted.streamedBody && !bodyless && !findField(scripted.headerFields, "Content-Length");
    if (chunked) {
        head += "Transfer-Encoding: chunked\r\n";
    } else if (!findField(scripted.headerFields, "Content-Length") && scripted.status != 204 &&
               scripted.status != 304 && scripted.status >= 200) {
        head += "Content-Length: " + std::to_string(scripted.body.size()) + "\r\n";
    }
    if (!findField(scripted.headerFields, "Connection")) {
        head += closeAfter ? "Connection: close\r\n" : "Connection: keep-alive\r\n";
    }
    head += "\r\n";
    const std::string_view body = bodyless ? std::string_view() : std::string_view(scripted.body);

    if (scripted.streamedBody && !bodyless) {
        if (!writeAll(ssl, head) || !stream(ssl, scripted, chunked)) {
            return false;
        }
    } else if (scripted.closeAfterBodyBytes) {
        const auto sent = std::min(*scripted.closeAfterBodyBytes, body.size());
        writeAll(ssl, head + std::string(body.substr(0, sent)));
        // Dropped without a TLS close: the peer sees the connection vanish.
        return false;
    } else if (scripted.trickleInterval.count() > 0) {
        if (!writeAll(ssl, head)) {
            return false;
        }
        for (char byte : body) {
            if (!pause(scripted.trickleInterval) || !writeAll(ssl, std::string_view(&byte, 1))) {
                return false;
            }
        }
    } else if (!writeAll(ssl, head + std::string(body))) {
        return false;
    }
    if (closeAfter) {
        SSL_shutdown(ssl);
        return false;
    }
    return true;
}

TrackingService::TrackingService(TrackingServiceOptions options)
    : state_(std::make_shared<State>()) {
    state_->options = std::move(options);
    state_->authority = state_->options.authority
                            ? state_->options.authority
                            : std::make_shared<const TestCertificateAuthority>();
    state_->context.reset(
        makeServerContext(state_->authority->issueServerIdentity(state_->options.hostNames)));
    State* state = state_.get();
    state_->listener = std::make_unique<LoopbackListener>(
        state_->options.port, [state](int fd, int id) { state->serve(fd, id); });
}

TrackingService::~TrackingService() {
    stop();
}

void TrackingService::stop() {
    {
        std::lock_guard lock(state_->mutex);
        state_->stopping = true;
    }
    state_->changed.notify_all();
    state_->listener->stop();
}

void TrackingService::setHandler(RequestHandler handler) {
    std::lock_guard lock(state_->mutex);
    state_->handler = std::move(handler);
}

std::uint16_t TrackingService::port() const {
    return state_->listener->port();
}

std::string TrackingService::baseURL(const std::string& host) const {
    return "https://" + host + ":" + std::to_string(port());
}

const std::string& TrackingService::caFile() const {
    return state_->authority->certificateFile();
}

const std::string& TrackingService::caPem() const {
    return state_->authority->certificatePem();
}

std::vector<RecordedRequest> TrackingService::requests() const {
    std::lock_guard lock(state_->mutex);
    return state_->requests;
}

std::size_t TrackingService::requestCount() const {
    std::lock_guard lock(state_->mutex);
    return state_->requests.size();
}

bool TrackingService::waitForRequests(std::size_t count, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(state_->mutex);
    return state_->changed.wait_for(lock, timeout,
                                    [&] { return state_->requests.size() >= count; });
}

int TrackingService::connectionsAccepted() const {
    return state_->listener->accepted();
}

int TrackingService::maxOpenConnections() const {
    return state_->listener->maxOpen();
}

// ---- CONNECT proxy ----

struct ConnectProxy::State {
    std::uint16_t targetPort = 0;
    mutable std::mutex mutex;
    std::vector<std::string> targets;
    std::unique_ptr<LoopbackListener> listener;

    void serve(int fd);
};

namespace {

bool sendAll(int fd, std::string_view data) {
    while (!data.empty()) {
        const ssize_t n = send(fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (n <= 0) {
            return false;
        }
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// Copies bytes both ways until one side closes.
void relay(int a, int b) {
    char buffer[16 * 1024];
    for (;;) {
        pollfd fds[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            return;
        }
        for (int i = 0; i < 2; ++i) {
            if (fds[i].revents == 0) {
                continue;
            }
            const ssize_t n = recv(fds[i].fd, buffer, sizeof buffer, 0);
            if (n <= 0 ||
                !sendAll(fds[1 - i].fd, std::string_view(buffer, static_cast<std::size_t>(n)))) {
                return;
            }
        }
    }
}

}  // namespace

void ConnectProxy::State::serve(int fd) {
    std::string head;
    char buffer[4096];
    std::size_t end;
    while ((end = head.find("\r\n\r\n")) == std::string::npos) {
        const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0 || head.size() > std::size_t{64} * 1024) {
            return;
        }
        head.append(buffer, static_cast<std::size_t>(n));
    }
    std::string rest = head.substr(end + 4);
    std::string requestLine = head.substr(0, head.find("\r\n"));
    auto firstSpace = requestLine.find(' ');
    auto secondSpace = requestLine.find(' ', firstSpace + 1);
    if (firstSpace == std::string::npos || secondSpace == std::string::npos ||
        requestLine.substr(0, firstSpace) != "CONNECT") {
        sendAll(
            fd,
            "HTTP/1.1 405 Method Not Allowed\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
        return;
    }
    {
        std::lock_guard lock(mutex);
        targets.push_back(requestLine.substr(firstSpace + 1, secondSpace - firstSpace - 1));
    }
    const int upstream = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(targetPort);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (upstream < 0 ||
        connect(upstream, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        sendAll(fd, "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
        if (upstream >= 0) {
            close(upstream);
        }
        return;
    }
    if (sendAll(fd, "HTTP/1.1 200 Connection established\r\n\r\n") &&
        (rest.empty() || sendAll(upstream, rest))) {
        relay(fd, upstream);
    }
    close(upstream);
}

ConnectProxy::ConnectProxy(std::uint16_t targetPort) : state_(std::make_shared<State>()) {
    state_->targetPort = targetPort;
    State* state = state_.get();
    state_->listener =
        std::make_unique<LoopbackListener>(0, [state](int fd, int) { state->serve(fd); });
}

ConnectProxy::~ConnectProxy() {
    state_->listener->stop();
}

std::uint16_t ConnectProxy::port() const {
    return state_->listener->port();
}

std::string ConnectProxy::url() const {
    return "http://127.0.0.1:" + std::to_string(port());
}

std::vector<std::string> ConnectProxy::connectTargets() const {
    std::lock_guard lock(state_->mutex);
    return state_->targets;
}

}  // namespace quillfern::testing
