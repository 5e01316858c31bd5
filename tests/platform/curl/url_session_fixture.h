// The fixture of the URL session tests: a local HTTPS service that the
// session reaches under production-like host names, and the helpers that run
// tasks and judge their outcomes.
#pragma once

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
#include "support/process.h"
#include "support/test_ca.h"
#include "support/tracking_service.h"

namespace quillfern::url_session_tests {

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

inline std::string serviceURL(const std::string& path, const std::string& host = kServiceHost) {
    return "https://" + host + path;
}

// Builds a request with the timeout in seconds. Text that does not parse as a URL throws, which
// ends the test with a message and not with a misleading network error.
inline URLRequest makeRequest(const std::string& url, const std::string& method = "GET",
                              const std::optional<std::string>& body = std::nullopt,
                              double timeout = 20.0) {
    auto parsed = platform::URL::fromString(url);
    if (!parsed) {
        throw std::invalid_argument("not a URL: " + url);
    }
    URLRequest request(*parsed, platform::CachePolicy::UseProtocolCachePolicy, timeout);
    request.httpMethod = method;
    // An absent body leaves httpBody as it was, whereas an empty string sets a body of zero bytes.
    if (body) {
        request.httpBody = std::make_shared<const platform::Data>(body->begin(), body->end());
    }
    return request;
}

// Null data and empty data both give "", so a test that must tell them apart has to check the
// pointer first.
inline std::string textOf(const DataPtr& data) {
    return data ? std::string(data->begin(), data->end()) : "";
}

// Returns nullopt both when the key is missing and when its value is not a std::string. The error
// must not be null.
inline std::optional<std::string> userInfoText(const ErrorPtr& error, std::string_view key) {
    auto it = error->userInfo().find(std::string(key));
    if (it == error->userInfo().end()) {
        return std::nullopt;
    }
    // The pointer form of any_cast yields null on a type mismatch, where the reference form would
    // throw.
    if (const auto* text = std::any_cast<std::string>(&it->second)) {
        return *text;
    }
    return std::nullopt;
}

// Header names are compared without regard to case, and the first match wins. Lengths are compared
// first because std::equal reads as many characters of name as key has.
inline std::optional<std::string> responseField(const URLResponsePtr& response,
                                                std::string_view name) {
    for (const auto& [key, value] : response->allHeaderFields) {
        if (key.size() == name.size() &&
            std::equal(key.begin(), key.end(), name.begin(), [](char a, char b) {
                // tolower is undefined for negative values other than EOF, which a plain char
                // above 127 can be, hence the casts.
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
    // The thread on which the completion ran, so tests can compare it with their own.
    std::thread::id thread;
};

// Collects the completions of any number of tasks.
class Completions {
  public:
    platform::DataTaskCompletion completion() {
        // The completion holds the shared state and not this object. An answer that arrives after
        // fetch has given up and thrown still finds a live mutex and vector.
        auto state = state_;
        return [state](DataPtr body, URLResponsePtr response, ErrorPtr error) {
            {
                std::lock_guard lock(state->mutex);
                state->outcomes.push_back({std::move(body), std::move(response), std::move(error),
                                           std::this_thread::get_id()});
            }
            // Notifies after the lock is released, so that the woken waiter can take the mutex at
            // once.
            state->changed.notify_all();
        };
    }

    // Returns false on timeout. The count covers everything since the object was made, and answers
    // that came before the call count too, so an early completion is not missed.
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
inline Outcome fetch(CurlURLSession& session, URLRequest request) {
    Completions completions;
    // The task handle is dropped right after resume; the result comes back solely through the
    // completion.
    session.dataTask(std::move(request), completions.completion())->resume();
    if (!completions.waitFor(1)) {
        throw std::runtime_error("no answer");
    }
    return completions.outcomes().front();
}

// Checks that a failure delivers neither body nor response, and that the error names the failing
// URL and carries a description ending in a full stop. A failed ASSERT leaves only this function,
// so the calling test carries on.
inline void expectURLError(const Outcome& outcome, std::int64_t code, const std::string& url) {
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
            // Copies the old value before it is overwritten, since setenv may invalidate the
            // pointer from getenv. A variable that did not exist is stored as nullopt, so the
            // destructor removes it again.
            saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
            apply(name, value);
        }
    }
    // Puts back the values found at construction, so nested scopes on the same variable must end
    // in reverse order.
    ~ScopedEnvironment() {
        for (const auto& [name, value] : saved_) {
            apply(name, value);
        }
    }

  private:
    static void apply(const std::string& name, const std::optional<std::string>& value) {
        if (value) {
            // The final 1 makes setenv replace an existing value.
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
inline CurlURLSession::Options trusting(const std::string& caFile) {
    CurlURLSession::Options options;
    options.caFile = caFile;
    return options;
}

class URLSessionTest : public ::testing::Test {
  protected:
    URLSessionTest()
        : environment_(kNoProxy), service_(serviceNamed({kServiceHost, kOtherHost, "localhost"})) {}

    // Static because the constructor calls it in its initialiser list, before service_ exists.
    static TrackingServiceOptions serviceNamed(std::vector<std::string> hostNames) {
        TrackingServiceOptions options;
        options.hostNames = std::move(hostNames);
        return options;
    }

    // A session that trusts the service's CA and maps every host to it.
    std::unique_ptr<CurlURLSession> mappedSession(TrackingService& service,
                                                  CurlURLSession::Options options = {}) {
        // A CA file chosen by the caller is kept; the service's own is only the default.
        if (!options.caFile) {
            options.caFile = service.caFile();
        }
        // The format is HOST:PORT:CONNECT-HOST:CONNECT-PORT, and an empty host and port match
        // everything. A request for downloads.quillfern.invalid:443 thus connects to the loopback
        // port, while the Host field and the certificate check still use the name in the URL.
        options.connectTo.push_back("::127.0.0.1:" + std::to_string(service.port()));
        return std::make_unique<CurlURLSession>(std::move(options));
    }

    std::unique_ptr<CurlURLSession> mappedSession() { return mappedSession(service_); }

    // Declared before service_, so the proxy variables are gone before the service starts and
    // return only after it has been destroyed.
    ScopedEnvironment environment_;
    TrackingService service_;
};

// Answers of the service, changed in one respect.
inline ScriptedAnswer withField(ScriptedAnswer answer, std::string name, std::string value) {
    // Appends without replacing, so an existing field of the same name stays beside the new one.
    answer.headerFields.emplace_back(std::move(name), std::move(value));
    return answer;
}

inline ScriptedAnswer delayed(ScriptedAnswer answer, std::chrono::milliseconds delay) {
    // The answer is a copy, as in the neighbouring helpers, so calls can be nested around
    // ScriptedAnswer::text without touching a shared answer.
    answer.delay = delay;
    return answer;
}

inline ScriptedAnswer trickled(ScriptedAnswer answer, std::chrono::milliseconds interval) {
    answer.trickleInterval = interval;
    return answer;
}

inline ScriptedAnswer cutAfter(ScriptedAnswer answer, std::size_t bytes) {
    answer.closeAfterBodyBytes = bytes;
    return answer;
}

inline ScriptedAnswer closedWithoutAnswer() {
    ScriptedAnswer answer;
    answer.closeWithoutAnswer = true;
    return answer;
}

}  // namespace quillfern::url_session_tests
