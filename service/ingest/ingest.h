// Group commit: every accepted report waits for a durable commit, and the
// reports that arrive while one commit runs are committed together in the
// next, in one transaction, by a writer thread. (Waiting after a commit
// to gather as many reports as the last one had was measured slower: with
// kept-alive clients the round trip to the last of them is about as long as
// a commit, which two groups committed in turn hide and one large group
// does not.) With more than one writer, each takes what is queued while
// the others commit, on a store that commits concurrently (PostgreSQL
// flushes concurrent commits to its log together).
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "ingest/group.h"
#include "metrics/metrics.h"
#include "store/store.h"

namespace quillfern::service::ingest {

struct Outcome {
    bool stored = false;  // false: the store could not take it (answer 503)
    bool first = false;   // the first report of a device the store did not know
};

class Ingest {
  public:
    // At most this many reports go into one transaction; more wait for the next.
    static constexpr std::size_t kMaxGroupReports = 4096;

    // `writers` threads (at least 1) take turns at the queue; their commits
    // may overlap, so the store must take concurrent commits of one device.
    // Commits are counted in `metrics` when given.
    explicit Ingest(Store& store, std::size_t writers = 1, metrics::Metrics* metrics = nullptr);
    ~Ingest();
    Ingest(const Ingest&) = delete;
    Ingest& operator=(const Ingest&) = delete;

    // Queues `report`; `done` runs on the writer thread once its commit has
    // ended, whichever way. After stop(), `done` runs at once, not stored.
    void submit(Report report, std::function<void(Outcome)> done);

    // Commits what is queued, then ends the writer thread.
    void stop();

  private:
    struct Pending {
        Arrival arrival;
        std::function<void(Outcome)> done;
    };
    void write();

    Store& store_;
    metrics::Metrics* const metrics_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::vector<Pending> queue_;
    bool stopping_ = false;
    // The queue length that wakes a writer (1 while one waits, kNobody
    // while all commit).
    static constexpr std::size_t kNobody = static_cast<std::size_t>(-1);
    std::size_t wanted_ = kNobody;
    std::size_t waiting_ = 0;  // writers waiting for the queue
    std::vector<std::thread> writers_;
};

}  // namespace quillfern::service::ingest
