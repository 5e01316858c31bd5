// The libcurl URL session against the local HTTPS tracking service.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <any>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/curl/curl_url_session.h"
#include "platform/error.h"
#include "support/cases.h"
#include "support/process.h"
#include "support/test_ca.h"
#include "support/tracking_service.h"

namespace quillfern {
namespace {

using testing::PrintTo;

using namespace std::chrono_literals;
using platform::DataPtr;
using platform::URLRequest;
using platform::URLResponsePtr;
using platform::curl_impl::CurlURLSession;
using testing::HandshakeBehavior;
using testing::RecordedRequest;
using testing::ScriptedAnswer;
using testing::TestCertificateAuthority;
using testing::TrackingService;
using testing::TrackingServiceOptions;

// The production name of the service; tests map it to the loopback service.
constexpr const char* kServiceHost = "downloads.quillfern.invalid";
// Another name the test certificate also covers.
constexpr const char* kOtherHost = "mirror.quillfern.invalid";
// Waits for answers are bounded only so that a fault cannot hang the run;
// they are generous for sanitizer builds.
constexpr auto kAnswerWait = 30s;

std::string serviceURL(const std::string& path, const std::string& host = kServiceHost) {
    return "https://" + host + path;
}

URLRequest makeRequest(const std::string& url, const std::string& method = "GET",
                       const std::optional<std::string>& body = std::nullopt,
                       double timeout = 20.0) {
    auto parsed = platform::URL::fromString(url);
    if (!parsed) {
        throw std::invalid_argument("not a URL: " + url);
    }
    URLRequest request(*parsed, platform::CachePolicy::UseProtocolCachePolicy, timeout);
    request.httpMethod = method;
    if (body) {
        request.httpBody = std::make_shared<const platform::Data>(body->begin(), body->end());
    }
    return request;
}

std::string textOf(const DataPtr& data) {
    return data ? std::string(data->begin(), data->end()) : "";
}

std::optional<std::string> userInfoText(const ErrorPtr& error, std::string_view key) {
    auto it = error->userInfo().find(std::string(key));
    if (it == error->userInfo().end()) {
        return std::nullopt;
    }
    if (const auto* text = std::any_cast<std::string>(&it->second)) {
        return *text;
    }
    return std::nullopt;
}

std::optional<std::string> responseField(const URLResponsePtr& response, std::string_view name) {
    for (const auto& [key, value] : response->allHeaderFields) {
        if (key.size() == name.size() &&
            std::equal(key.begin(), key.end(), name.begin(), [](char a, char b) {
                return std::tolower(static_cast<unsigned char>(a)) ==
                       std::tolower(static_cast<unsigned char>(b));
            })) {
            return value;
        }
    }
    return std::nullopt;
}

struct Outcome {
    DataPtr body;
    URLResponsePtr response;
    ErrorPtr error;
    std::thread::id thread;
};

// Collects the completions of any number of tasks.
class Completions {
  public:
    platform::DataTaskCompletion completion() {
        auto state = state_;
        return [state](DataPtr body, URLResponsePtr response, ErrorPtr error) {
            {
                std::lock_guard lock(state->mutex);
                state->outcomes.push_back({std::move(body), std::move(response), std::move(error),
                                           std::this_thread::get_id()});
            }
            state->changed.notify_all();
        };
    }

    bool waitFor(std::size_t count, std::chrono::milliseconds timeout = kAnswerWait) const {
        std::unique_lock lock(state_->mutex);
        return state_->changed.wait_for(lock, timeout,
                                        [&] { return state_->outcomes.size() >= count; });
    }

    std::vector<Outcome> outcomes() const {
        std::lock_guard lock(state_->mutex);
        return state_->outcomes;
    }

  private:
    struct State {
        std::mutex mutex;
        std::condition_variable changed;
        std::vector<Outcome> outcomes;
    };
    std::shared_ptr<State> state_ = std::make_shared<State>();
};

// Runs one task to its end.
Outcome fetch(CurlURLSession& session, URLRequest request) {
    Completions completions;
    session.dataTask(std::move(request), completions.completion())->resume();
    if (!completions.waitFor(1)) {
        throw std::runtime_error("no answer");
    }
    return completions.outcomes().front();
}

void expectURLError(const Outcome& outcome, std::int64_t code, const std::string& url) {
    EXPECT_EQ(outcome.body, nullptr);
    EXPECT_EQ(outcome.response, nullptr);
    ASSERT_NE(outcome.error, nullptr);
    EXPECT_EQ(outcome.error->domain(), platform::NSURLErrorDomain);
    EXPECT_EQ(outcome.error->code(), code) << outcome.error->localizedDescription();
    EXPECT_EQ(userInfoText(outcome.error, platform::NSErrorFailingURLStringKey), url);
    auto description = userInfoText(outcome.error, NSLocalizedDescriptionKey);
    ASSERT_TRUE(description.has_value());
    EXPECT_GT(description->size(), 10u);
    EXPECT_EQ(description->back(), '.') << *description;
}

// Sets or removes environment variables for a scope.
class ScopedEnvironment {
  public:
    ScopedEnvironment(std::map<std::string, std::optional<std::string>> values) {
        for (const auto& [name, value] : values) {
            const char* old = std::getenv(name.c_str());
            saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
            apply(name, value);
        }
    }
    ~ScopedEnvironment() {
        for (const auto& [name, value] : saved_) {
            apply(name, value);
        }
    }

  private:
    static void apply(const std::string& name, const std::optional<std::string>& value) {
        if (value) {
            setenv(name.c_str(), value->c_str(), 1);
        } else {
            unsetenv(name.c_str());
        }
    }
    std::map<std::string, std::optional<std::string>> saved_;
};

// Proxy settings of the machine must not reach the tests.
const std::map<std::string, std::optional<std::string>> kNoProxy = {
    {"https_proxy", std::nullopt}, {"HTTPS_PROXY", std::nullopt}, {"all_proxy", std::nullopt},
    {"ALL_PROXY", std::nullopt},   {"no_proxy", std::nullopt},    {"NO_PROXY", std::nullopt}};

// Options that trust `caFile` and nothing else of the system store's file.
CurlURLSession::Options trusting(const std::string& caFile) {
    CurlURLSession::Options options;
    options.caFile = caFile;
    return options;
}

class URLSessionTest : public ::testing::Test {
  protected:
    URLSessionTest()
        : environment_(kNoProxy), service_(serviceNamed({kServiceHost, kOtherHost, "localhost"})) {}

    static TrackingServiceOptions serviceNamed(std::vector<std::string> hostNames) {
        TrackingServiceOptions options;
        options.hostNames = std::move(hostNames);
        return options;
    }

    // A session that trusts the service's CA and maps every host to it.
    std::unique_ptr<CurlURLSession> mappedSession(TrackingService& service,
                                                  CurlURLSession::Options options = {}) {
        if (!options.caFile) {
            options.caFile = service.caFile();
        }
        options.connectTo.push_back("::127.0.0.1:" + std::to_string(service.port()));
        return std::make_unique<CurlURLSession>(std::move(options));
    }

    std::unique_ptr<CurlURLSession> mappedSession() { return mappedSession(service_); }

    ScopedEnvironment environment_;
    TrackingService service_;
};

// ---- Answers of the service ----

struct AnswerCase {
    const char* name;
    ScriptedAnswer answer;
    double timeout;
    // Expected: an HTTP answer with this status and body, or an error code.
    std::optional<long> status;
    std::string body;
    std::optional<std::int64_t> errorCode;
};

ScriptedAnswer withField(ScriptedAnswer answer, std::string name, std::string value) {
    answer.headerFields.emplace_back(std::move(name), std::move(value));
    return answer;
}

ScriptedAnswer delayed(ScriptedAnswer answer, std::chrono::milliseconds delay) {
    answer.delay = delay;
    return answer;
}

ScriptedAnswer trickled(ScriptedAnswer answer, std::chrono::milliseconds interval) {
    answer.trickleInterval = interval;
    return answer;
}

ScriptedAnswer cutAfter(ScriptedAnswer answer, std::size_t bytes) {
    answer.closeAfterBodyBytes = bytes;
    return answer;
}

ScriptedAnswer closedWithoutAnswer() {
    ScriptedAnswer answer;
    answer.closeWithoutAnswer = true;
    return answer;
}

class AnswerTest : public URLSessionTest, public ::testing::WithParamInterface<AnswerCase> {};

TEST_P(AnswerTest, DeliversWhatTheServiceSent) {
    const AnswerCase& c = GetParam();
    service_.setHandler([&](const RecordedRequest&) { return c.answer; });
    auto session = mappedSession();
    const std::string url = serviceURL("/api/api/download-check");

    const auto started = std::chrono::steady_clock::now();
    Outcome outcome = fetch(*session, makeRequest(url, "POST", "{}", c.timeout));
    const auto elapsed = std::chrono::steady_clock::now() - started;

    if (c.errorCode) {
        expectURLError(outcome, *c.errorCode, url);
    } else {
        ASSERT_EQ(outcome.error, nullptr) << outcome.error->localizedDescription();
        ASSERT_NE(outcome.body, nullptr) << "an HTTP answer always has a body";
        EXPECT_EQ(textOf(outcome.body), c.body);
        ASSERT_NE(outcome.response, nullptr);
        EXPECT_EQ(outcome.response->statusCode, *c.status);
        EXPECT_EQ(outcome.response->url, url);
        for (const auto& [name, value] : c.answer.headerFields) {
            EXPECT_EQ(responseField(outcome.response, name), value) << name;
        }
    }
    // The idle timeout never fires early, and a slow but steady answer lives
    // beyond it (a lower bound only: slow machines cannot break it).
    if (c.errorCode == platform::NSURLErrorTimedOut || c.answer.trickleInterval.count() > 0) {
        EXPECT_GE(elapsed, std::chrono::duration<double>(c.timeout));
    }
}

const std::string kLongBody(1000, 'x');

INSTANTIATE_TEST_SUITE_P(
    Answers, AnswerTest,
    ::testing::Values(AnswerCase{.name = "Ok",
                                 .answer = withField(ScriptedAnswer::text(200, R"({"ok":true})"),
                                                     "X-Answer", "yes"),
                                 .timeout = 20,
                                 .status = 200,
                                 .body = R"({"ok":true})",
                                 .errorCode = {}},
                      AnswerCase{.name = "NoContent",
                                 .answer = ScriptedAnswer::text(204, "", ""),
                                 .timeout = 20,
                                 .status = 204,
                                 .body = "",
                                 .errorCode = {}},
                      AnswerCase{.name = "EmptyOk",
                                 .answer = ScriptedAnswer::text(200, ""),
                                 .timeout = 20,
                                 .status = 200,
                                 .body = "",
                                 .errorCode = {}},
                      AnswerCase{.name = "ServerErrorKeepsBody",
                                 .answer = ScriptedAnswer::text(500, R"({"error":"down"})"),
                                 .timeout = 20,
                                 .status = 500,
                                 .body = R"({"error":"down"})",
                                 .errorCode = {}},
                      AnswerCase{
                          .name = "NotFoundPage",
                          .answer = ScriptedAnswer::text(404, "<html>no</html>", "text/html"),
                          .timeout = 20,
                          .status = 404,
                          .body = "<html>no</html>",
                          .errorCode = {}},
                      AnswerCase{.name = "DelayWithinTimeout",
                                 .answer = delayed(ScriptedAnswer::text(200, "{}"), 300ms),
                                 .timeout = 20,
                                 .status = 200,
                                 .body = "{}",
                                 .errorCode = {}},
                      AnswerCase{.name = "TrickleOutlivesTimeout",
                                 .answer = trickled(ScriptedAnswer::text(200, "0123456789"), 150ms),
                                 .timeout = 1.0,
                                 .status = 200,
                                 .body = "0123456789",
                                 .errorCode = {}},
                      AnswerCase{.name = "StallTimesOut",
                                 .answer = ScriptedAnswer::stalled(),
                                 .timeout = 0.5,
                                 .status = {},
                                 .body = "",
                                 .errorCode = platform::NSURLErrorTimedOut},
                      AnswerCase{.name = "DelayBeyondTimeout",
                                 .answer = delayed(ScriptedAnswer::text(200, "{}"), 3s),
                                 .timeout = 0.5,
                                 .status = {},
                                 .body = "",
                                 .errorCode = platform::NSURLErrorTimedOut},
                      AnswerCase{.name = "CloseMidBody",
                                 .answer = cutAfter(ScriptedAnswer::text(200, kLongBody), 100),
                                 .timeout = 20,
                                 .status = {},
                                 .body = "",
                                 .errorCode = platform::NSURLErrorNetworkConnectionLost},
                      AnswerCase{.name = "CloseWithoutAnswer",
                                 .answer = closedWithoutAnswer(),
                                 .timeout = 20,
                                 .status = {},
                                 .body = "",
                                 .errorCode = platform::NSURLErrorBadServerResponse}),
    testing::CaseName());

// ---- The request as it reaches the service ----

struct RequestCase {
    const char* name;
    std::string method;
    std::optional<std::string> body;
    platform::HeaderFields fields;
    // What the service must see.
    std::string sentBody;
    std::map<std::string, std::optional<std::string>> seenFields;
};

class RequestTest : public URLSessionTest, public ::testing::WithParamInterface<RequestCase> {};

TEST_P(RequestTest, ArrivesAsSent) {
    const RequestCase& c = GetParam();
    auto session = mappedSession();
    URLRequest request = makeRequest(serviceURL("/api/api/download-check?x=1"), c.method, c.body);
    for (const auto& [name, value] : c.fields) {
        request.setValueForHTTPHeaderField(value, name);
    }
    Outcome outcome = fetch(*session, std::move(request));
    ASSERT_EQ(outcome.error, nullptr) << outcome.error->localizedDescription();

    auto requests = service_.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, c.method);
    EXPECT_EQ(requests[0].path, "/api/api/download-check?x=1");
    EXPECT_EQ(requests[0].body.size(), c.sentBody.size());
    EXPECT_TRUE(requests[0].body == c.sentBody);
    EXPECT_EQ(requests[0].header("Host"), kServiceHost);
    EXPECT_EQ(requests[0].header("Expect"), std::nullopt) << "no 100-continue round trip";
    for (const auto& [name, value] : c.seenFields) {
        EXPECT_EQ(requests[0].header(name), value) << name;
    }
}

const std::string kBigBody(2 * 1024 * 1024, 'b');

INSTANTIATE_TEST_SUITE_P(
    Requests, RequestTest,
    ::testing::Values(RequestCase{.name = "JsonPost",
                                  .method = "POST",
                                  .body = R"({"BundleId":"a\"b","AppName":"\u00e9"})",
                                  .fields = {{"Content-Type", "application/x-www-form-urlencoded"}},
                                  .sentBody = R"({"BundleId":"a\"b","AppName":"\u00e9"})",
                                  .seenFields = {{"Content-Type",
                                                  "application/x-www-form-urlencoded"},
                                                 {"Content-Length", "38"}}},
                      RequestCase{.name = "PostWithoutBody",
                                  .method = "POST",
                                  .body = std::nullopt,
                                  .fields = {},
                                  .sentBody = "",
                                  .seenFields = {{"Content-Length", "0"}}},
                      RequestCase{.name = "BigPost",
                                  .method = "POST",
                                  .body = kBigBody,
                                  .fields = {},
                                  .sentBody = kBigBody,
                                  .seenFields = {{"Content-Length", "2097152"}}},
                      RequestCase{.name = "Get",
                                  .method = "GET",
                                  .body = std::nullopt,
                                  .fields = {{"X-Custom", "1"}},
                                  .sentBody = "",
                                  .seenFields = {{"X-Custom", "1"}}},
                      RequestCase{.name = "PutWithBody",
                                  .method = "PUT",
                                  .body = "data",
                                  .fields = {},
                                  .sentBody = "data",
                                  .seenFields = {{"Content-Length", "4"}}},
                      // A value with a line break would add a field of its own; it is left out.
                      RequestCase{.name = "FieldWithLineBreakIsDropped",
                                  .method = "GET",
                                  .body = std::nullopt,
                                  .fields = {{"X-Split", "a\r\nX-Injected: 1"}, {"X-Kept", "k"}},
                                  .sentBody = "",
                                  .seenFields = {{"X-Split", std::nullopt},
                                                 {"X-Injected", std::nullopt},
                                                 {"X-Kept", "k"}}},
                      // The session frames the message itself.
                      RequestCase{.name = "OwnContentLengthIgnored",
                                  .method = "POST",
                                  .body = "12345",
                                  .fields = {{"Content-Length", "99"}},
                                  .sentBody = "12345",
                                  .seenFields = {{"Content-Length", "5"}}}),
    testing::CaseName());

// ---- Transport failures ----

enum class Trust { ServiceCA, OtherCA, SystemStore };

struct TransportCase {
    const char* name;
    HandshakeBehavior handshake;
    Trust trust;
    // Names in the service's certificate.
    std::vector<std::string> certificateHosts;
    double timeout;
    std::int64_t code;
};

class TransportTest : public URLSessionTest, public ::testing::WithParamInterface<TransportCase> {};

TEST_P(TransportTest, FailsWithThePlatformError) {
    const TransportCase& c = GetParam();
    TrackingServiceOptions options;
    options.hostNames = c.certificateHosts;
    options.handshake = c.handshake;
    TrackingService service(options);
    TestCertificateAuthority otherAuthority;
    CurlURLSession::Options sessionOptions;
    if (c.trust == Trust::OtherCA) {
        sessionOptions.caFile = otherAuthority.certificateFile();
    } else if (c.trust == Trust::SystemStore) {
        sessionOptions = CurlURLSession::Options::fromEnvironment();
    }
    std::unique_ptr<CurlURLSession> session;
    if (c.trust == Trust::ServiceCA) {
        session = mappedSession(service);
    } else {
        sessionOptions.connectTo.push_back("::127.0.0.1:" + std::to_string(service.port()));
        session = std::make_unique<CurlURLSession>(sessionOptions);
    }
    const std::string url = serviceURL("/api/api/download-check");
    Outcome outcome = fetch(*session, makeRequest(url, "POST", "{}", c.timeout));
    expectURLError(outcome, c.code, url);
    // A certificate that is not trusted never gets as far as a request.
    if (c.code == platform::NSURLErrorServerCertificateUntrusted) {
        EXPECT_EQ(service.requestCount(), 0u);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Transport, TransportTest,
    ::testing::Values(TransportCase{.name = "UntrustedIssuer",
                                    .handshake = HandshakeBehavior::Complete,
                                    .trust = Trust::OtherCA,
                                    .certificateHosts = {kServiceHost},
                                    .timeout = 20,
                                    .code = platform::NSURLErrorServerCertificateUntrusted},
                      TransportCase{.name = "NotInSystemStore",
                                    .handshake = HandshakeBehavior::Complete,
                                    .trust = Trust::SystemStore,
                                    .certificateHosts = {kServiceHost},
                                    .timeout = 20,
                                    .code = platform::NSURLErrorServerCertificateUntrusted},
                      TransportCase{.name = "CertificateForAnotherHost",
                                    .handshake = HandshakeBehavior::Complete,
                                    .trust = Trust::ServiceCA,
                                    .certificateHosts = {"elsewhere.quillfern.invalid"},
                                    .timeout = 20,
                                    .code = platform::NSURLErrorServerCertificateUntrusted},
                      TransportCase{.name = "ClosedDuringHandshake",
                                    .handshake = HandshakeBehavior::CloseDuringHandshake,
                                    .trust = Trust::ServiceCA,
                                    .certificateHosts = {kServiceHost},
                                    .timeout = 20,
                                    .code = platform::NSURLErrorSecureConnectionFailed},
                      TransportCase{.name = "SilentDuringHandshake",
                                    .handshake = HandshakeBehavior::Stall,
                                    .trust = Trust::ServiceCA,
                                    .certificateHosts = {kServiceHost},
                                    .timeout = 0.5,
                                    .code = platform::NSURLErrorTimedOut}),
    testing::CaseName());

// A port on 127.0.0.1 that refuses connections while the object lives: bound,
// never listening.
class RefusingPort {
  public:
    RefusingPort() {
        fd_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            throw std::runtime_error("cannot bind");
        }
        socklen_t length = sizeof address;
        getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
    }
    ~RefusingPort() { close(fd_); }
    std::uint16_t port() const { return port_; }

  private:
    int fd_ = -1;
    std::uint16_t port_ = 0;
};

TEST_F(URLSessionTest, ConnectionRefused) {
    RefusingPort refusing;
    CurlURLSession session(trusting(service_.caFile()));
    const std::string url = "https://127.0.0.1:" + std::to_string(refusing.port()) + "/";
    expectURLError(fetch(session, makeRequest(url)), platform::NSURLErrorCannotConnectToHost, url);
}

// A name no resolver can look up: its first label is longer than DNS allows
// (63 octets), so the lookup fails on this machine and no query leaves it.
const std::string kUnresolvableHost = std::string(64, 'n') + ".quillfern.invalid";

TEST_F(URLSessionTest, UnknownHost) {
    CurlURLSession session(trusting(service_.caFile()));
    const std::string url = "https://" + kUnresolvableHost + "/api/api/download-check";
    expectURLError(fetch(session, makeRequest(url, "POST", "{}", 60)),
                   platform::NSURLErrorCannotFindHost, url);
}

TEST_F(URLSessionTest, PlainHTTPIsRefused) {
    auto session = mappedSession();
    const std::string url = "http://" + std::string(kServiceHost) + "/";
    Outcome outcome = fetch(*session, makeRequest(url));
    EXPECT_EQ(outcome.body, nullptr);
    ASSERT_NE(outcome.error, nullptr);
    EXPECT_EQ(outcome.error->domain(), platform::NSURLErrorDomain);
    EXPECT_EQ(service_.requestCount(), 0u);
}

// ---- Trust from the environment ----

// A folder in OpenSSL's hashed layout holding `pem`.
std::string hashedFolderWith(const std::string& folder, const std::string& pem) {
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(
        BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), &BIO_free);
    std::unique_ptr<X509, decltype(&X509_free)> cert(
        PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr), &X509_free);
    char name[16];
    std::snprintf(name, sizeof name, "%08lx.0", X509_subject_name_hash(cert.get()));
    std::ofstream(folder + "/" + name) << pem;
    return folder;
}

struct EnvironmentTrustCase {
    const char* name;
    const char* variable;
    bool trustService;
    bool succeeds;
};

class EnvironmentTrustTest : public URLSessionTest,
                             public ::testing::WithParamInterface<EnvironmentTrustCase> {};

TEST_P(EnvironmentTrustTest, ReplacesTheSystemStore) {
    const EnvironmentTrustCase& c = GetParam();
    TestCertificateAuthority other;
    testing::TempDir folder;
    const std::string pem = c.trustService ? service_.caPem() : other.certificatePem();
    const std::string value = std::string(c.variable) == "SSL_CERT_FILE"
                                  ? (c.trustService ? service_.caFile() : other.certificateFile())
                                  : hashedFolderWith(folder.path(), pem);
    std::unique_ptr<CurlURLSession> session;
    {
        std::map<std::string, std::optional<std::string>> variables = {
            {"SSL_CERT_FILE", std::nullopt}, {"SSL_CERT_DIR", std::nullopt}};
        variables[c.variable] = value;
        ScopedEnvironment environment(variables);
        auto options = CurlURLSession::Options::fromEnvironment();
        // With SSL_CERT_DIR alone the file of the system store still counts;
        // it does not hold the test CA either way.
        options.connectTo.push_back("::127.0.0.1:" + std::to_string(service_.port()));
        session = std::make_unique<CurlURLSession>(options);
    }
    const std::string url = serviceURL("/");
    Outcome outcome = fetch(*session, makeRequest(url));
    if (c.succeeds) {
        ASSERT_EQ(outcome.error, nullptr) << outcome.error->localizedDescription();
        EXPECT_EQ(textOf(outcome.body), "{}");
    } else {
        expectURLError(outcome, platform::NSURLErrorServerCertificateUntrusted, url);
    }
}

INSTANTIATE_TEST_SUITE_P(Environment, EnvironmentTrustTest,
                         ::testing::Values(EnvironmentTrustCase{.name = "CertFileWithServiceCA",
                                                                .variable = "SSL_CERT_FILE",
                                                                .trustService = true,
                                                                .succeeds = true},
                                           EnvironmentTrustCase{.name = "CertFileWithOtherCA",
                                                                .variable = "SSL_CERT_FILE",
                                                                .trustService = false,
                                                                .succeeds = false},
                                           EnvironmentTrustCase{.name = "CertDirWithServiceCA",
                                                                .variable = "SSL_CERT_DIR",
                                                                .trustService = true,
                                                                .succeeds = true},
                                           EnvironmentTrustCase{.name = "CertDirWithOtherCA",
                                                                .variable = "SSL_CERT_DIR",
                                                                .trustService = false,
                                                                .succeeds = false}),
                         testing::CaseName());

// ---- Redirects ----

struct RedirectCase {
    const char* name;
    int status;
    std::string method;
    // The method of the second request, and whether it carries the body.
    std::string followMethod;
    bool keepsBody;
};

class RedirectTest : public URLSessionTest, public ::testing::WithParamInterface<RedirectCase> {};

TEST_P(RedirectTest, FollowsAsThePlatformDoes) {
    const RedirectCase& c = GetParam();
    service_.setHandler([&](const RecordedRequest& request) {
        if (request.path == "/start") {
            return withField(ScriptedAnswer::redirect(c.status, "/next"), "X-Hop", "redirect");
        }
        return withField(ScriptedAnswer::text(200, "arrived"), "X-Hop", "final");
    });
    auto session = mappedSession();
    URLRequest request = makeRequest(serviceURL("/start"), c.method, "payload");
    request.setValueForHTTPHeaderField("application/x-www-form-urlencoded", "Content-Type");
    request.setValueForHTTPHeaderField("kept", "X-Custom");
    Outcome outcome = fetch(*session, std::move(request));

    ASSERT_EQ(outcome.error, nullptr) << outcome.error->localizedDescription();
    EXPECT_EQ(textOf(outcome.body), "arrived");
    ASSERT_NE(outcome.response, nullptr);
    EXPECT_EQ(outcome.response->statusCode, 200);
    EXPECT_EQ(outcome.response->url, serviceURL("/next"));
    // The fields of the final response, not those of the redirect.
    EXPECT_EQ(responseField(outcome.response, "X-Hop"), "final");

    auto requests = service_.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].method, c.method);
    EXPECT_EQ(requests[0].body, "payload");
    EXPECT_EQ(requests[1].path, "/next");
    EXPECT_EQ(requests[1].method, c.followMethod);
    EXPECT_EQ(requests[1].header("X-Custom"), "kept");
    if (c.keepsBody) {
        EXPECT_EQ(requests[1].body, "payload");
        EXPECT_EQ(requests[1].header("Content-Type"), "application/x-www-form-urlencoded");
    } else {
        EXPECT_EQ(requests[1].body, "");
        EXPECT_EQ(requests[1].header("Content-Length"), std::nullopt);
        EXPECT_EQ(requests[1].header("Content-Type"), std::nullopt);
    }
}

INSTANTIATE_TEST_SUITE_P(Redirects, RedirectTest,
                         ::testing::Values(RedirectCase{.name = "Post301",
                                                        .status = 301,
                                                        .method = "POST",
                                                        .followMethod = "GET",
                                                        .keepsBody = false},
                                           RedirectCase{.name = "Post302",
                                                        .status = 302,
                                                        .method = "POST",
                                                        .followMethod = "GET",
                                                        .keepsBody = false},
                                           RedirectCase{.name = "Post303",
                                                        .status = 303,
                                                        .method = "POST",
                                                        .followMethod = "GET",
                                                        .keepsBody = false},
                                           RedirectCase{.name = "Put303",
                                                        .status = 303,
                                                        .method = "PUT",
                                                        .followMethod = "GET",
                                                        .keepsBody = false},
                                           RedirectCase{.name = "Post307",
                                                        .status = 307,
                                                        .method = "POST",
                                                        .followMethod = "POST",
                                                        .keepsBody = true},
                                           RedirectCase{.name = "Post308",
                                                        .status = 308,
                                                        .method = "POST",
                                                        .followMethod = "POST",
                                                        .keepsBody = true},
                                           RedirectCase{.name = "Put302",
                                                        .status = 302,
                                                        .method = "PUT",
                                                        .followMethod = "PUT",
                                                        .keepsBody = true}),
                         testing::CaseName());

struct ChainCase {
    const char* name;
    int hops;
};

class RedirectChainTest : public URLSessionTest, public ::testing::WithParamInterface<ChainCase> {};

TEST_P(RedirectChainTest, FollowsTwentyAndNoMore) {
    const int hops = GetParam().hops;
    service_.setHandler([&](const RecordedRequest& request) {
        const int hop = std::stoi(request.path.substr(std::string("/hop/").size()));
        if (hop < hops) {
            return ScriptedAnswer::redirect(302, "/hop/" + std::to_string(hop + 1));
        }
        return ScriptedAnswer::text(200, "end");
    });
    auto session = mappedSession();
    const std::string url = serviceURL("/hop/0");
    Outcome outcome = fetch(*session, makeRequest(url));
    if (hops <= 20) {
        ASSERT_EQ(outcome.error, nullptr) << outcome.error->localizedDescription();
        EXPECT_EQ(textOf(outcome.body), "end");
        EXPECT_EQ(service_.requestCount(), static_cast<std::size_t>(hops + 1));
    } else {
        expectURLError(outcome, platform::NSURLErrorHTTPTooManyRedirects, serviceURL("/hop/20"));
        EXPECT_EQ(service_.requestCount(), 21u);
    }
}

INSTANTIATE_TEST_SUITE_P(Redirects, RedirectChainTest,
                         ::testing::Values(ChainCase{.name = "TwentyHops", .hops = 20},
                                           ChainCase{.name = "TwentyOneHops", .hops = 21}),
                         testing::CaseName());

TEST_F(URLSessionTest, RedirectToPlainHTTPIsRefused) {
    service_.setHandler([](const RecordedRequest&) {
        return ScriptedAnswer::redirect(302, "http://" + std::string(kServiceHost) + "/insecure");
    });
    auto session = mappedSession();
    Outcome outcome = fetch(*session, makeRequest(serviceURL("/start"), "POST", "{}"));
    EXPECT_EQ(outcome.body, nullptr);
    ASSERT_NE(outcome.error, nullptr);
    EXPECT_EQ(outcome.error->domain(), platform::NSURLErrorDomain);
    EXPECT_EQ(service_.requestCount(), 1u);
}

TEST_F(URLSessionTest, CredentialsStayWithTheirHost) {
    service_.setHandler([](const RecordedRequest& request) {
        if (request.path == "/start") {
            return ScriptedAnswer::redirect(307, "/same");
        }
        if (request.path == "/same") {
            return ScriptedAnswer::redirect(307, serviceURL("/elsewhere", kOtherHost));
        }
        return ScriptedAnswer::text(200, "done");
    });
    auto session = mappedSession();
    URLRequest request = makeRequest(serviceURL("/start"));
    request.setValueForHTTPHeaderField("Bearer secret", "Authorization");
    Outcome outcome = fetch(*session, std::move(request));
    ASSERT_EQ(outcome.error, nullptr) << outcome.error->localizedDescription();
    auto requests = service_.requests();
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[1].header("Authorization"), "Bearer secret");
    EXPECT_EQ(requests[2].header("Host"), kOtherHost);
    EXPECT_EQ(requests[2].header("Authorization"), std::nullopt);
}

// ---- Proxies from the environment ----

TEST_F(URLSessionTest, TunnelsThroughTheProxyOfHttpsProxy) {
    testing::ConnectProxy proxy(service_.port());
    std::unique_ptr<CurlURLSession> session;
    ScopedEnvironment environment({{"https_proxy", proxy.url()}});
    // No connect-to mapping: the name resolves nowhere, only the proxy reaches
    // the service.
    session = std::make_unique<CurlURLSession>(trusting(service_.caFile()));
    Outcome outcome =
        fetch(*session, makeRequest(serviceURL("/api/api/download-check"), "POST", "{}"));
    ASSERT_EQ(outcome.error, nullptr) << outcome.error->localizedDescription();
    EXPECT_EQ(textOf(outcome.body), "{}");
    EXPECT_EQ(proxy.connectTargets(), std::vector<std::string>{std::string(kServiceHost) + ":443"});
    ASSERT_EQ(service_.requestCount(), 1u);
    EXPECT_EQ(service_.requests()[0].body, "{}");
}

TEST_F(URLSessionTest, NoProxyBypassesTheProxy) {
    testing::ConnectProxy proxy(service_.port());
    ScopedEnvironment environment({{"https_proxy", proxy.url()}, {"no_proxy", kUnresolvableHost}});
    CurlURLSession session(trusting(service_.caFile()));
    const std::string url = serviceURL("/", kUnresolvableHost);
    expectURLError(fetch(session, makeRequest(url, "GET", std::nullopt, 60)),
                   platform::NSURLErrorCannotFindHost, url);
    EXPECT_TRUE(proxy.connectTargets().empty());
}

// ---- Tasks, threads and completions ----

TEST_F(URLSessionTest, TaskDoesNothingUntilResumedAndRunsOnce) {
    auto session = mappedSession();
    Completions completions;
    auto task = session->dataTask(makeRequest(serviceURL("/once")), completions.completion());
    auto idle = session->dataTask(makeRequest(serviceURL("/never")), completions.completion());
    EXPECT_EQ(session->sessionThreadId(), std::thread::id()) << "no thread before a resume";
    task->resume();
    task->resume();
    ASSERT_TRUE(completions.waitFor(1));
    // A later exchange on the same thread proves that nothing else was queued.
    fetch(*session, makeRequest(serviceURL("/later")));
    EXPECT_EQ(completions.outcomes().size(), 1u);
    auto requests = service_.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].path, "/once");
    EXPECT_EQ(requests[1].path, "/later");
}

TEST_F(URLSessionTest, ThousandTasksFromSixteenThreadsAnsweredOnceEach) {
    constexpr int kThreads = 16;
    constexpr int kPerThread = 1000 / kThreads + 1;  // 1,008 tasks
    constexpr int kTasks = kThreads * kPerThread;
    service_.setHandler(
        [](const RecordedRequest& request) { return ScriptedAnswer::text(200, request.path); });
    auto session = mappedSession();

    struct Record {
        std::atomic<int> calls{0};
        std::string body;
        std::thread::id thread;
    };
    std::vector<Record> records(kTasks);
    std::atomic<int> answered{0};
    std::mutex mutex;
    std::condition_variable allAnswered;

    std::set<std::thread::id> callers;
    std::mutex callersMutex;
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            {
                std::lock_guard lock(callersMutex);
                callers.insert(std::this_thread::get_id());
            }
            while (!go.load()) {
                std::this_thread::yield();
            }
            for (int i = 0; i < kPerThread; ++i) {
                const int index = t * kPerThread + i;
                session
                    ->dataTask(makeRequest(serviceURL("/task/" + std::to_string(index))),
                               [&, index](DataPtr body, URLResponsePtr, ErrorPtr) {
                                   Record& record = records[index];
                                   record.body = textOf(body);
                                   record.thread = std::this_thread::get_id();
                                   record.calls.fetch_add(1);
                                   if (answered.fetch_add(1) + 1 == kTasks) {
                                       std::lock_guard lock(mutex);
                                       allAnswered.notify_all();
                                   }
                               })
                    ->resume();
            }
        });
    }
    go = true;
    for (auto& thread : threads) {
        thread.join();
    }
    {
        std::unique_lock lock(mutex);
        ASSERT_TRUE(allAnswered.wait_for(lock, 120s, [&] { return answered.load() == kTasks; }))
            << answered.load() << " answered";
    }
    // One more exchange after all: a second call of any completion would have
    // come before it.
    fetch(*session, makeRequest(serviceURL("/last")));

    const std::thread::id sessionThread = session->sessionThreadId();
    EXPECT_NE(sessionThread, std::thread::id());
    EXPECT_EQ(callers.count(sessionThread), 0u);
    for (int i = 0; i < kTasks; ++i) {
        ASSERT_EQ(records[i].calls.load(), 1) << "task " << i;
        ASSERT_EQ(records[i].body, "/task/" + std::to_string(i));
        ASSERT_EQ(records[i].thread, sessionThread);
    }
    // Reused connections, never more than six to the host at once.
    EXPECT_LE(service_.maxOpenConnections(), 6);
    EXPECT_LE(service_.connectionsAccepted(), 6);
}

TEST_F(URLSessionTest, WaitingForAConnectionDoesNotCountAsIdle) {
    // Twelve tasks, six connections: the second six wait 2 s for the first
    // six, then 2 s for their own answers, 4 s in all against a 3 s timeout.
    service_.setHandler(
        [](const RecordedRequest&) { return delayed(ScriptedAnswer::text(200, "{}"), 2s); });
    auto session = mappedSession();
    Completions completions;
    for (int i = 0; i < 12; ++i) {
        session
            ->dataTask(
                makeRequest(serviceURL("/slot/" + std::to_string(i)), "GET", std::nullopt, 3.0),
                completions.completion())
            ->resume();
    }
    ASSERT_TRUE(completions.waitFor(12));
    for (const auto& outcome : completions.outcomes()) {
        EXPECT_EQ(outcome.error, nullptr) << outcome.error->localizedDescription();
        EXPECT_EQ(textOf(outcome.body), "{}");
    }
    EXPECT_LE(service_.maxOpenConnections(), 6);
}

TEST_F(URLSessionTest, TaskStartedFromACompletion) {
    auto session = mappedSession();
    Completions completions;
    auto inner = completions.completion();
    session
        ->dataTask(makeRequest(serviceURL("/outer")),
                   [&, inner, outer = completions.completion()](
                       DataPtr body, URLResponsePtr response, ErrorPtr error) {
                       session->dataTask(makeRequest(serviceURL("/inner")), inner)->resume();
                       outer(std::move(body), std::move(response), std::move(error));
                   })
        ->resume();
    ASSERT_TRUE(completions.waitFor(2));
    auto outcomes = completions.outcomes();
    EXPECT_EQ(outcomes[0].error, nullptr);
    EXPECT_EQ(outcomes[1].error, nullptr);
    EXPECT_EQ(outcomes[0].thread, outcomes[1].thread);
    auto requests = service_.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[1].path, "/inner");
}

TEST_F(URLSessionTest, SessionThreadBlocksEverySignal) {
    auto session = mappedSession();
    sigset_t callerBefore;
    pthread_sigmask(SIG_SETMASK, nullptr, &callerBefore);
    std::optional<sigset_t> sessionMask;
    Completions completions;
    auto done = completions.completion();
    session
        ->dataTask(makeRequest(serviceURL("/")),
                   [&, done](DataPtr body, URLResponsePtr response, ErrorPtr error) {
                       sigset_t mask;
                       pthread_sigmask(SIG_SETMASK, nullptr, &mask);
                       sessionMask = mask;
                       done(std::move(body), std::move(response), std::move(error));
                   })
        ->resume();
    ASSERT_TRUE(completions.waitFor(1));
    ASSERT_TRUE(sessionMask.has_value());
    for (int signal : {SIGINT, SIGTERM, SIGHUP, SIGPIPE, SIGALRM, SIGCHLD, SIGUSR1, SIGUSR2}) {
        EXPECT_EQ(sigismember(&*sessionMask, signal), 1) << "signal " << signal;
    }
    sigset_t callerAfter;
    pthread_sigmask(SIG_SETMASK, nullptr, &callerAfter);
    for (int signal = 1; signal < SIGRTMIN; ++signal) {
        EXPECT_EQ(sigismember(&callerAfter, signal), sigismember(&callerBefore, signal))
            << "the caller's mask changed for signal " << signal;
    }
}

TEST_F(URLSessionTest, ThrowingCompletionLeavesTheSessionRunning) {
    auto session = mappedSession();
    std::mutex mutex;
    std::condition_variable changed;
    int thrown = 0;
    for (int i = 0; i < 3; ++i) {
        session
            ->dataTask(makeRequest(serviceURL("/throw")),
                       [&](DataPtr, URLResponsePtr, ErrorPtr) {
                           {
                               std::lock_guard lock(mutex);
                               ++thrown;
                           }
                           changed.notify_all();
                           throw std::runtime_error("host fault");
                       })
            ->resume();
    }
    {
        std::unique_lock lock(mutex);
        ASSERT_TRUE(changed.wait_for(lock, kAnswerWait, [&] { return thrown == 3; }));
    }
    Outcome outcome = fetch(*session, makeRequest(serviceURL("/after")));
    EXPECT_EQ(outcome.error, nullptr);
    EXPECT_EQ(textOf(outcome.body), "{}");
}

TEST_F(URLSessionTest, DestroyingTheSessionEndsItsTasksWithoutCompletions) {
    service_.setHandler([](const RecordedRequest&) { return ScriptedAnswer::stalled(); });
    Completions completions;
    {
        auto session = mappedSession();
        for (int i = 0; i < 10; ++i) {
            session->dataTask(makeRequest(serviceURL("/stall")), completions.completion())
                ->resume();
        }
        ASSERT_TRUE(service_.waitForRequests(6));
    }
    EXPECT_TRUE(completions.outcomes().empty());
}

// ---- Processes: exit and fork ----

std::map<std::string, std::optional<std::string>> helperEnvironment(
    const TrackingService& service) {
    auto environment = kNoProxy;
    environment["SSL_CERT_FILE"] = service.caFile();
    // The fork test's child starts a thread in a process that had several;
    // ThreadSanitizer supports that when told to.
    const char* tsan = std::getenv("TSAN_OPTIONS");
    environment["TSAN_OPTIONS"] = std::string(tsan ? tsan : "") + ":die_after_fork=0";
    return environment;
}

// Whether `count` requests whose path starts with `prefix` arrive in time.
bool waitForPaths(const TrackingService& service, const std::string& prefix, std::size_t count,
                  std::chrono::milliseconds timeout = 20s) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        auto requests = service.requests();
        if (static_cast<std::size_t>(std::count_if(
                requests.begin(), requests.end(),
                [&](const auto& r) { return r.path.starts_with(prefix); })) >= count) {
            return true;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(10ms);
    }
}

struct ExitCase {
    const char* name;
    // The helper's command.
    const char* command;
};

class ExitTest : public URLSessionTest, public ::testing::WithParamInterface<ExitCase> {};

TEST_P(ExitTest, EndsPromptlyWithTasksInFlight) {
    service_.setHandler([&](const RecordedRequest& request) {
        if (request.path.starts_with("/chain/")) {
            return ScriptedAnswer::text(200, "next");
        }
        if (request.path == "/probe") {
            // Answered once the six connections to 127.0.0.1 hold a request each.
            waitForPaths(service_, "/stall/", 6);
            return ScriptedAnswer::text(200, "probe");
        }
        // Keeps the session thread busy reading while the process exits.
        return trickled(ScriptedAnswer::text(200, std::string(1'000'000, 't')), 1ms);
    });
    // The bound only stops a hang; exit itself takes milliseconds.
    auto result = testing::runProcess(QUILLFERN_URL_SESSION_HELPER,
                                      {GetParam().command, std::to_string(service_.port())},
                                      helperEnvironment(service_), 60s);
    EXPECT_FALSE(result.timedOut);
    EXPECT_EQ(result.signal, std::nullopt) << result.err;
    EXPECT_EQ(result.exitCode, 0) << result.err;
    EXPECT_TRUE(waitForPaths(service_, "/stall/", 6, 0ms)) << "the tasks were in flight at exit";
}

INSTANTIATE_TEST_SUITE_P(Exit, ExitTest,
                         ::testing::Values(ExitCase{.name = "ExitReturn", .command = "exit-return"},
                                           ExitCase{.name = "ExitCall", .command = "exit-call"},
                                           ExitCase{.name = "ExitInCompletion",
                                                    .command = "exit-in-completion"},
                                           ExitCase{.name = "ExitWhileCompletionHangs",
                                                    .command = "exit-while-completion-hangs"}),
                         testing::CaseName());

TEST_F(URLSessionTest, ChildAfterForkGetsItsAnswer) {
    service_.setHandler([&](const RecordedRequest& request) {
        if (request.path == "/slow") {
            // The parent's exchange stays open until the child has been served.
            for (int i = 0; i < 200; ++i) {
                auto requests = service_.requests();
                if (std::any_of(requests.begin(), requests.end(),
                                [](const auto& r) { return r.path == "/child"; })) {
                    break;
                }
                std::this_thread::sleep_for(50ms);
            }
        }
        return ScriptedAnswer::text(200, request.path.substr(1));
    });
    auto result =
        testing::runProcess(QUILLFERN_URL_SESSION_HELPER, {"fork", std::to_string(service_.port())},
                            helperEnvironment(service_), 120s);
    EXPECT_FALSE(result.timedOut);
    EXPECT_EQ(result.exitCode, 0) << result.err;

    std::map<std::string, int> connectionOf;
    for (const auto& request : service_.requests()) {
        connectionOf[request.path] = request.connection;
    }
    ASSERT_EQ(connectionOf.size(), 4u);
    // The child opened a connection of its own; the parent's one still served
    // the parent afterwards.
    EXPECT_NE(connectionOf["/child"], connectionOf["/first"]);
    EXPECT_NE(connectionOf["/child"], connectionOf["/slow"]);
    EXPECT_EQ(connectionOf["/after"], connectionOf["/first"]);
}

}  // namespace
}  // namespace quillfern
