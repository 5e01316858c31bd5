// Refused reports, counted per (app, UTC day, reason) in memory and handed
// to a sink in batches: every kFlushInterval, sooner when many different
// apps are pending, and at stop().
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>
#include <vector>

#include "records.h"

namespace quillfern::service::limits {

inline constexpr std::string_view kRateLimitReason = "rate_limit";
inline constexpr std::string_view kNewDeviceLimitReason = "new_device_limit";

using RefusalSink = std::function<void(std::vector<Refusal>)>;
using WallNow = std::function<std::chrono::system_clock::time_point()>;

class RefusalCounter {
  public:
    static constexpr auto kFlushInterval = std::chrono::seconds(5);
    // Distinct (app, day, reason) pending at which the sink is called at
    // once; at twice as many, further new ones are dropped (and logged).
    static constexpr std::size_t kPendingKeys = 4096;

    // `sink` runs on the counter's own thread, never two at once.
    explicit RefusalCounter(
        RefusalSink sink, WallNow now = [] { return std::chrono::system_clock::now(); });
    ~RefusalCounter();
    RefusalCounter(const RefusalCounter&) = delete;
    RefusalCounter& operator=(const RefusalCounter&) = delete;

    void count(const std::string& bundleId, std::string_view reason);
    // Hands what is pending to the sink, then ends the thread.
    void stop();

  private:
    void run();

    RefusalSink sink_;
    WallNow now_;
    std::mutex mutex_;
    std::condition_variable wake_;
    bool stopping_ = false;
    bool urgent_ = false;
    std::map<std::tuple<std::string, std::int64_t, std::string>, std::int64_t> pending_;
    std::int64_t dropped_ = 0;
    std::thread thread_;
};

}  // namespace quillfern::service::limits
