// The blocking pool's threads.
#include "http/off_thread.h"

#include <string>

#include "log.h"
#include "worker_threads.h"

namespace quillfern::service::http {

// Runs posted jobs on a fixed set of threads that take them from the front of jobs_, under mutex_.
// Each thread loops in work() until it is told to stop and finds the queue empty.
void BlockingPool::logFailure(std::string_view what) noexcept {
    try {
        try {
            // Rethrows the exception the caller is handling to learn its type; outside a catch
            // block this would call std::terminate.
            throw;
        } catch (const std::exception& e) {
            logProblem(std::string(what) + " on the blocking pool failed: " + e.what());
        } catch (...) {
            logProblem(std::string(what) +
                       " on the blocking pool failed with an exception of an unknown type");
        }
    } catch (...) {
        logProblem("a job on the blocking pool failed");  // no memory for the details
    }
}

BlockingPool::BlockingPool(std::size_t threads) {
    threads_.reserve(threads);
    for (std::size_t i = 0; i < threads; ++i) {
        // Threads may start working before the constructor returns; threads_ is declared last, so
        // the members they use already exist.
        threads_.emplace_back([this] { work(); });
    }
}

BlockingPool::~BlockingPool() {
    stop();
}

void BlockingPool::post(std::function<void()> job) {
    {
        std::lock_guard lock(mutex_);
        jobs_.push_back(std::move(job));
    }
    wake_.notify_one();
}

void BlockingPool::stop() {
    stopAndJoin(mutex_, stopping_, wake_, threads_);
}

void BlockingPool::work() {
    for (;;) {
        std::function<void()> job;
        {
            std::unique_lock lock(mutex_);
            wake_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
            // The wait ended with no job, so stopping_ is set; queued jobs are still run first.
            if (jobs_.empty()) {
                return;
            }
            job = std::move(jobs_.front());
            jobs_.pop_front();
        }
        // The lock is released by now, so other threads can post and take jobs meanwhile. An
        // exception leaving the thread's function would end the process.
        try {
            job();
        } catch (...) {
            logFailure("a job");
        }
    }
}

}  // namespace quillfern::service::http
