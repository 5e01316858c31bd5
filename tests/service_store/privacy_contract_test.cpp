// Retention and erasure, whatever the database: which rows go, and which
// figures change.
#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "service_store/store_contract.h"

namespace quillfern::testing {
namespace {

using service::Stats;
using service::Store;
using service::TimePoint;

constexpr std::int64_t kDay = 86'400'000'000;

struct Opened {
    std::string url;
    std::unique_ptr<Store> store;
};

Opened openFresh(const StoreBackend& backend) {
    std::string url = backend.freshDatabase();
    return {url, backend.open(url)};
}

TimePoint day(int n) {
    return utc(2024, 3, 1, n * kDay);
}

// Every figure of the stats, one line each.
std::vector<std::string> figures(Store& store) {
    const Stats stats = store.stats({});
    std::vector<std::string> out;
    for (const auto& a : stats.apps) {
        out.push_back("app " + a.bundleId + " installs " + std::to_string(a.installs) +
                      " reports " + std::to_string(a.reports) + " repeats " +
                      std::to_string(a.repeatReports));
    }
    for (const auto& d : stats.days) {
        out.push_back("day " + std::to_string(d.day) + " " + d.bundleId + " installs " +
                      std::to_string(d.installs) + " reports " + std::to_string(d.reports) +
                      " repeats " + std::to_string(d.repeatReports));
    }
    for (const auto& v : stats.versions) {
        out.push_back("version " + v.bundleId + " " + v.value + " " + std::to_string(v.installs));
    }
    for (const auto& v : stats.osVersions) {
        out.push_back("os " + v.bundleId + " " + v.value + " " + std::to_string(v.installs));
    }
    return out;
}

std::vector<std::string> keys(Store& store) {
    std::vector<std::string> out;
    store.forEachInstall(std::nullopt, [&out](const service::InstallRow& row) {
        out.push_back(row.bundleId + " " + row.deviceId);
        return true;
    });
    return out;
}

// Device D1 under apps a and b, D2 under a: D1 first seen on day 0 under a
// (version 1.0, moved on to 1.1 on day 2), on day 1 under b.
void commitErasureFixture(Store& store) {
    store.commit(std::vector{update("a", "D1", day(0), day(0), 1, {"A", "1.0", "14", ""}),
                             update("a", "D2", day(0), day(0), 1, {"A", "1.0", "14", ""}),
                             update("b", "D1", day(1), day(1), 2, {"B", "2.0", "15", ""})});
    store.commit(std::vector{update("a", "D1", day(2), day(2), 1, {"A", "1.1", "15", ""})});
}

struct ErasureCase {
    std::string name;
    std::optional<std::string> bundleId;
    std::int64_t removed;
    std::vector<std::string> keys;
    std::vector<std::string> figures;
};

TEST_P(StoreContract, ErasureTakesADeviceOutOfItsInstallsAndKeepsItsReports) {
    const std::string d0 = std::to_string(dayOf(2024, 3, 1));
    const std::string d1 = std::to_string(dayOf(2024, 3, 2));
    const std::string d2 = std::to_string(dayOf(2024, 3, 3));
    const std::vector<ErasureCase> cases = {
        {"every app",
         std::nullopt,
         2,
         {"a D2"},
         {"app a installs 1 reports 3 repeats 1", "app b installs 0 reports 2 repeats 1",
          "day " + d0 + " a installs 1 reports 2 repeats 0",
          "day " + d1 + " b installs 0 reports 2 repeats 1",
          "day " + d2 + " a installs 0 reports 1 repeats 1", "version a 1.0 1", "os a 14 1"}},
        {"one app",
         "b",
         1,
         {"a D1", "a D2"},
         {"app a installs 2 reports 3 repeats 1", "app b installs 0 reports 2 repeats 1",
          "day " + d0 + " a installs 2 reports 2 repeats 0",
          "day " + d1 + " b installs 0 reports 2 repeats 1",
          "day " + d2 + " a installs 0 reports 1 repeats 1", "version a 1.0 1", "version a 1.1 1",
          "os a 14 1", "os a 15 1"}},
        {"an app that does not hold it", "c", 0, {"a D1", "a D2", "b D1"}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Opened db = openFresh(GetParam());
        commitErasureFixture(*db.store);
        const std::vector<std::string> before = figures(*db.store);
        EXPECT_EQ(db.store->eraseDevice("D1", c.bundleId), c.removed);
        EXPECT_EQ(keys(*db.store), c.keys);
        EXPECT_EQ(figures(*db.store), c.figures.empty() ? before : c.figures);
        EXPECT_TRUE(db.store->checkSummaries().empty());
        // Erased again, nothing is left to remove; reported again, it is new.
        EXPECT_EQ(db.store->eraseDevice("D1", c.bundleId), 0);
        if (c.removed > 0) {
            EXPECT_EQ(db.store->commit(
                          std::vector{update(c.bundleId.value_or("a"), "D1", day(3), day(3))}),
                      std::vector<bool>{true});
        }
        EXPECT_TRUE(db.store->checkSummaries().empty());
    }
}

TEST_P(StoreContract, RetentionDeletesOldDevicesInBatchesAndKeepsTheFigures) {
    Opened db = openFresh(GetParam());
    // Last seen on days 0 to 4, under two apps; D9 reports twice.
    db.store->commit(std::vector{update("a", "D0", day(0), day(0)),
                                 update("a", "D1", day(0), day(1), 2, {"A", "1.1", "15", ""}),
                                 update("a", "D4", day(1), day(4)),
                                 update("b", "D2", day(0), day(2)),
                                 update("b", "D9", day(2), day(3), 3)});
    const std::vector<std::string> before = figures(*db.store);
    // Before day 3: D0, D1, D2, at most two at a time.
    EXPECT_EQ(db.store->deleteDevicesLastSeenBefore(day(3), 2), 2);
    EXPECT_EQ(db.store->deleteDevicesLastSeenBefore(day(3), 2), 1);
    EXPECT_EQ(db.store->deleteDevicesLastSeenBefore(day(3), 2), 0);
    EXPECT_EQ(keys(*db.store), (std::vector<std::string>{"a D4", "b D9"}));
    EXPECT_EQ(figures(*db.store), before);
    EXPECT_TRUE(db.store->checkSummaries().empty());
    // The rebuild from the rows keeps them too.
    db.store->rebuildSummaries();
    EXPECT_EQ(figures(*db.store), before);

    // A device that returns is a new install on the day it returns.
    EXPECT_EQ(db.store->commit(std::vector{update("a", "D0", day(5), day(5))}),
              std::vector<bool>{true});
    const std::vector<std::string> after = figures(*db.store);
    EXPECT_NE(std::find(after.begin(), after.end(), "app a installs 4 reports 5 repeats 1"),
              after.end());
    EXPECT_TRUE(db.store->checkSummaries().empty());
    // Exactly at the cutoff is not before it.
    EXPECT_EQ(db.store->deleteDevicesLastSeenBefore(day(4), 10), 1);
    EXPECT_EQ(keys(*db.store), (std::vector<std::string>{"a D0", "a D4"}));
}

}  // namespace
}  // namespace quillfern::testing
