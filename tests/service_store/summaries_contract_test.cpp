// The summary figures of every store against counts over the rows, the
// upgrade of a 1.0.x database, and the migrations' failure and refusal.
#include <algorithm>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <thread>
#include <tuple>

#include "service_store/store_contract.h"

namespace quillfern::testing {
namespace {

using service::Day;
using service::DeviceUpdate;
using service::InstallRow;
using service::Stats;
using service::StatsQuery;
using service::Store;
using service::TimePoint;

// Times here are counts of microseconds. The LL suffix makes the arithmetic 64-bit, which kDay
// needs: 86,400,000,000 does not fit in 32 bits.
constexpr std::int64_t kHour = 3600LL * 1000000;
constexpr std::int64_t kDay = 24 * kHour;
// Reports under this id belong to no device. The ledger counts them as unidentified, so they
// become neither installs nor repeats.
const std::string kUnidentified = "Default Device ID";

// Rounds down to the day, where plain division would round towards zero. For -1 microsecond the
// quotient is 0 and the remainder is negative, so the result is day -1; for exactly -kDay the
// remainder is 0 and the quotient -1 stands.
Day dayOfTime(TimePoint time) {
    const std::int64_t micros = time.time_since_epoch().count();
    return micros / kDay - (micros % kDay < 0 ? 1 : 0);
}

// Repeats and unidentified are separate parts of reports. In an app's all-time counts, what is
// left after subtracting both is the number of devices seen, because each device's first report is
// neither.
struct Counts {
    std::int64_t reports = 0;
    std::int64_t repeats = 0;
    std::int64_t unidentified = 0;
};

// The reports the test committed, as the stats must count them: per app
// all-time and per app and day of arrival.
struct Ledger {
    // Keyed by app as well as device, so an id already seen in one app still counts as new in
    // another.
    std::set<std::pair<std::string, std::string>> known;  // (bundleId, deviceId)
    std::map<std::string, Counts> apps;
    std::map<std::pair<Day, std::string>, Counts> days;

    // Updates must be added in the order they were committed, since whether a report is a repeat
    // depends on what came before. A new device with 3 reports gives 2 repeats; a later update
    // with 2 more gives 2 further repeats, so 5 reports and 4 repeats in all. The whole update
    // counts on the day of its lastAt, even if firstAt lies on an earlier day.
    void add(const DeviceUpdate& u) {
        Counts& app = apps[u.latest.bundleId];
        Counts& day = days[{dayOfTime(u.lastAt), u.latest.bundleId}];
        for (Counts* counts : {&app, &day}) {
            counts->reports += u.reports;
            if (u.latest.deviceId == kUnidentified) {
                counts->unidentified += u.reports;
            } else {
                const bool isKnown = known.contains({u.latest.bundleId, u.latest.deviceId});
                counts->repeats += isKnown ? u.reports : u.reports - 1;
            }
        }
        // Done after both counters are updated. Inside the loop, the app's pass would mark the
        // device as known and the day's pass would then count its first report as a repeat.
        if (u.latest.deviceId != kUnidentified) {
            known.insert({u.latest.bundleId, u.latest.deviceId});
        }
    }
    // The rows of a 1.0.x database: all-time only.
    void addLegacy(const std::vector<InstallRow>& rows) {
        // No entry is made in days, so the expected day figures of these rows show installs with
        // zero reports. Marking the devices as known makes each later report of theirs a repeat in
        // add.
        for (const InstallRow& row : rows) {
            known.insert({row.bundleId, row.deviceId});
            apps[row.bundleId].reports += row.reports;
            apps[row.bundleId].repeats += row.reports - 1;
        }
    }
};

// Keeps the order in which the store hands out its rows. The upgrade test relies on this when it
// compares the result with its input, row by row.
std::vector<InstallRow> allRows(Store& store) {
    std::vector<InstallRow> rows;
    store.forEachInstall(std::nullopt, [&rows](const InstallRow& row) {
        rows.push_back(row);
        return true;
    });
    return rows;
}

// Both bounds are inclusive and a missing one leaves that side open, so equal from and to select a
// single day.
bool selected(const StatsQuery& query, const std::string& bundleId, Day day) {
    return (!query.bundleId || *query.bundleId == bundleId) &&
           (!query.from || day >= *query.from) && (!query.to || day <= *query.to);
}

// Stats as text, every figure shown.
std::string text(const Stats& stats) {
    // Entries are written in the order the store returned them, so comparing two texts checks the
    // sorting as well as the numbers.
    std::ostringstream out;
    for (const auto& a : stats.apps) {
        out << "app " << a.bundleId << " '" << a.appName << "' " << a.installs << ' ' << a.reports
            << ' ' << a.repeatReports << ' ' << a.unidentified << ' ' << a.refused << '\n';
    }
    for (const auto& d : stats.days) {
        out << "day " << d.day << ' ' << d.bundleId << ' ' << d.installs << ' ' << d.reports << ' '
            << d.repeatReports << ' ' << d.unidentified << '\n';
    }
    // The pairs hold pointers, so the two lists share one loop without being copied.
    for (const auto& [name, values] :
         {std::pair{"version", &stats.versions}, std::pair{"os", &stats.osVersions}}) {
        for (const auto& v : *values) {
            out << name << ' ' << v.bundleId << ' ' << v.value << ' ' << v.installs << '\n';
        }
    }
    for (const auto& r : stats.refusals) {
        out << "refused " << r.day << ' ' << r.bundleId.value_or("(other)") << ' ' << r.reason
            << ' ' << r.refused << '\n';
    }
    return out.str();
}

// What the stats must be: installs and versions counted over the rows,
// reports from the ledger.
Stats expected(const std::vector<InstallRow>& rows, const Ledger& ledger, const StatsQuery& query) {
    // Refusals stay empty here, so this fits only stores to which the test has added none.
    Stats out;
    std::map<std::string, service::AppFigures> apps;
    // Points into rows, which therefore must not change while this map is in use.
    std::map<std::string, const InstallRow*> latest;
    std::map<std::pair<Day, std::string>, service::DayFigures> days;
    std::map<std::pair<std::string, std::string>, std::int64_t> versions;
    std::map<std::pair<std::string, std::string>, std::int64_t> osVersions;
    for (const InstallRow& row : rows) {
        // Counted before the query is looked at: the app figures cover every app and all time,
        // even when the query names one app or a range of days.
        apps[row.bundleId].installs += 1;
        // A reference to the map's own pointer, null when the app is first met, so the assignment
        // below updates the map directly.
        const InstallRow*& last = latest[row.bundleId];
        // The app's name comes from the row seen last. On equal times the smaller device id wins:
        // of D1003 and D1007 with the same lastSeen, D1003 gives the name, whatever the order of
        // the rows.
        if (last == nullptr || row.lastSeen > last->lastSeen ||
            (row.lastSeen == last->lastSeen && row.deviceId < last->deviceId)) {
            last = &row;
        }
        // Installs and versions belong to the day a device was first seen, while the ledger puts
        // reports on the day of lastAt. A device first seen on 1 March whose group ends on 2 March
        // adds an install to one day and its reports to the next.
        const Day day = dayOfTime(row.firstSeen);
        if (selected(query, row.bundleId, day)) {
            days[{day, row.bundleId}].installs += 1;
            versions[{row.bundleId, row.buildVersion}] += 1;
            osVersions[{row.bundleId, row.osVersion}] += 1;
        }
    }
    for (const auto& [bundleId, counts] : ledger.apps) {
        // Creates the entry if the app has no rows, as when all its reports came without an id.
        // Such an app is expected with 0 installs and an empty name.
        service::AppFigures& app = apps[bundleId];
        app.reports = counts.reports;
        app.repeatReports = counts.repeats;
        app.unidentified = counts.unidentified;
    }
    for (auto& [bundleId, app] : apps) {
        app.bundleId = bundleId;
        app.appName = latest.contains(bundleId) ? latest[bundleId]->appName : "";
        out.apps.push_back(app);
    }
    for (const auto& [key, counts] : ledger.days) {
        if (selected(query, key.second, key.first)) {
            // May add a day that has reports but no new installs; its installs then stay 0.
            service::DayFigures& day = days[key];
            day.reports = counts.reports;
            day.repeatReports = counts.repeats;
            day.unidentified = counts.unidentified;
        }
    }
    // The map's order gives the expected order of the days: by day, then by bundle id.
    for (auto& [key, day] : days) {
        day.day = key.first;
        day.bundleId = key.second;
        out.days.push_back(day);
    }
    for (const auto& [counts, target] :
         {std::pair{&versions, &out.versions}, std::pair{&osVersions, &out.osVersions}}) {
        for (const auto& [key, installs] : *counts) {
            target->push_back({key.first, key.second, installs});
        }
        // Sorts by app, then by installs from high to low (x and y are swapped for that member),
        // then by value. With 4 installs of 1.0, 6 of 1.1 and 4 of 2.0 the order is 1.1, 1.0, 2.0.
        std::sort(target->begin(), target->end(), [](const auto& x, const auto& y) {
            return std::tie(x.bundleId, y.installs, x.value) <
                   std::tie(y.bundleId, x.installs, y.value);
        });
    }
    return out;
}

const std::vector<std::string> kApps = {"com.a", "com.b", "com.c"};
const std::vector<std::string> kVersions = {"1.0", "1.1", "2.0"};
const std::vector<std::string> kOsVersions = {"14", "15", "16"};
// Small enough that the groups of a workload keep meeting the same devices, which is what produces
// repeats and version changes.
constexpr int kDevicesPerApp = 20;
constexpr int kSpanDays = 8;

// Adding 1000 keeps all ids used here at four digits, so their order as text equals their order as
// numbers. Without it D10 would sort before D2.
std::string deviceId(int n) {
    return "D" + std::to_string(1000 + n);
}

// Groups of distinct devices in key order, on days across a week (a
// device's reports sometimes on two days, once before 1970), some devices
// reporting again with new versions, some reports without an id.
std::vector<std::vector<DeviceUpdate>> workload(unsigned seed, int commits) {
    // The fixed seed repeats the same draws on each run, so a failure can be reproduced.
    std::mt19937 random(seed);
    auto pick = [&random](int n) { return static_cast<int>(random() % n); };
    std::vector<std::vector<DeviceUpdate>> out;
    for (int c = 0; c < commits; ++c) {
        // The map's key makes the devices of a group distinct and puts them in order. The id-less
        // reports share one key per app, so a group holds at most one such update for each app.
        std::map<std::pair<std::string, std::string>, DeviceUpdate> group;
        const int size = 1 + pick(10);
        for (int i = 0; i < size; ++i) {
            const std::string& app = kApps[pick(3)];
            const std::string device =
                pick(8) == 0 ? kUnidentified : deviceId(pick(kDevicesPerApp));
            // The very first update starts at noon on 31 December 1969, which is day -1. The
            // others start on a full hour from 1 to 8 March, drawn anew for each group, so a later
            // commit may carry earlier times.
            const std::int64_t start = c == 0 && i == 0
                                           ? -kDay / 2
                                           : utc(2024, 3, 1, 0).time_since_epoch().count() +
                                                 pick(kSpanDays) * kDay + pick(24) * kHour;
            const TimePoint firstAt{std::chrono::microseconds(start)};
            // Adds 0, 12 or 24 hours. A start at 18:00 plus 12 hours ends at 06:00 the next day,
            // which separates the day of the install from the day of the reports.
            const TimePoint lastAt = firstAt + std::chrono::microseconds(pick(3) * 12 * kHour);
            // If the key was already drawn, emplace keeps the earlier update and drops this one,
            // so a group can be smaller than size.
            group.emplace(std::pair{app, device},
                          update(app, device, firstAt, lastAt, 1 + pick(3),
                                 Members{"App " + std::to_string(pick(3)), kVersions[pick(3)],
                                         kOsVersions[pick(3)], ""}));
        }
        std::vector<DeviceUpdate> updates;
        for (auto& [key, u] : group) {
            updates.push_back(std::move(u));
        }
        out.push_back(std::move(updates));
    }
    return out;
}

std::vector<StatsQuery> queries() {
    // Besides everything and open or closed ranges, day -1 alone picks out the times before 1970,
    // and a start at 20 March lies after all the data, so no day or version may be returned.
    std::vector<StatsQuery> out = {
        {},
        {std::nullopt, dayOf(2024, 3, 3), std::nullopt},
        {std::nullopt, std::nullopt, dayOf(2024, 3, 4)},
        {std::nullopt, dayOf(2024, 3, 2), dayOf(2024, 3, 2)},
        {std::nullopt, -1, -1},
        {std::nullopt, dayOf(2024, 3, 20), std::nullopt},
    };
    for (const std::string& app : kApps) {
        out.push_back({app, std::nullopt, std::nullopt});
        out.push_back({app, dayOf(2024, 3, 2), dayOf(2024, 3, 5)});
    }
    return out;
}

std::string describe(const StatsQuery& q) {
    return "bundleId=" + q.bundleId.value_or("*") +
           " from=" + (q.from ? std::to_string(*q.from) : "*") +
           " to=" + (q.to ? std::to_string(*q.to) : "*");
}

// Installs are checked against the store's own rows, reports against the ledger, which knows only
// what the test committed. The rows are read once for all queries, so nothing may be committed
// meanwhile.
void expectStatsMatchRows(Store& store, const Ledger& ledger) {
    const std::vector<InstallRow> rows = allRows(store);
    for (const StatsQuery& query : queries()) {
        SCOPED_TRACE(describe(query));
        EXPECT_EQ(text(store.stats(query)), text(expected(rows, ledger, query)));
    }
}

// An empty result means that summaries and rows agree. A figure without a day shows a dash, and an
// empty value leaves two spaces in a row.
std::string differences(Store& store) {
    std::ostringstream out;
    for (const auto& d : store.checkSummaries()) {
        out << d.figure << ' ' << d.bundleId << ' ' << (d.day ? std::to_string(*d.day) : "-") << ' '
            << d.value << ' ' << d.summary << " != " << d.rows << '\n';
    }
    return out.str();
}

TEST_P(StoreContract, StatsEqualCountsOverTheRows) {
    std::unique_ptr<Store> store = GetParam().open(GetParam().freshDatabase());
    Ledger ledger;
    for (const auto& group : workload(7, 40)) {
        store->commit(group);
        for (const DeviceUpdate& u : group) {
            ledger.add(u);
        }
    }
    expectStatsMatchRows(*store, ledger);
    EXPECT_EQ(differences(*store), "");
    // Rebuilt from the rows, the summaries say the same.
    const std::string before = text(store->stats({}));
    // Reports without an id have no install row to be counted from, so a rebuild must keep those
    // figures; comparing the full text before and after would show their loss.
    store->rebuildSummaries();
    EXPECT_EQ(text(store->stats({})), before);
    EXPECT_EQ(differences(*store), "");
}

// Rows of three apps as a 1.0.x service stored them, with days, versions and
// report counts of every kind, also a first report before 1970.
std::vector<InstallRow> legacyRows() {
    std::vector<InstallRow> rows;
    std::mt19937 random(3);
    auto pick = [&random](int n) { return static_cast<int>(random() % n); };
    for (const std::string& app : kApps) {
        // Takes the even ids from D1000 to D1018. The workload committed after the upgrade draws
        // from D1000 to D1019, so it meets both upgraded devices and new ones.
        for (int n = 0; n < kDevicesPerApp / 2; ++n) {
            // One microsecond before 1970 must land on day -1; rounding towards zero would put it
            // on day 0.
            const std::int64_t first = app == "com.a" && n == 0
                                           ? -1
                                           : utc(2024, 3, 1).time_since_epoch().count() +
                                                 pick(kSpanDays) * kDay + pick(24) * kHour;
            const TimePoint firstSeen{std::chrono::microseconds(first)};
            rows.push_back({app, deviceId(n * 2), firstSeen,
                            firstSeen + std::chrono::microseconds(pick(5) * kDay), 1 + pick(4),
                            "Legacy " + std::to_string(pick(3)), kVersions[pick(3)],
                            kOsVersions[pick(3)], ""});
        }
    }
    return rows;
}

std::vector<std::string> rowTexts(const std::vector<InstallRow>& rows) {
    std::vector<std::string> out;
    for (const InstallRow& row : rows) {
        out.push_back(rowText(row));
    }
    return out;
}

TEST_P(StoreContract, ALegacyDatabaseUpgradesWithTheSameFiguresAndKeepsCounting) {
    const std::vector<InstallRow> rows = legacyRows();
    const std::string url = GetParam().legacyDatabase(rows);
    std::unique_ptr<Store> store = GetParam().open(url);
    EXPECT_EQ(GetParam().sql(url, "SELECT version, name FROM quillfern_migrations ORDER BY 1"),
              "1|installs\n2|secondary indexes\n3|summaries\n4|device ids\n5|commit "
              "groups\n6|retired devices\n");
    // Must come before any commit, while the rows are still those of the old database. The order
    // matches because legacyRows builds them by app and then by ascending device id.
    EXPECT_EQ(rowTexts(allRows(*store)), rowTexts(rows));
    // Every figure a 1.0.x service gave (installs per app, day and version,
    // reports per app), counted over the same rows; repeats are reports
    // beyond each device's first; no day shows reports.
    Ledger ledger;
    ledger.addLegacy(rows);
    expectStatsMatchRows(*store, ledger);
    EXPECT_EQ(differences(*store), "");

    // Opened again, nothing more is applied.
    store.reset();
    store = GetParam().open(url);
    EXPECT_EQ(GetParam().sql(url, "SELECT count(*) FROM quillfern_migrations"), "6\n");

    // Later reports add to the upgraded figures: the legacy devices are
    // known, their repeats and version changes count.
    for (const auto& group : workload(11, 30)) {
        // The ledger goes on from the legacy counts. A device stored with 4 reports has 3 repeats;
        // an update with 2 more must bring it to 6 reports and 5 repeats.
        store->commit(group);
        for (const DeviceUpdate& u : group) {
            ledger.add(u);
        }
    }
    expectStatsMatchRows(*store, ledger);
    EXPECT_EQ(differences(*store), "");
}

// Two texts to compare before and after a refused or failed opening. The columns read must exist
// in both the old and the current schema, as both kinds of database are passed in, and the sorting
// keeps storage order out of the comparison.
struct Snapshot {
    std::string catalog;
    std::string rows;
};
Snapshot snapshot(const StoreBackend& backend, const std::string& url) {
    return {backend.sql(url, backend.catalog),
            backend.sql(url,
                        "SELECT bundle_id, device_id, reports, build_version FROM installs"
                        " ORDER BY 1, 2")};
}

TEST_P(StoreContract, AFailedMigrationLeavesTheDatabaseAsItWas) {
    const StoreBackend& backend = GetParam();
    const std::string url = backend.legacyDatabase(legacyRows());
    // An object of the name that the summaries' migration gives its last
    // index: that migration fails after its tables and the earlier
    // migrations' indexes were made.
    backend.sql(url,
                "CREATE TABLE unrelated (x integer);"
                " CREATE INDEX value_days_by_day ON unrelated (x)");
    // Taken after the obstacle is in place, so the obstacle is part of the state that must
    // survive.
    const Snapshot before = snapshot(backend, url);
    try {
        backend.open(url);
        // Reached only if opening did not throw; without it, an opening that succeeded would go
        // unreported here.
        ADD_FAILURE() << "opened";
    } catch (const service::StoreUnavailable& e) {
        EXPECT_NE(std::string(e.what()).find("migration 3 (summaries) failed"), std::string::npos)
            << e.what();
    }
    const Snapshot after = snapshot(backend, url);
    // Equality means that migrations 1 and 2 were undone too, although they had succeeded before
    // the third failed.
    EXPECT_EQ(after.catalog, before.catalog);
    EXPECT_EQ(after.rows, before.rows);
    // Without the obstacle the same database upgrades.
    backend.sql(url, "DROP TABLE unrelated");
    // Dropping the table also removed its index, so the name is free again for the migration.
    std::unique_ptr<Store> store = backend.open(url);
    EXPECT_EQ(differences(*store), "");
}

TEST_P(StoreContract, ANewerSchemaIsRefusedAndLeftAlone) {
    const StoreBackend& backend = GetParam();
    const std::string url = backend.freshDatabase();
    // The store is a temporary and is gone at the end of this statement, so no instance has the
    // database open when the newer version is recorded.
    backend.open(url)->commit(
        std::vector<DeviceUpdate>{update("com.a", "d1", utc(2024, 3, 1), utc(2024, 3, 1))});
    backend.sql(url,
                "INSERT INTO quillfern_migrations (version, name, applied_at)"
                " VALUES (99, 'newer', '2030-01-01T00:00:00Z')");
    const Snapshot before = snapshot(backend, url);
    const std::string migrations = "SELECT version FROM quillfern_migrations ORDER BY 1";
    // The snapshot covers the catalog and the installs but not the contents of this table, so the
    // recorded versions are compared separately.
    const std::string recorded = backend.sql(url, migrations);
    try {
        backend.open(url);
        ADD_FAILURE() << "opened";
    } catch (const service::StoreUnavailable& e) {
        EXPECT_NE(std::string(e.what()).find("version 99"), std::string::npos) << e.what();
    }
    const Snapshot after = snapshot(backend, url);
    EXPECT_EQ(after.catalog, before.catalog);
    EXPECT_EQ(after.rows, before.rows);
    EXPECT_EQ(backend.sql(url, migrations), recorded);
}

TEST_P(StoreContract, AnInstanceThatFindsAMigrationRunningSaysItIsWaiting) {
    const StoreBackend& backend = GetParam();
    const std::string url = backend.legacyDatabase(legacyRows());
    // Taken before the thread starts, so that the opening is sure to find the lock held.
    std::shared_ptr<void> held = backend.holdMigrationLock(url);
    // The thread writes store and failure, and the test reads them only after the join, so they
    // need no lock of their own.
    std::unique_ptr<Store> store;
    std::string failure;
    std::string said;
    {
        StderrCapture capture;
        std::thread opening([&] {
            // An exception that left the thread's function would end the whole program, so it is
            // kept as text and checked after the join.
            try {
                store = backend.open(url);
            } catch (const std::exception& e) {
                failure = e.what();
            }
        });
        // Until the line comes, or a minute has gone.
        const std::string waiting = "waiting for another instance's migration";
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
        while ((said = capture.text()).find(waiting) == std::string::npos &&
               std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        // Released even if the line never came, so that the join below is not left waiting for an
        // opening that waits for this lock.
        held.reset();
        opening.join();
        // Read again after the join to include what was written since the last poll.
        said = capture.text();
    }
    EXPECT_NE(said.find("waiting for another instance's migration of the database"),
              std::string::npos)
        << said;
    // Checked before the pointer, so that a failed opening shows its message before the fatal
    // check ends the test.
    EXPECT_EQ(failure, "");
    ASSERT_NE(store, nullptr);
    EXPECT_EQ(differences(*store), "");
}

TEST_P(StoreContract, RefusalsCountUnderTheirAppOrOther) {
    std::unique_ptr<Store> store = GetParam().open(GetParam().freshDatabase());
    const Day first = dayOf(2024, 3, 1);
    store->commit(std::vector<DeviceUpdate>{
        update("com.a", "d1", utc(2024, 3, 1), utc(2024, 3, 1)),
        // Reports, but no stored install.
        update("com.u", kUnidentified, utc(2024, 3, 1), utc(2024, 3, 1)),
    });
    // Refusals count under an app only if it has an install row. Under other, rate_limit gets 4 +
    // 5 = 9 and new_device_limit gets 6; com.u shows 0 refusals although it has a report.
    store->addRefusals(std::vector<service::Refusal>{
        {"com.a", first, "rate_limit", 3},
        {"com.a", first, "rate_limit", 2},  // the same key adds up
        {"com.a", first + 1, "new_device_limit", 1},
        {"com.none", first, "rate_limit", 4},  // no such app: other
        {std::nullopt, first, "rate_limit", 5},
        {"com.u", first, "new_device_limit", 6},  // no install row: other
    });
    // A second call must add to what is stored, not replace it: 3 + 2 + 10 = 15 for com.a on the
    // first day, and 16 in its app total with the one of the next day.
    store->addRefusals(std::vector<service::Refusal>{{"com.a", first, "rate_limit", 10}});
    const std::string d0 = std::to_string(first);
    const std::string d1 = std::to_string(first + 1);
    const Stats all = store->stats({});
    EXPECT_EQ(text(all),
              "app com.a 'App' 1 1 0 0 16\n"
              "app com.u '' 0 1 0 1 0\n"
              "day " +
                  d0 +
                  " com.a 1 1 0 0\n"
                  "day " +
                  d0 +
                  " com.u 0 1 0 1\n"
                  "version com.a 1.0 1\n"
                  "os com.a 14.0 1\n"
                  "refused " +
                  d0 +
                  " com.a rate_limit 15\n"
                  "refused " +
                  d0 +
                  " (other) new_device_limit 6\n"
                  "refused " +
                  d0 +
                  " (other) rate_limit 9\n"
                  "refused " +
                  d1 + " com.a new_device_limit 1\n");
    // The range leaves out the first day, and with it all refusals under other, so the single one
    // of com.a remains.
    const Stats later = store->stats({std::nullopt, first + 1, std::nullopt});
    ASSERT_EQ(later.refusals.size(), 1U);
    EXPECT_EQ(later.refusals[0].refused, 1);
    // Its refusals were stored under other, so asking by its name finds none and must not return
    // those of other instead.
    EXPECT_TRUE(store->stats({"com.none", std::nullopt, std::nullopt}).refusals.empty());
}

TEST_P(StoreContract, SummariesThatDifferFromTheRowsAreFoundAndRebuilt) {
    const StoreBackend& backend = GetParam();
    const std::string url = backend.freshDatabase();
    std::unique_ptr<Store> store = backend.open(url);
    store->commit(std::vector<DeviceUpdate>{
        update("com.a", "d1", utc(2024, 3, 1), utc(2024, 3, 1), 1, {"A", "1.0", "14", ""}),
        update("com.a", "d2", utc(2024, 3, 2), utc(2024, 3, 2), 1, {"A", "1.0", "14", ""})});
    const std::string good = text(store->stats({}));
    const std::string d1 = std::to_string(dayOf(2024, 3, 1));
    // The summaries are altered behind the back of the open store: the first day goes from 1
    // install to 3, the app total from 2 to 1, and the system versions lose their entries.
    backend.sql(url, "UPDATE install_days SET installs = installs + 2 WHERE day = " + d1);
    backend.sql(url, "UPDATE app_totals SET installs = installs - 1");
    backend.sql(url, "DELETE FROM value_days WHERE kind = 'o'");
    // Each line gives the summary's number and then the one counted over the rows. A deleted
    // summary entry is reported as 0, once for each day it covered, and the untouched version
    // figures do not appear.
    EXPECT_EQ(differences(*store),
              "apps com.a -  1 != 2\n"
              "days com.a " +
                  d1 +
                  "  3 != 1\n"
                  "osVersions com.a " +
                  d1 +
                  " 14 0 != 1\n"
                  "osVersions com.a " +
                  std::to_string(dayOf(2024, 3, 2)) + " 14 0 != 1\n");
    store->rebuildSummaries();
    EXPECT_EQ(differences(*store), "");
    EXPECT_EQ(text(store->stats({})), good);
}

}  // namespace
}  // namespace quillfern::testing
