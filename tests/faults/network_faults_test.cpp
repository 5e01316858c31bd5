// Network faults, through the real URL session against the local tracking
// service: every class of transport failure, a service that accepts and never
// answers, one that closes during the TLS handshake, and answers of many
// megabytes. In every case the handler runs exactly once, the flag is set only
// when the answer was accepted, and no other entry of the defaults file is
// lost.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <string>

#include "download_check/download_check_request.h"
#include "faults/live_platform.h"
#include "platform/error.h"
#include "support/cases.h"
#include "support/encoded_bodies.h"
#include "tracker/completion.h"

namespace quillfern::faults {
namespace {

using testing::PrintTo;

using testing::HandshakeBehavior;
using testing::RecordedRequest;
using testing::ScriptedAnswer;

// A loopback port that refuses connections: bound, never listened on.
class RefusingPort {
  public:
    // Binding to port 0 lets the kernel choose a free port, and getsockname() then tells which
    // one. With no listen(), a connection to it is refused at once, and holding the descriptor
    // open keeps other processes from taking the port.
    RefusingPort() {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // Passed by value to bind(), but by address to getsockname(), which reads it as the size
        // of the buffer and writes back the size it used.
        socklen_t length = sizeof address;
        if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            throw std::runtime_error("cannot bind a loopback port");
        }
        // The kernel reports the port in network byte order; callers print it as a number, so it
        // is stored in host order.
        port_ = ntohs(address.sin_port);
    }
    // Closing gives the port back to the system, so the object has to outlive every attempt that
    // counts on the refusal.
    ~RefusingPort() { ::close(fd_); }
    // A copy would share the descriptor, and the second destructor would close it again.
    RefusingPort(const RefusingPort&) = delete;
    RefusingPort& operator=(const RefusingPort&) = delete;
    std::uint16_t port() const { return port_; }

  private:
    int fd_ = -1;
    std::uint16_t port_ = 0;
};

// A JSON array of about `bytes` bytes.
std::string bigJsonArray(std::size_t bytes) {
    // Each round adds 39 bytes, so the result runs past the request by at most 38. For 100 the
    // size goes 1, 40, 79, 118, and 118 bytes are returned.
    std::string text = "[";
    while (text.size() < bytes) {
        text += "\"abcdefghijklmnopqrstuvwxyz0123456789\",";
    }
    // The comma after the last element becomes the closing bracket. This needs `bytes` to be at
    // least 2; otherwise the loop adds nothing and the opening bracket is what gets replaced.
    text.back() = ']';
    return text;
}

// A JSON object of `bytes` bytes whose one member is a long text: big, yet
// cheap to read (also under the sanitizers).
std::string paddedJsonObject(std::size_t bytes) {
    std::string text = R"({"padding":")";
    // The 2 leaves room for the closing quote and brace, which makes the length exact: for 20
    // bytes, the 12 of the opening plus 6 of padding plus 2. `bytes` must be at least 14, or the
    // unsigned subtraction wraps around.
    text.append(bytes - text.size() - 2, 'p');
    return text + "\"}";
}

// A JSON answer in gzip coding.
ScriptedAnswer gzipped(std::string body) {
    // The body has to be compressed already: it is sent as given, and the header field below
    // merely declares its coding.
    ScriptedAnswer answer = ScriptedAnswer::text(200, std::move(body));
    answer.headerFields.emplace_back("Content-Encoding", "gzip");
    return answer;
}

// Chooses the checks at the end of the test: Tracked has a branch of its own that returns early,
// while the two error kinds share the failure checks and differ in the domain and code expected.
enum class Expect {
    Tracked,      // the success text, no error, the flag set
    ReaderError,  // the failure text and the JSON reader's error
    URLError,     // the failure text and an NSURLErrorDomain error of `code`
};

// One row of the table. The test skips `configure` and `answer` when they are null, so a row names
// just the parts it changes.
struct NetworkCase {
    const char* name;
    Expect expect;
    std::int64_t code;  // for URLError
    // Sets up the service (and what the session connects to).
    std::function<void(LivePlatformOptions&)> configure = nullptr;
    std::function<ScriptedAnswer(const RecordedRequest&)> answer = nullptr;
    // The request's idle timeout, in seconds.
    double timeout = 60.0;
    // A different endpoint, for failures before any connection.
    std::function<std::string()> endpoint = nullptr;
};

// Starts from a complete, well-formed 200 answer, so that a failure comes from what `change` does
// to it and not from its content.
ScriptedAnswer closing(std::function<void(ScriptedAnswer&)> change) {
    ScriptedAnswer answer = ScriptedAnswer::text(200, "{\"tracked\":true}");
    change(answer);
    return answer;
}

std::vector<NetworkCase> networkCases() {
    // Static because the lambda below runs long after this function has returned; the port must
    // still be bound then, and a static can be used without a capture.
    static RefusingPort refusing;
    return {
        {.name = "ConnectionRefused",
         .expect = Expect::URLError,
         .code = platform::NSURLErrorCannotConnectToHost,
         .configure =
             [](LivePlatformOptions& o) {
                 o.connectTo = "127.0.0.1:" + std::to_string(refusing.port());
             },
         .answer = nullptr},
        // A label longer than DNS allows fails in the resolver itself, before
        // any query could leave the machine.
        {.name = "HostNotFound",
         .expect = Expect::URLError,
         .code = platform::NSURLErrorCannotFindHost,
         .configure = nullptr,
         .answer = nullptr,
         .timeout = 60.0,
         .endpoint =
             [] {
                 // DNS allows 63 bytes in a label, so 64 is the shortest that is refused.
                 return "https://" + std::string(64, 'a') + ".quillfern.test" +
                        download_check::kEndpointPath;
             }},
        {.name = "UntrustedCertificate",
         .expect = Expect::URLError,
         .code = platform::NSURLErrorServerCertificateUntrusted,
         .configure = [](LivePlatformOptions& o) { o.trustService = false; },
         .answer = nullptr},
        {.name = "CertificateForAnotherHost",
         .expect = Expect::URLError,
         .code = platform::NSURLErrorServerCertificateUntrusted,
         .configure =
             [](LivePlatformOptions& o) { o.service.hostNames = {"elsewhere.quillfern.test"}; },
         .answer = nullptr},
        {.name = "ClosedDuringTheHandshake",
         .expect = Expect::URLError,
         .code = platform::NSURLErrorSecureConnectionFailed,
         .configure =
             [](LivePlatformOptions& o) {
                 // A close ends the attempt with a handshake error, whereas the stall in the next
                 // row leaves nothing but the timeout to end it.
                 o.service.handshake = HandshakeBehavior::CloseDuringHandshake;
             },
         .answer = nullptr},
        {.name = "SilentDuringTheHandshake",
         .expect = Expect::URLError,
         .code = platform::NSURLErrorTimedOut,
         .configure =
             [](LivePlatformOptions& o) { o.service.handshake = HandshakeBehavior::Stall; },
         .answer = nullptr,
         .timeout = 1.0},
        {.name = "AcceptsAndNeverAnswers",
         .expect = Expect::URLError,
         .code = platform::NSURLErrorTimedOut,
         .configure = nullptr,
         .answer = [](const RecordedRequest&) { return ScriptedAnswer::stalled(); },
         .timeout = 1.0},
        {.name = "ClosesWithoutAnswer",
         .expect = Expect::URLError,
         .code = platform::NSURLErrorBadServerResponse,
         .configure = nullptr,
         .answer =
             [](const RecordedRequest&) {
                 // The connection ends before any answer, which is expected as a bad server
                 // response; the next row, cut inside the body, is expected as a lost connection.
                 return closing([](ScriptedAnswer& a) { a.closeWithoutAnswer = true; });
             }},
        {.name = "ClosesInTheMiddleOfTheBody",
         .expect = Expect::URLError,
         .code = platform::NSURLErrorNetworkConnectionLost,
         .configure = nullptr,
         .answer =
             [](const RecordedRequest&) {
                 // The body has 16 bytes, so the client gets `{"tra` and then the end of the
                 // connection.
                 return closing([](ScriptedAnswer& a) { a.closeAfterBodyBytes = 5; });
             }},
        {.name = "StallsInTheMiddleOfTheBody",
         .expect = Expect::URLError,
         .code = platform::NSURLErrorTimedOut,
         .configure = nullptr,
         .answer =
             [](const RecordedRequest&) {
                 // The 5 s interval must stay longer than the 1 s idle timeout of this row; with a
                 // shorter one the body could arrive in time.
                 return closing(
                     [](ScriptedAnswer& a) { a.trickleInterval = std::chrono::seconds(5); });
             },
         .timeout = 1.0},
        {.name = "RedirectsForever",
         .expect = Expect::URLError,
         .code = platform::NSURLErrorHTTPTooManyRedirects,
         .configure = nullptr,
         .answer =
             [](const RecordedRequest&) {
                 // The handler ignores the request and gives the same redirect again for the
                 // address it redirects to, so the chain ends only when the session gives up.
                 return ScriptedAnswer::redirect(307, download_check::endpointText() + "?again");
             }},
        {.name = "RedirectsToPlainHTTP",
         .expect = Expect::URLError,
         .code = platform::NSURLErrorUnknown,
         .configure = nullptr,
         .answer =
             [](const RecordedRequest&) {
                 // The target drops from https to http, and the row expects an error instead of a
                 // followed redirect.
                 return ScriptedAnswer::redirect(302, "http://127.0.0.1/api/api/download-check");
             }},
        {.name = "ServiceUnavailableWithJson",
         .expect = Expect::URLError,
         .code = platform::NSURLErrorBadServerResponse,
         .configure = nullptr,
         .answer = [](const RecordedRequest&) { return ScriptedAnswer::text(503, "{}"); }},
        {.name = "ManyMegabytesOfJson",
         .expect = Expect::Tracked,
         .code = 0,
         .configure = nullptr,
         .answer =
             [](const RecordedRequest&) {
                 // 8 MiB is half of what the session takes. The array comes to 8388628 bytes, 20
                 // more than asked for, which does not matter this far below the limit.
                 return ScriptedAnswer::text(200, bigJsonArray(8 << 20));
             }},
        {.name = "ManyMegabytesOfNotJson",
         .expect = Expect::ReaderError,
         .code = 0,
         .configure = nullptr,
         .answer =
             [](const RecordedRequest&) {
                 // Also well below the size limit, so the whole body reaches the JSON reader and
                 // the error is the reader's, not the session's.
                 return ScriptedAnswer::text(200, std::string(8 << 20, 'x'), "text/plain");
             }},
        // The session takes 16 MiB of body, counted after decoding, and no more.
        {.name = "FifteenMebibytesOfJson",
         .expect = Expect::Tracked,
         .code = 0,
         .configure = nullptr,
         .answer =
             [](const RecordedRequest&) {
                 return ScriptedAnswer::text(200, paddedJsonObject(15 << 20));
             }},
        {.name = "JsonPastTheSizeLimit",
         .expect = Expect::URLError,
         .code = platform::NSURLErrorDataLengthExceedsMaximum,
         .configure = nullptr,
         .answer =
             [](const RecordedRequest&) {
                 // One byte over the limit, 16777217 in all. It takes the builder with the exact
                 // length: bigJsonArray() may overshoot.
                 return ScriptedAnswer::text(200, paddedJsonObject((16 << 20) + 1));
             }},
        {.name = "GzipJsonWithinTheSizeLimit",
         .expect = Expect::Tracked,
         .code = 0,
         .configure = nullptr,
         .answer =
             [](const RecordedRequest&) { return gzipped(testing::gzipBomb("{}", ' ', 15)); }},
        {.name = "GzipBombOfJson",
         .expect = Expect::URLError,
         .code = platform::NSURLErrorDataLengthExceedsMaximum,
         .configure = nullptr,
         .answer =
             [](const RecordedRequest&) { return gzipped(testing::gzipBomb("{}", ' ', 1024)); }},
        {.name = "ManyMegabytesOfJsonCutShort",
         .expect = Expect::URLError,
         .code = platform::NSURLErrorNetworkConnectionLost,
         .configure = nullptr,
         .answer =
             [](const RecordedRequest&) {
                 ScriptedAnswer a = ScriptedAnswer::text(200, bigJsonArray(8 << 20));
                 // The cut at 4 MiB lies below the size limit, so the lost connection is the error
                 // to expect, and the half array must not count as an answer.
                 a.closeAfterBodyBytes = 4 << 20;
                 return a;
             }},
    };
}

// Holds no state: each case builds its own platform, service and defaults file in the test body.
class NetworkFaultTest : public ::testing::TestWithParam<NetworkCase> {};

// Prepares the service, runs one attempt, waits until the handler can no longer run, and only then
// compares the outcome and the defaults file with the state before.
TEST_P(NetworkFaultTest, OneAnswerTheRightFlagAndNothingLost) {
    const NetworkCase& c = GetParam();
    LivePlatformOptions options;
    if (c.configure) {
        // Has to come before the platform is built, since the options are handed to its
        // constructor.
        c.configure(options);
    }
    LivePlatform live(options);
    if (c.answer) {
        // Installed before the attempt starts, so that its first request already meets this
        // answer.
        live.service.setHandler(c.answer);
    }
    // Taken before the attempt, as the reference for both endings: entry by entry after a success,
    // byte for byte after a failure.
    const std::string before = readFile(live.defaultsPath);

    OutcomeLog log(live.defaults);
    live.startAttempt(log.handler(), c.timeout, c.endpoint ? c.endpoint() : std::string());
    ASSERT_TRUE(log.waitFor(1));
    // Once the library has let go of the handler, it cannot run again.
    ASSERT_TRUE(log.waitUntilReleased());
    // One element means one handler, and its value is the number of calls. Checked after the
    // release, it would also show a late second call as 2.
    ASSERT_EQ(log.callsPerHandler(), std::vector<int>{1});

    const Outcome outcome = log.outcomes().at(0);
    EXPECT_EQ(outcome.thread, live.session->sessionThreadId());
    // Fatal, because the text is dereferenced below.
    ASSERT_TRUE(outcome.text.has_value());
    if (c.expect == Expect::Tracked) {
        EXPECT_EQ(*outcome.text, tracker::kSuccessMessage);
        EXPECT_EQ(outcome.error, nullptr);
        // The flag must read as set while the handler runs, not just afterwards; the next check
        // looks for it in the file itself.
        EXPECT_TRUE(outcome.flagWhenCalled);
        EXPECT_TRUE(live.flagInFile());
        auto entries = entriesInFile(live.defaultsPath);
        ASSERT_TRUE(entries.has_value());
        EXPECT_EQ(entries->at(kLaunchKey), "<true/>");
        // With the new flag taken out, what remains must equal the entries from before, which
        // shows that none was lost, changed or added.
        entries->erase(kLaunchKey);
        EXPECT_EQ(entries, entriesOf(before));
        return;
    }
    EXPECT_EQ(*outcome.text, tracker::kFailureMessage);
    // Fatal, because the checks below dereference the error.
    ASSERT_NE(outcome.error, nullptr);
    if (c.expect == Expect::ReaderError) {
        EXPECT_EQ(outcome.error->domain(), platform::NSCocoaErrorDomain);
        EXPECT_EQ(outcome.error->code(), platform::NSPropertyListReadCorruptError);
    } else {
        EXPECT_EQ(outcome.error->domain(), platform::NSURLErrorDomain);
        EXPECT_EQ(outcome.error->code(), c.code) << outcome.error->localizedDescription();
    }
    // A failed attempt must leave the flag clear both as the handler saw it and on disk, so that a
    // failure is never recorded as tracked.
    EXPECT_FALSE(outcome.flagWhenCalled);
    EXPECT_FALSE(live.flagInFile());
    // Not a byte of the defaults file changed.
    EXPECT_EQ(readFile(live.defaultsPath), before);
}

// googletest needs each generated name to be unique and made of letters, digits and underscores,
// which a new row's name has to respect.
INSTANTIATE_TEST_SUITE_P(Faults, NetworkFaultTest, ::testing::ValuesIn(networkCases()),
                         testing::CaseName());

}  // namespace
}  // namespace quillfern::faults
