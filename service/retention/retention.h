// Retention (--retain-days N): a thread that deletes the devices last seen
// more than N days ago, at start and then every kInterval, kBatch rows at a
// time so that no write lock is held for long. The summary figures keep
// counting them; a device that reports again is a new install.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>

#include "store/store.h"

namespace quillfern::service::retention {

using WallNow = std::function<std::chrono::system_clock::time_point()>;

class Retention {
  public:
    static constexpr std::size_t kBatch = 500;
    static constexpr auto kInterval = std::chrono::hours(1);
    // After a pass the store could not finish.
    static constexpr auto kRetryAfter = std::chrono::minutes(1);

    // Starts the thread; its first pass begins at once.
    Retention(
        Store& store, int days, WallNow now = [] { return std::chrono::system_clock::now(); });
    ~Retention();
    Retention(const Retention&) = delete;
    Retention& operator=(const Retention&) = delete;

    // Ends the thread, within one batch.
    void stop();

    // One pass: every device last seen before now - days, in batches;
    // returns how many went. Throws StoreUnavailable.
    std::int64_t pass();

  private:
    void run();

    Store& store_;
    std::chrono::hours keep_;
    WallNow now_;
    std::mutex mutex_;
    std::condition_variable wake_;
    bool stopping_ = false;
    std::thread thread_;
};

}  // namespace quillfern::service::retention
