// The local tracking service: a real HTTPS server on loopback that records
// each request and answers it as the test's handler scripts, from plain
// answers to stalls, drops, trickles and streamed bodies.
#include "support/tracking_service.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <exception>
#include <memory>
#include <mutex>

#include "support/loopback_listener.h"
#include "support/tls_http.h"

namespace quillfern::testing {

std::optional<std::string> RecordedRequest::header(std::string_view name) const {
    return findField(headerFields, name);
}

// An empty contentType leaves the field out altogether.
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

// Shared by the test's thread and the connection threads. mutex guards handler, requests and
// stopping; changed is notified both for a recorded request and for stopping, so each wait needs
// its own predicate.
struct TrackingService::State {
    TrackingServiceOptions options;
    // Holding the authority also keeps its temporary folder, and so the path given by caFile(), in
    // existence.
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
        // wait_for returns the predicate's value, true when stopping, hence the negation. A
        // wake-up for a new request leaves the predicate false, and the wait goes on for the time
        // that remains.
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

// Handles one connection from handshake to end, one request at a time, and so blocks its thread
// throughout. SSL_set_fd does not pass ownership of fd, so freeing the SSL object leaves the
// descriptor open.
void TrackingService::State::serve(int fd, int id) {
    if (options.handshake == HandshakeBehavior::Stall) {
        waitForStop();
        return;
    }
    if (options.handshake == HandshakeBehavior::CloseDuringHandshake) {
        char hello[512];
        pollfd readable{fd, POLLIN, 0};
        // Waits up to 10 seconds for the client's first bytes, so that the close falls inside the
        // handshake and not before it.
        if (poll(&readable, 1, 10'000) > 0) {
            [[maybe_unused]] auto n = recv(fd, hello, sizeof hello, 0);
        }
        return;
    }
    std::unique_ptr<SSL, Deleter<SSL, SSL_free>> ssl(SSL_new(context.get()));
    if (!ssl || SSL_set_fd(ssl.get(), fd) != 1 || SSL_accept(ssl.get()) != 1) {
        // OpenSSL's error queue belongs to the thread; clearing it keeps a failed handshake, which
        // some tests provoke, from showing up in later calls.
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
            // The request is recorded before it is answered, so waitForRequests sees it even if
            // the answer stalls. The handler is copied and run outside the lock: it may then call
            // requests() or setHandler() without deadlock, and replacing it does not destroy the
            // copy in use.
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
                // An exception must not leave the connection's thread, so its message becomes a
                // 500 answer that the client can show.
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

// The head must already be sent. An empty piece is skipped and the stream continues; only a
// nothing from streamedBody ends it.
bool TrackingService::State::stream(SSL* ssl, const ScriptedAnswer& scripted, bool chunked) {
    auto send = [&](std::string_view piece) {
        if (piece.empty()) {
            return true;  // an empty chunk would end the body
        }
        if (!chunked) {
            return writeAll(ssl, piece);
        }
        char size[32];
        // Chunk sizes are hexadecimal: a piece of 26 bytes goes out as "1a", CRLF, the bytes,
        // CRLF.
        std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
        return writeAll(ssl, size) && writeAll(ssl, piece) && writeAll(ssl, "\r\n");
    };
    if (!send(scripted.body)) {
        return false;
    }
    while (auto piece = scripted.streamedBody()) {
        // Checked for each piece, since an endless body would otherwise keep the thread running
        // after stop().
        if (isStopping() || !send(*piece)) {
            return false;
        }
    }
    // The zero-size chunk marks the end of a chunked body. Without chunking, the Content-Length
    // named by the script tells the client where it ends.
    return !chunked || writeAll(ssl, "0\r\n\r\n");
}

// The script's options are tried in a fixed order: delay, stall, close without answer, then the
// body as streamed, cut short, trickled or whole. An earlier one wins, so closeAfterBodyBytes has
// no effect on a streamed body that is sent.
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
    // HTTP gives these answers no body. Sending one would make the client read its bytes as the
    // start of the next answer on a kept connection.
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
        // Without a length or chunking the client could not find the end of the body on a kept
        // connection. A HEAD answer still announces the length of the body it leaves out, while
        // 1xx, 204 and 304 get no such field.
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
        // With a body of 10 bytes and a limit of 4, the head announces 10 and 4 follow. A limit
        // beyond the body is cut to its size.
        const auto sent = std::min(*scripted.closeAfterBodyBytes, body.size());
        writeAll(ssl, head + std::string(body.substr(0, sent)));
        // Dropped without a TLS close: the peer sees the connection vanish.
        return false;
    } else if (scripted.trickleInterval.count() > 0) {
        if (!writeAll(ssl, head)) {
            return false;
        }
        for (char byte : body) {
            // The pause comes before each byte, so 5 bytes at 100 ms take at least half a second.
            // It also ends early when the service stops.
            if (!pause(scripted.trickleInterval) || !writeAll(ssl, std::string_view(&byte, 1))) {
                return false;
            }
        }
    } else if (!writeAll(ssl, head + std::string(body))) {
        return false;
    }
    if (closeAfter) {
        // Sends the TLS close notice, which lets the client tell a finished connection from one
        // that was cut off.
        SSL_shutdown(ssl);
        return false;
    }
    return true;
}

// The listener is made last because connections can arrive as soon as it exists, and serve needs
// the options and the context by then.
TrackingService::TrackingService(TrackingServiceOptions options)
    : state_(std::make_shared<State>()) {
    state_->options = std::move(options);
    state_->authority = state_->options.authority
                            ? state_->options.authority
                            : std::make_shared<const TestCertificateAuthority>();
    state_->context.reset(
        makeServerContext(state_->authority->issueServerIdentity(state_->options.hostNames)));
    // A raw pointer, because a shared_ptr held by the listener's callback would form a cycle with
    // State, which owns the listener, and neither would be freed.
    State* state = state_.get();
    state_->listener = std::make_unique<LoopbackListener>(
        state_->options.port, [state](int fd, int id) { state->serve(fd, id); });
}

TrackingService::~TrackingService() {
    stop();
}

// The flag is set and announced before the listener is stopped, because threads in waitForStop or
// pause must wake before they can finish. Setting it under the mutex ensures that no waiter misses
// it between testing its predicate and going to sleep.
void TrackingService::stop() {
    {
        std::lock_guard lock(state_->mutex);
        state_->stopping = true;
    }
    state_->changed.notify_all();
    state_->listener->stop();
}

// Applies from the next recorded request on; one already being answered keeps the handler it
// copied.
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

// Returns a copy made under the lock, since connection threads may append at any moment and would
// invalidate references.
std::vector<RecordedRequest> TrackingService::requests() const {
    std::lock_guard lock(state_->mutex);
    return state_->requests;
}

std::size_t TrackingService::requestCount() const {
    std::lock_guard lock(state_->mutex);
    return state_->requests.size();
}

// Counts every request since the service started, so it returns true at once when enough have
// already come. Stopping the service does not end the wait early.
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

}  // namespace quillfern::testing
