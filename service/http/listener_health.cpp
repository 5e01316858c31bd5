// Failing spells of a listener.
#include "http/listener_health.h"

#include "http/limits.h"

namespace quillfern::service::http {

// Keeps a failing spell as two times, its start and its latest failure, so that its length grows
// when failures are reported and not by waiting. The public methods lock mutex_; failingFor relies
// on its caller for that.
void ListenerHealth::tookConnection() {
    std::lock_guard lock(mutex_);
    failingSince_.reset();
}

void ListenerHealth::failed(Clock::time_point now) {
    std::lock_guard lock(mutex_);
    // Failures at 0 s and 4 s make one spell; the next at 9 s, 5 s later, starts a new one.
    if (!failingSince_ || now - lastFailure_ >= limits::kFailingUnhealthy) {
        failingSince_ = now;
    }
    lastFailure_ = now;
}

void ListenerHealth::ended(const std::string& reason) {
    std::lock_guard lock(mutex_);
    if (!ended_) {
        ended_ = reason;
    }
}

// The caller holds mutex_, which is not recursive, so locking it again here would be an error.
std::optional<ListenerHealth::Clock::duration> ListenerHealth::failingFor(
    Clock::time_point now) const {
    if (!failingSince_ || now - lastFailure_ >= limits::kFailingUnhealthy) {
        return std::nullopt;
    }
    return lastFailure_ - *failingSince_;
}

bool ListenerHealth::accepting(Clock::time_point now) const {
    std::lock_guard lock(mutex_);
    const auto failing = failingFor(now);
    // A spell of exactly 5 s still counts as accepting, whereas fatal() includes its own limit.
    return !ended_ && !(failing && *failing > limits::kFailingUnhealthy);
}

std::optional<std::string> ListenerHealth::fatal(Clock::time_point now) const {
    std::lock_guard lock(mutex_);
    if (ended_) {
        return ended_;
    }
    if (const auto failing = failingFor(now); failing && *failing >= limits::kFailingFatal) {
        return "it has taken no connection for " +
               std::to_string(std::chrono::duration_cast<std::chrono::seconds>(*failing).count()) +
               " s while accepting or setting up TLS kept failing";
    }
    return std::nullopt;
}

}  // namespace quillfern::service::http
