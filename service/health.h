// GET /healthz, the same on both listeners. The store is probed on a thread
// of the health check's own, never behind stats, exports or commits, and a
// probe that does not end within kProbeLimit answers 503.
#pragma once

// Asio 1.74's awaitable.hpp uses std::exchange without including <utility>.
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "http/answer.h"
#include "http/listener_health.h"
#include "store/store.h"

namespace quillfern::service {

class HealthCheck {
  public:
    static constexpr std::chrono::milliseconds kProbeLimit{2000};

    explicit HealthCheck(Store& store);
    ~HealthCheck();
    HealthCheck(const HealthCheck&) = delete;
    HealthCheck& operator=(const HealthCheck&) = delete;

    // The listeners asked before the store is probed; set once, before the
    // first answer().
    void setListeners(const http::ListenersHealth* listeners) { listeners_ = listeners; }

    // 200 {"status":"ok"} when every listener takes connections and the
    // store can take reports now; 503 with the reason otherwise.
    boost::asio::awaitable<http::Answer> answer();

    // Ends the probe thread; answers asked for later are 503.
    void stop();

  private:
    using Deliver = std::function<void(bool up)>;
    void probe();

    Store& store_;
    const http::ListenersHealth* listeners_ = nullptr;
    std::mutex mutex_;
    std::condition_variable wake_;
    // Waiting for the next probe's result: who asks while a probe runs
    // waits for the one after it, so that every answer comes from a probe
    // begun after the question.
    std::vector<Deliver> waiting_;
    bool stopping_ = false;
    std::vector<std::thread> thread_;  // the probe's one thread
};

}  // namespace quillfern::service
