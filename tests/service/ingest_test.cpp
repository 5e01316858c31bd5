// The writer against a store whose commits the test holds, fails and
// inspects.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <future>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "ingest/ingest.h"

namespace quillfern::service {
namespace {

// A store whose commits the test can hold and fail. It records the devices
// of every commit.
class ScriptedStore final : public Store {
  public:
    std::vector<bool> commit(std::span<const DeviceUpdate> updates) override {
        std::unique_lock lock(mutex_);
        std::set<std::string> devices;
        for (const auto& update : updates) {
            devices.insert(update.latest.deviceId);
        }
        commits_.push_back(devices);
        entered_.notify_all();
        const std::size_t number = commits_.size();
        released_.wait(lock, [this] { return !held_; });
        if (number == failing_) {
            throw StoreUnavailable("the disk is full");
        }
        std::vector<bool> created;
        for (const auto& update : updates) {
            created.push_back(known_.insert(update.latest.deviceId).second);
        }
        return created;
    }
    bool knowsDevice(const std::string&, const std::string& deviceId) override {
        std::lock_guard lock(mutex_);
        return known_.contains(deviceId);
    }
    std::int64_t deleteDevicesLastSeenBefore(service::TimePoint, std::size_t) override { return 0; }
    std::int64_t eraseDevice(const std::string&, const std::optional<std::string>&) override {
        return 0;
    }
    bool ping() noexcept override { return true; }
    Stats stats(const StatsQuery&) override { return {}; }
    std::vector<InstallRow> installsAfter(const std::optional<std::string>&,
                                          const std::optional<InstallKey>&, std::size_t) override {
        return {};
    }
    void addRefusals(std::span<const Refusal>) override {}
    void rebuildSummaries() override {}
    std::vector<SummaryDifference> checkSummaries() override { return {}; }

    // The next commit blocks inside until release().
    void hold() {
        std::lock_guard lock(mutex_);
        held_ = true;
    }
    void release() {
        std::lock_guard lock(mutex_);
        held_ = false;
        released_.notify_all();
    }
    // The commit with this number (from 1) fails.
    void fail(std::size_t number) {
        std::lock_guard lock(mutex_);
        failing_ = number;
    }
    // Waits until `count` commits have begun.
    void awaitCommits(std::size_t count) {
        std::unique_lock lock(mutex_);
        entered_.wait(lock, [&] { return commits_.size() >= count; });
    }
    // The same, but gives up after a bound well beyond any scheduling delay;
    // false when fewer began (the writers did not overlap).
    bool awaitCommitsAtMost(std::size_t count, std::chrono::seconds bound) {
        std::unique_lock lock(mutex_);
        return entered_.wait_for(lock, bound, [&] { return commits_.size() >= count; });
    }
    std::vector<std::set<std::string>> commits() {
        std::lock_guard lock(mutex_);
        return commits_;
    }

  private:
    std::mutex mutex_;
    std::condition_variable entered_;
    std::condition_variable released_;
    bool held_ = false;
    std::size_t failing_ = 0;
    std::set<std::string> known_;
    std::vector<std::set<std::string>> commits_;
};

Report report(const std::string& device) {
    return Report{"org.example.App", "App", "1", device, "", "12"};
}

// Submits a report; the future holds its outcome.
std::future<ingest::Outcome> submit(ingest::Ingest& ingest, const std::string& device) {
    auto promise = std::make_shared<std::promise<ingest::Outcome>>();
    auto future = promise->get_future();
    ingest.submit(report(device), [promise](ingest::Outcome o) { promise->set_value(o); });
    return future;
}

// The reports queued while a commit runs commit together; when that commit
// fails, every one of them is refused and none is answered as stored, and
// the next group stores again.
TEST(IngestTest, AFailedGroupIsRefusedWholeAndAlone) {
    ScriptedStore store;
    ingest::Ingest ingest(store);
    store.hold();
    auto a = submit(ingest, "A");
    store.awaitCommits(1);
    auto b = submit(ingest, "B");
    auto c = submit(ingest, "C");
    auto again = submit(ingest, "A");
    store.fail(2);
    store.release();
    const ingest::Outcome first = a.get();
    EXPECT_TRUE(first.stored);
    EXPECT_TRUE(first.first);
    for (auto* refused : {&b, &c, &again}) {
        const ingest::Outcome outcome = refused->get();
        EXPECT_FALSE(outcome.stored);
        EXPECT_FALSE(outcome.first);
    }
    // B failed with its group: its next report is still its first.
    auto retried = submit(ingest, "B");
    const ingest::Outcome stored = retried.get();
    EXPECT_TRUE(stored.stored);
    EXPECT_TRUE(stored.first);
    using Devices = std::set<std::string>;
    EXPECT_EQ(store.commits(),
              (std::vector<Devices>{Devices{"A"}, Devices{"A", "B", "C"}, Devices{"B"}}));
}

// stop() while a commit runs and more reports wait: the writer commits what
// is queued and answers it; later reports are refused at once.
TEST(IngestTest, StopCommitsWhatIsQueued) {
    ScriptedStore store;
    ingest::Ingest ingest(store);
    store.hold();
    auto a = submit(ingest, "A");
    store.awaitCommits(1);
    std::vector<std::future<ingest::Outcome>> queued;
    for (const char* device : {"B", "C", "D"}) {
        queued.push_back(submit(ingest, device));
    }
    auto stopping = std::async(std::launch::async, [&ingest] { ingest.stop(); });
    store.release();
    stopping.get();
    EXPECT_TRUE(a.get().stored);
    for (auto& outcome : queued) {
        const ingest::Outcome o = outcome.get();
        EXPECT_TRUE(o.stored);
        EXPECT_TRUE(o.first);
    }
    EXPECT_FALSE(submit(ingest, "E").get().stored);
    EXPECT_EQ(store.commits().size(), 2U);
}

// Two writers: a report queued while one writer's commit runs is taken and
// committed by the other at once, and a failure refuses only the failed
// group, not the one committed beside it.
TEST(IngestTest, TwoWritersOverlapAndRefuseOnlyTheFailedGroup) {
    ScriptedStore store;
    ingest::Ingest ingest(store, 2);
    store.hold();
    auto a = submit(ingest, "A");
    store.awaitCommits(1);
    auto b = submit(ingest, "B");
    const bool overlapped = store.awaitCommitsAtMost(2, std::chrono::seconds(30));
    if (!overlapped) {
        store.release();  // so that the writer can end
    }
    ASSERT_TRUE(overlapped);
    store.fail(2);
    store.release();
    const ingest::Outcome first = a.get();
    EXPECT_TRUE(first.stored);
    EXPECT_TRUE(first.first);
    EXPECT_FALSE(b.get().stored);
    // A is stored, B is not: A's next report is not its first, B's is.
    const ingest::Outcome again = submit(ingest, "A").get();
    EXPECT_TRUE(again.stored);
    EXPECT_FALSE(again.first);
    const ingest::Outcome retried = submit(ingest, "B").get();
    EXPECT_TRUE(retried.stored);
    EXPECT_TRUE(retried.first);
    using Devices = std::set<std::string>;
    EXPECT_EQ(store.commits(),
              (std::vector<Devices>{Devices{"A"}, Devices{"B"}, Devices{"A"}, Devices{"B"}}));
}

}  // namespace
}  // namespace quillfern::service
