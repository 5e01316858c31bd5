// Small helpers of the session tests: a session mapped to a local service,
// and one task run to its end.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

#include "platform/curl/curl_url_session.h"
#include "support/tracking_service.h"

namespace quillfern::session_tests {

// Waits are bounded only so that a fault cannot hang the run.
inline constexpr auto kAnswerWait = std::chrono::seconds(60);

// The machine's proxy settings must not reach the tests.
inline void clearProxyVariables() {
    for (const char* name :
         {"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY", "no_proxy", "NO_PROXY"}) {
        unsetenv(name);  // NOLINT(concurrency-mt-unsafe)
    }
}

// A session that trusts `service`'s CA and sends every connection to it.
inline std::unique_ptr<platform::curl_impl::CurlURLSession> mappedSession(
    const testing::TrackingService& service) {
    platform::curl_impl::CurlURLSession::Options options;
    options.caFile = service.caFile();
    options.connectTo.push_back("::127.0.0.1:" + std::to_string(service.port()));
    return std::make_unique<platform::curl_impl::CurlURLSession>(std::move(options));
}

inline platform::URLRequest getRequest(const std::string& url, double timeout = 30.0) {
    auto parsed = platform::URL::fromString(url);
    if (!parsed) {
        throw std::invalid_argument("not a URL: " + url);
    }
    return platform::URLRequest(*parsed, platform::CachePolicy::UseProtocolCachePolicy, timeout);
}

struct Outcome {
    platform::DataPtr body;
    platform::URLResponsePtr response;
    ErrorPtr error;
};

// Runs one task to its end; `inCompletion` runs first in the completion, on
// the session thread.
inline Outcome fetch(platform::URLSession& session, platform::URLRequest request,
                     const std::function<void()>& inCompletion = nullptr) {
    struct State {
        std::mutex mutex;
        std::condition_variable changed;
        std::optional<Outcome> outcome;
    };
    auto state = std::make_shared<State>();
    session
        .dataTask(std::move(request),
                  [state, inCompletion](platform::DataPtr body, platform::URLResponsePtr response,
                                        ErrorPtr error) {
                      if (inCompletion) {
                          inCompletion();
                      }
                      {
                          std::lock_guard lock(state->mutex);
                          state->outcome =
                              Outcome{std::move(body), std::move(response), std::move(error)};
                      }
                      state->changed.notify_all();
                  })
        ->resume();
    std::unique_lock lock(state->mutex);
    if (!state->changed.wait_for(lock, kAnswerWait, [&] { return state->outcome.has_value(); })) {
        throw std::runtime_error("no answer");
    }
    return *state->outcome;
}

}  // namespace quillfern::session_tests
