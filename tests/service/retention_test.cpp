// Retention on a real SQLite file with a clock of the test's own: which
// devices go, in how many batches, and that the figures stay.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "retention/retention.h"
#include "store/store.h"
#include "support/process.h"

namespace quillfern::service::retention {
namespace {

using std::chrono::microseconds;

constexpr std::int64_t kDay = 86'400'000'000;

DeviceUpdate device(const std::string& id, TimePoint lastAt) {
    DeviceUpdate update;
    update.latest = {"org.example.App", "App", "1.0", id, "", "14"};
    update.firstAt = lastAt - microseconds(kDay);
    update.lastAt = lastAt;
    update.reports = 1;
    return update;
}

std::vector<std::string> ids(Store& store) {
    std::vector<std::string> out;
    store.forEachInstall(std::nullopt, [&out](const InstallRow& row) {
        out.push_back(row.deviceId);
        return true;
    });
    return out;
}

TEST(RetentionTest, DeletesWhatWasLastSeenMoreThanNDaysAgoInBatches) {
    testing::TempDir dir;
    std::unique_ptr<Store> store = openStore("sqlite:" + dir.path() + "/r.db");
    const TimePoint now(microseconds(1'767'225'600'000'000));  // 2026-01-01
    const TimePoint cutoff = now - microseconds(30 * kDay);
    // More old devices than one batch holds, and the edges of the cutoff.
    const std::size_t old = Retention::kBatch * 2 + 7;
    std::vector<DeviceUpdate> updates;
    for (std::size_t i = 0; i < old; ++i) {
        char id[40];
        std::snprintf(id, sizeof id, "00000000-0000-4000-8000-%012zu", i);
        updates.push_back(device(id, now - microseconds(40 * kDay)));
    }
    updates.push_back(device("A-JUST-BEFORE", cutoff - microseconds(1)));
    updates.push_back(device("B-AT-THE-CUTOFF", cutoff));
    updates.push_back(device("C-RECENT", now - microseconds(kDay)));
    std::sort(updates.begin(), updates.end(),
              [](const auto& a, const auto& b) { return a.latest.deviceId < b.latest.deviceId; });
    store->commit(updates);
    const Stats before = store->stats({});

    Retention retention(*store, 30, [now] { return now; });
    // The first pass runs at once: wait for its end (the rows it leaves).
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (ids(*store).size() > 2 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    retention.stop();
    EXPECT_EQ(ids(*store), (std::vector<std::string>{"B-AT-THE-CUTOFF", "C-RECENT"}));
    const Stats after = store->stats({});
    ASSERT_EQ(after.apps.size(), 1U);
    EXPECT_EQ(after.apps[0].installs, before.apps[0].installs);
    EXPECT_EQ(after.days.size(), before.days.size());
    EXPECT_TRUE(store->checkSummaries().empty());
}

}  // namespace
}  // namespace quillfern::service::retention
