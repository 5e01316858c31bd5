// What a listener's accept loop tells /healthz and the watchdog in main():
// whether it still runs, and whether it has been failing to take connections.
#pragma once

#include <chrono>
#include <mutex>
#include <optional>
#include <string>

namespace quillfern::service::http {

// One listener's health. Its accept loop reports; any thread may ask.
//
// A failing spell starts with a failed accept or TLS set-up and lasts while
// failures follow each other less than limits::kFailingUnhealthy apart with
// no connection taken between them. A listener paused at its connection
// budget reports nothing and stays healthy.
class ListenerHealth {
  public:
    using Clock = std::chrono::steady_clock;

    // A connection was accepted and set up: any failing spell ends.
    void tookConnection();
    // Accepting a connection, or setting up its TLS, failed.
    void failed(Clock::time_point now = Clock::now());
    // The accept loop ended while the service runs.
    void ended(const std::string& reason);

    // False once the loop has ended, and while a failing spell has lasted
    // over limits::kFailingUnhealthy.
    bool accepting(Clock::time_point now = Clock::now()) const;
    // Why the process must end: the loop has ended, or a failing spell has
    // lasted limits::kFailingFatal. Nothing while the listener works.
    std::optional<std::string> fatal(Clock::time_point now = Clock::now()) const;

  private:
    // The spell's length, when one is going on at `now`.
    std::optional<Clock::duration> failingFor(Clock::time_point now) const;

    mutable std::mutex mutex_;
    std::optional<Clock::time_point> failingSince_;
    Clock::time_point lastFailure_;
    std::optional<std::string> ended_;
};

// What /healthz asks of the listeners.
class ListenersHealth {
  public:
    virtual ~ListenersHealth() = default;
    // Why a listener does not take connections now; nothing when every
    // listener does.
    virtual std::optional<std::string> notAccepting() const = 0;
};

}  // namespace quillfern::service::http
