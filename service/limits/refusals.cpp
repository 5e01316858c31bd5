/*
 * Adds up refusals in a map under a mutex and lets one background thread carry them to the sink.
 * Callers only touch the map; the thread swaps it out under the lock and does the slow work
 * unlocked, so a slow sink does not hold up callers. Stopping sets a flag, wakes the thread and
 * joins it after a last round.
 */
#include "limits/refusals.h"

#include <exception>

#include "log.h"

namespace quillfern::service::limits {

// The thread starts in the initializer list; thread_ is declared last, so the members run() uses
// already exist.
RefusalCounter::RefusalCounter(RefusalSink sink, WallNow now)
    : sink_(std::move(sink)), now_(std::move(now)), thread_([this] { run(); }) {}

RefusalCounter::~RefusalCounter() {
    stop();
}

void RefusalCounter::count(const std::string& bundleId, std::string_view reason) {
    const std::int64_t day =
        std::chrono::floor<std::chrono::days>(now_()).time_since_epoch().count();
    std::lock_guard lock(mutex_);
    auto key = std::make_tuple(bundleId, day, std::string(reason));
    if (auto found = pending_.find(key); found != pending_.end()) {
        ++found->second;
        return;
    }
    // Only new keys are refused here, at 2 * 4096 = 8192; a key already pending was counted above.
    if (pending_.size() >= 2 * kPendingKeys) {
        ++dropped_;
        return;
    }
    pending_.emplace(std::move(key), 1);
    if (pending_.size() >= kPendingKeys && !urgent_) {
        urgent_ = true;
        wake_.notify_one();
    }
}

void RefusalCounter::stop() {
    {
        std::lock_guard lock(mutex_);
        if (stopping_) {
            return;
        }
        stopping_ = true;
    }
    wake_.notify_one();
    thread_.join();
}

void RefusalCounter::run() {
    std::unique_lock lock(mutex_);
    for (bool last = false; !last;) {
        wake_.wait_for(lock, kFlushInterval, [this] { return stopping_ || urgent_; });
        // Read before the map is taken, so the round that ends the loop still delivers what was
        // pending at the stop.
        last = stopping_;
        urgent_ = false;
        auto taken = std::move(pending_);
        // A moved-from map has no guaranteed content, so it is emptied explicitly.
        pending_.clear();
        const std::int64_t dropped = dropped_;
        dropped_ = 0;
        lock.unlock();
        if (dropped > 0) {
            logEvent(LogLevel::Warning, "refusals_dropped",
                     {{"count", std::to_string(dropped)},
                      {"message", "refused reports not counted: too many different apps at once"}});
        }
        if (!taken.empty()) {
            std::vector<Refusal> batch;
            batch.reserve(taken.size());
            for (auto& [key, refused] : taken) {
                auto& [bundleId, day, reason] = key;
                batch.push_back({bundleId, day, reason, refused});
            }
            try {
                sink_(std::move(batch));
            } catch (const std::exception& e) {
                // The batch has been moved into the sink, so it is not retried; the thread goes on
                // with later ones.
                logEvent(LogLevel::Error, "refusals_not_stored", {{"message", e.what()}});
            }
        }
        lock.lock();
    }
}

}  // namespace quillfern::service::limits
