// The writer thread: take what is queued, merge it, commit it, answer it.
#include "ingest/ingest.h"

#include <algorithm>
#include <chrono>
#include <iterator>

#include "log.h"
#include "worker_threads.h"

namespace quillfern::service::ingest {

// Queues reports and has writer threads commit them in groups; there is at least one thread, even
// when `writers` is 0. submit() appends under the mutex and wakes a writer when needed. write()
// takes a batch, then merges, commits and answers it without the lock, so that reports keep
// queueing meanwhile. Stopping refuses new reports but lets the writers drain the queue.
Ingest::Ingest(Store& store, std::size_t writers, metrics::Metrics* metrics)
    : store_(store), metrics_(metrics) {
    writers_.reserve(std::max<std::size_t>(writers, 1));
    for (std::size_t i = 0; i < std::max<std::size_t>(writers, 1); ++i) {
        writers_.emplace_back([this] { write(); });
    }
}

Ingest::~Ingest() {
    stop();
}

void Ingest::submit(Report report, std::function<void(Outcome)> done) {
    const auto now = std::chrono::time_point_cast<std::chrono::microseconds>(Clock::now());
    std::unique_lock lock(mutex_);
    if (stopping_) {
        // Unlocked first, so the callback runs without the mutex. It runs on the submitting thread
        // here, but on a writer thread for a queued report.
        lock.unlock();
        done(Outcome{});
        return;
    }
    queue_.push_back(Pending{Arrival{std::move(report), now}, std::move(done)});
    // The writer sleeps until as many reports as it waits for are queued: a
    // wake-up for each would only make it compete for the lock.
    const bool wake = queue_.size() == wanted_;
    lock.unlock();
    if (wake) {
        wake_.notify_one();
    }
}

void Ingest::stop() {
    stopAndJoin(mutex_, stopping_, wake_, writers_);
}

void Ingest::write() {
    std::vector<Pending> batch;
    std::vector<Arrival> arrivals;
    for (;;) {
        // Destroys the answered callbacks, and what they hold, before the writer may go to sleep.
        batch.clear();
        {
            std::unique_lock lock(mutex_);
            ++waiting_;
            wanted_ = 1;
            wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
            --waiting_;
            // A writer ends only on an empty queue; reports left at a stop are still taken and
            // committed.
            if (queue_.empty()) {
                return;  // stopping, and everything is committed
            }
            const std::size_t take = std::min(queue_.size(), kMaxGroupReports);
            batch.assign(
                std::make_move_iterator(queue_.begin()),
                std::make_move_iterator(queue_.begin() + static_cast<std::ptrdiff_t>(take)));
            queue_.erase(queue_.begin(), queue_.begin() + static_cast<std::ptrdiff_t>(take));
            // Another waiting writer takes the next report, or what is left.
            wanted_ = waiting_ > 0 ? 1 : kNobody;
            // The rest needs its own wake-up: with 5 reports left, the next submit() makes 6,
            // which is not the 1 it compares with, and wakes no one.
            if (waiting_ > 0 && !queue_.empty()) {
                wake_.notify_one();
            }
        }
        arrivals.clear();
        for (auto& pending : batch) {
            arrivals.push_back(std::move(pending.arrival));
        }
        const Group group = buildGroup(arrivals);
        // Index i means the same report in batch, arrivals, first and outcomes. A failed commit
        // leaves these defaults in place, and they are what its reports are answered with.
        std::vector<Outcome> outcomes(batch.size());
        try {
            const auto start = std::chrono::steady_clock::now();
            const std::vector<bool> created = store_.commit(group.updates);
            const std::vector<bool> first = firstAnswers(group, created);
            for (std::size_t i = 0; i < outcomes.size(); ++i) {
                outcomes[i] = Outcome{true, first[i]};
            }
            if (metrics_ != nullptr) {
                // Counts new devices, not reports: two reports of one new device in a batch add 2
                // to the first number and 1 to the second.
                metrics_->committed(batch.size(), std::count(first.begin(), first.end(), true),
                                    metrics::secondsSince(start));
            }
        } catch (const StoreOutage&) {
            // Refused without trying: the store logs its outages itself.
            if (metrics_ != nullptr) {
                metrics_->storeError("commit");
            }
        } catch (const std::exception& e) {
            if (metrics_ != nullptr) {
                metrics_->storeError("commit");
            }
            logProblem(std::string("a commit of ") + std::to_string(batch.size()) +
                       " reports failed: " + e.what());
        }
        // Answers go out only after the commit has ended, once per report and in arrival order. A
        // slow callback holds up this writer's next batch.
        for (std::size_t i = 0; i < batch.size(); ++i) {
            batch[i].done(outcomes[i]);
        }
    }
}

}  // namespace quillfern::service::ingest
