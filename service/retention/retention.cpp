/*
 * Runs deletion passes on a thread of its own, started by the constructor and joined by stop(),
 * which the destructor also calls. run() alternates between pass() and a wait on wake_. The mutex
 * guards only stopping_ and is not held while the store works.
 */
#include "retention/retention.h"

#include <cstdio>
#include <exception>
#include <string>

#include "log.h"

namespace quillfern::service::retention {

namespace {

// YYYY-MM-DD of a time, UTC.
std::string dateOf(TimePoint time) {
    const std::chrono::year_month_day date{std::chrono::floor<std::chrono::days>(time)};
    char text[16];
    std::snprintf(text, sizeof text, "%04d-%02u-%02u", static_cast<int>(date.year()),
                  static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()));
    return text;
}

}  // namespace

Retention::Retention(Store& store, int days, WallNow now)
    : store_(store), keep_(std::chrono::hours(24) * days), now_(std::move(now)) {
    thread_ = std::thread([this] { run(); });
}

Retention::~Retention() {
    stop();
}

void Retention::stop() {
    {
        std::lock_guard lock(mutex_);
        if (stopping_) {
            return;
        }
        stopping_ = true;
    }
    // stopping_ was set under the mutex, so run() cannot miss this wake-up between testing the
    // flag and going to sleep.
    wake_.notify_all();
    if (thread_.joinable()) {
        thread_.join();
    }
}

std::int64_t Retention::pass() {
    const TimePoint cutoff =
        std::chrono::time_point_cast<std::chrono::microseconds>(now_() - keep_);
    std::int64_t removed = 0;
    for (;;) {
        {
            std::lock_guard lock(mutex_);
            if (stopping_) {
                break;
            }
        }
        const std::int64_t batch = store_.deleteDevicesLastSeenBefore(cutoff, kBatch);
        removed += batch;
        // A short batch means nothing is left: 1200 old devices go as 500, 500 and 200, while
        // exactly 1000 need a third call that returns 0.
        if (batch < static_cast<std::int64_t>(kBatch)) {
            break;
        }
    }
    logEvent(LogLevel::Info, "retention_pass",
             {{"removed", std::to_string(removed)}, {"last_seen_before", dateOf(cutoff)}});
    return removed;
}

void Retention::run() {
    std::unique_lock lock(mutex_);
    while (!stopping_) {
        // pass() locks the same non-recursive mutex, so holding it here would deadlock.
        lock.unlock();
        std::chrono::seconds wait = kInterval;
        try {
            pass();
        } catch (const std::exception& e) {
            logEvent(LogLevel::Error, "retention_failed", {{"message", e.what()}});
            wait = kRetryAfter;
        }
        lock.lock();
        // The predicate is tested before sleeping, so a stop during the pass ends the loop without
        // a wait.
        wake_.wait_for(lock, wait, [this] { return stopping_; });
    }
}

}  // namespace quillfern::service::retention
