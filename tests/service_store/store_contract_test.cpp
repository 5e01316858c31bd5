// The behaviour every store shows, whatever its database.
#include <algorithm>
#include <condition_variable>
#include <latch>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>
#include <utility>

#include "service_store/store_contract.h"

namespace quillfern::testing {
namespace {

using service::DeviceUpdate;
using service::InstallRow;
using service::Stats;
using service::StatsQuery;
using service::Store;
using service::TimePoint;

// Times in these tests are counted in microseconds, the unit `utc` takes as its last argument.
// Both constants are 64-bit because a day is 86,400,000,000 of them, which does not fit in 32
// bits.
constexpr std::int64_t kSecond = 1000000;
constexpr std::int64_t kDay = 86400 * kSecond;

// Offsets count from midnight UTC of 2024-03-01, so at(5) is 00:00:05 that day. The small offsets
// used here, up to at(1000) or 00:16:40, stay within that day, which keeps rows built this way on
// one day in the stats.
TimePoint at(std::int64_t seconds) {
    return utc(2024, 3, 1, seconds * kSecond);
}

// Keeps the URL beside the store so that a test can drop the store and open the same database
// again, as ReopeningKeepsWhatWasStored does.
struct Opened {
    std::string url;
    std::unique_ptr<Store> store;
};
// Each call asks the backend for another new database, so table-driven tests that call it per case
// start without the rows of the case before.
Opened openFresh(const StoreBackend& backend) {
    std::string url = backend.freshDatabase();
    return {url, backend.open(url)};
}

// ---------------------------------------------------------------------------
// commit: what a group writes, and whether each device was new

struct CommitCase {
    std::string name;
    // The groups are committed one after another to the same store, so a later group meets the
    // rows that the earlier ones left.
    std::vector<std::vector<DeviceUpdate>> commits;
    // Holds one list per commit and, in it, one flag per update in the order of the group, true
    // where the device was not stored before. It needs as many lists as `commits`, because the
    // test indexes both with the same counter.
    std::vector<std::vector<bool>> fresh;  // per commit
    std::vector<std::string> stored;       // every row, in key order
};

// The two sets differ in every member, so the stored row shows which update's members were kept
// and would also show a mix of the two.
const Members kOne{"App One", "1.0", "14.0", "iPhone"};
const Members kTwo{"App Two", "2.0", "15.0", "iPad"};
// With one ASCII letter added, each text is 1023 + 1 = 1024 bytes but only 342 characters, so a
// limit counted in bytes and one counted in characters give different results. The letter differs
// per field, which exposes fields that were swapped.
const std::string kBig = [] {
    std::string text;
    for (int i = 0; i < 341; ++i) {
        text += "\xe2\x82\xac";  // the euro sign, three bytes
    }
    return text;  // 1023 bytes
}();

// The expected rows are written as the single update that would have produced them. For a known
// device the counts add up, first seen stays as stored, last seen only moves forward, and the
// members come from the group committed last, whatever its times. So at(10)..at(20) with kOne,
// followed by at(1)..at(5) with kTwo, ends as at(10)..at(20), 2 reports, kTwo.
std::vector<CommitCase> commitCases() {
    const std::string a = "com.example.a";
    const std::string b = "com.example.b";
    return {
        {"a new device is stored as reported",
         {{update(a, "d1", at(1), at(5), 3, kOne)}},
         {{true}},
         {rowText(update(a, "d1", at(1), at(5), 3, kOne))}},
        {"a known device adds its reports, moves last seen on and takes the latest members",
         {{update(a, "d1", at(1), at(5), 1, kOne)}, {update(a, "d1", at(10), at(20), 2, kTwo)}},
         {{true}, {false}},
         {rowText(update(a, "d1", at(1), at(20), 3, kTwo))}},
        {"an older group keeps the stored first and last seen",
         {{update(a, "d1", at(10), at(20), 1, kOne)}, {update(a, "d1", at(1), at(5), 1, kTwo)}},
         {{true}, {false}},
         {rowText(update(a, "d1", at(10), at(20), 2, kTwo))}},
        {"one DeviceId under two apps is two devices",
         {{update(a, "d1", at(1), at(1), 1, kOne), update(b, "d1", at(2), at(2), 1, kTwo)}},
         {{true, true}},
         {rowText(update(a, "d1", at(1), at(1), 1, kOne)),
          rowText(update(b, "d1", at(2), at(2), 1, kTwo))}},
        {"a group of new and known devices answers for each",
         {{update(a, "d1", at(1), at(1))},
          {update(a, "d0", at(2), at(2)), update(a, "d1", at(2), at(2)),
           update(a, "d2", at(2), at(2))}},
         {{true}, {true, false, true}},
         {rowText(update(a, "d0", at(2), at(2))), rowText(update(a, "d1", at(1), at(2), 2)),
          rowText(update(a, "d2", at(2), at(2)))}},
        {"keys compare as exact bytes: case, trailing space and Unicode normalization count",
         {{update(a, "Dev", at(1), at(1)), update(a, "dev", at(1), at(1)),
           update(a, "dev ", at(1), at(1)), update(a, "e\xcc\x81", at(1), at(1)),
           update(a, "\xc3\xa9", at(1), at(1))},
          {update(a, "DEV", at(2), at(2))}},
         {{true, true, true, true, true}, {true}},
         {rowText(update(a, "DEV", at(2), at(2))), rowText(update(a, "Dev", at(1), at(1))),
          rowText(update(a, "dev", at(1), at(1))), rowText(update(a, "dev ", at(1), at(1))),
          rowText(update(a, "e\xcc\x81", at(1), at(1))),
          rowText(update(a, "\xc3\xa9", at(1), at(1)))}},
        {"empty members stay empty",
         {{update(a, "d1", at(1), at(1), 1, Members{"", "", "", ""})}},
         {{true}},
         {rowText(update(a, "d1", at(1), at(1), 1, Members{"", "", "", ""}))}},
        {"members of 1024 bytes of multi-byte UTF-8 come back whole",
         {{update(kBig + "b", kBig + "d", at(1), at(1), 1,
                  Members{kBig + "a", kBig + "v", kBig + "o", kBig + "m"})}},
         {{true}},
         {rowText(update(kBig + "b", kBig + "d", at(1), at(1), 1,
                         Members{kBig + "a", kBig + "v", kBig + "o", kBig + "m"}))}},
        {"times keep their microseconds, before 1970 and far ahead",
         {{update(a, "d1", TimePoint(std::chrono::microseconds(-1)),
                  TimePoint(std::chrono::microseconds(1))),
           update(a, "d2", utc(2100, 12, 31, kDay - 1), utc(2100, 12, 31, kDay - 1))}},
         {{true, true}},
         {rowText(update(a, "d1", TimePoint(std::chrono::microseconds(-1)),
                         TimePoint(std::chrono::microseconds(1)))),
          rowText(update(a, "d2", utc(2100, 12, 31, kDay - 1), utc(2100, 12, 31, kDay - 1)))}},
        {"report counts go beyond 32 bits",
         {{update(a, "d1", at(1), at(1), 3000000000)}, {update(a, "d1", at(2), at(2), 5)}},
         {{true}, {false}},
         {rowText(update(a, "d1", at(1), at(2), 3000000005))}},
        {"an empty commit writes nothing", {{}}, {{}}, {}},
    };
}

TEST_P(StoreContract, CommitWritesOneRowPerDevice) {
    for (const CommitCase& c : commitCases()) {
        SCOPED_TRACE(c.name);
        // A new database per case is what lets `stored` list every row, since nothing from another
        // case can be in it.
        Opened db = openFresh(GetParam());
        for (std::size_t i = 0; i < c.commits.size(); ++i) {
            // The answer is checked for each commit and the rows only once at the end, so a wrong
            // new-or-known flag is reported with the number of its commit.
            EXPECT_EQ(db.store->commit(c.commits[i]), c.fresh[i]) << "commit " << i;
        }
        EXPECT_EQ(storedRows(*db.store), c.stored);
    }
}

// Texts that break SQL built by hand, LIKE patterns or NULL handling; each
// one is an app, a device and every member.
const std::vector<std::string> kHostile = {
    "'",
    "''",
    "\"",
    "\\",
    "'; DROP TABLE installs; --",
    "%",
    "a%",
    "_",
    "$1",
    "?",
    ":name",
    "\\x00",
    "' OR '1'='1",
    "\t\r\n",
    "\xc3\xa9 \xe4\xb8\xad \xf0\x9f\x9a\x80",
    "\xe2\x80\xae",
    "NULL",
    "",
};

// Uses each text as key, member and query filter in turn, so a text that is changed on the way in,
// on the way out or in a comparison shows up in at least one of the checks.
TEST_P(StoreContract, MetacharactersAreStoredAndMatchedLiterally) {
    Opened db = openFresh(GetParam());
    std::vector<DeviceUpdate> group;
    for (const std::string& text : kHostile) {
        group.push_back(update(text, text, at(1), at(2), 1, Members{text, text, text, text}));
    }
    // A plain row that the wildcard texts would catch if they were taken as patterns: with LIKE,
    // the filter "a%" would return both "a%" and "abc", where exactly one row is expected.
    group.push_back(update("abc", "abc", at(1), at(2)));
    // std::string compares its bytes as unsigned values, so this is the byte order in which
    // listings and the app list come back. The checks below rely on it when they compare by
    // position. Bundle ids are distinct here, so no tie on the device is needed.
    std::sort(group.begin(), group.end(), [](const DeviceUpdate& x, const DeviceUpdate& y) {
        return x.latest.bundleId < y.latest.bundleId;
    });
    // Each text is a bundle id of its own, so no two updates share a key and every device must be
    // reported as new.
    EXPECT_EQ(db.store->commit(group), std::vector<bool>(group.size(), true));

    std::vector<std::string> expected;
    for (const DeviceUpdate& u : group) {
        expected.push_back(rowText(u));
    }
    EXPECT_EQ(storedRows(*db.store), expected);

    Stats all = db.store->stats({});
    // Stops the test on a wrong size, because the loop below reads `apps` by the index of `group`
    // and would run past its end.
    ASSERT_EQ(all.apps.size(), group.size());
    for (std::size_t i = 0; i < group.size(); ++i) {
        EXPECT_EQ(all.apps[i].bundleId, group[i].latest.bundleId);
        EXPECT_EQ(all.apps[i].appName, group[i].latest.appName);
    }
    // Each text now goes in as the filter of a listing and of a stats query. The rows have their
    // first and last reports on the same day, at(1) and at(2), so an exact match yields one day,
    // one version and one OS version.
    for (const DeviceUpdate& u : group) {
        const std::string& text = u.latest.bundleId;
        SCOPED_TRACE("bundleId " + rowText(u));
        EXPECT_EQ(storedRows(*db.store, text), std::vector<std::string>{rowText(u)});
        Stats one = db.store->stats(StatsQuery{text, std::nullopt, std::nullopt});
        ASSERT_EQ(one.days.size(), 1U);
        EXPECT_EQ(one.days[0].bundleId, text);
        ASSERT_EQ(one.versions.size(), 1U);
        EXPECT_EQ(one.versions[0].value, u.latest.buildVersion);
        ASSERT_EQ(one.osVersions.size(), 1U);
        EXPECT_EQ(one.osVersions[0].value, u.latest.osVersion);
    }
}

// ---------------------------------------------------------------------------
// stats

std::vector<std::string> lines(const Stats& stats, int part) {
    // Parts are 0 for apps, 1 for days, 2 for versions and any other number for OS versions.
    // Turning them into text lets a whole list be compared at once and printed readably when it
    // differs. The order of the fields must match the expected texts in statsCases and dayLine.
    std::vector<std::string> out;
    switch (part) {
        case 0:
            for (const auto& app : stats.apps) {
                out.push_back(app.bundleId + " " + app.appName + " " +
                              std::to_string(app.installs) + " " + std::to_string(app.reports) +
                              " " + std::to_string(app.repeatReports) + " " +
                              std::to_string(app.unidentified) + " " + std::to_string(app.refused));
            }
            break;
        case 1:
            for (const auto& day : stats.days) {
                out.push_back(std::to_string(day.day) + " " + day.bundleId + " " +
                              std::to_string(day.installs) + " " + std::to_string(day.reports) +
                              " " + std::to_string(day.repeatReports) + " " +
                              std::to_string(day.unidentified));
            }
            break;
        default:
            // Versions and OS versions have the same fields, so one loop serves both lists and
            // only the choice of list depends on `part`.
            for (const auto& value : part == 2 ? stats.versions : stats.osVersions) {
                out.push_back(value.bundleId + " " + value.value + " " +
                              std::to_string(value.installs));
            }
    }
    return out;
}

// Gives the day as the number that stats carry, counted from 1970-01-01: day(2024, 3, 1) is
// "19783".
std::string day(int year, unsigned month, unsigned d) {
    return std::to_string(dayOf(year, month, d));
}

// One query with the three lists it must return. The app list is not among them, since it has to
// be the same for every query and is checked once for all cases.
struct StatsCase {
    std::string name;
    StatsQuery query;
    std::vector<std::string> days;
    std::vector<std::string> versions;
    std::vector<std::string> osVersions;
};

// Three apps; a device's day is the UTC day of its first report, its
// versions the latest it sent. Reports count on the day they arrived (the
// last of a merged group's).
void commitStatsDevices(Store& store) {
    const std::string a = "com.a";
    const std::string b = "com.b";
    const std::string c = "com.c";
    // The times sit on the edges of days: a2 is first seen in the last microsecond of March 1, a4
    // one second before 1970. For b1, 4 reports arrive on March 2, of which the first made the
    // device known, so 3 are repeats. "Default Device ID" sorts before "c-1" in bytes and has the
    // same last seen, so if it counted as a device, its app name would win for com.c.
    store.commit(std::vector<DeviceUpdate>{
        update(a, "a1", utc(2024, 3, 1), utc(2024, 3, 5), 1, {"A old", "2.0", "14", ""}),
        update(a, "a2", utc(2024, 3, 1, kDay - 1), utc(2024, 3, 9), 1, {"A new", "2.0", "15", ""}),
        update(a, "a3", utc(2024, 3, 2), utc(2024, 3, 3), 1, {"A mid", "1.0", "13", ""}),
        update(a, "a4", utc(1969, 12, 31, kDay - kSecond), utc(2024, 3, 4), 1,
               {"A first", "1.0", "14", ""}),
        update(b, "b1", utc(2024, 3, 1, kDay / 2), utc(2024, 3, 2), 4, {"B", "1.0", "15", ""}),
        // The same last seen: the smaller DeviceId names the app.
        update(c, "c-1", utc(2024, 3, 3), utc(2024, 3, 6), 1, {"C one", "5", "9", ""}),
        update(c, "c-2", utc(2024, 3, 3, 1), utc(2024, 3, 6), 1, {"A C two", "5", "9", ""}),
        // No device: reports and unidentified only.
        update(c, "Default Device ID", utc(2024, 3, 6), utc(2024, 3, 6), 2, {"C", "6", "10", ""}),
    });
    // A repeat that brings a new version: the device moves, under its first day.
    store.commit(std::vector<DeviceUpdate>{
        update(a, "a3", utc(2024, 3, 4), utc(2024, 3, 4), 1, {"A mid", "10.0", "15", ""}),
    });
}

// "DAY APP installs reports repeats unidentified".
std::string dayLine(unsigned d, const std::string& app, int installs, int reports = 0,
                    int repeats = 0, int unidentified = 0) {
    // Counts left out are 0, so a line with installs only needs two or three arguments. For
    // example, dayLine(2, "com.b", 0, 4, 3) is "19784 com.b 0 4 3 0": no new device on March 2,
    // four reports, three of them repeats.
    return (d == 0 ? std::string("-1") : day(2024, 3, d)) + " " + app + " " +
           std::to_string(installs) + " " + std::to_string(reports) + " " +
           std::to_string(repeats) + " " + std::to_string(unidentified);
}

// A query is app, first day, last day, with both days included. Day lines follow the day of each
// count, while versions count only devices whose first day is in the range. So from March 2 on,
// com.b has its 4 reports but no version, as b1 is from March 1. Versions are listed by app, then
// by falling number of installs, then by value.
std::vector<StatsCase> statsCases() {
    const std::string a = "com.a";
    const std::string b = "com.b";
    const std::string c = "com.c";
    // Day 0 is 1969-12-31; the others are days of March 2024.
    return {
        {"every app, every day",
         {},
         {dayLine(0, a, 1), dayLine(1, a, 2), dayLine(1, b, 1), dayLine(2, a, 1),
          dayLine(2, b, 0, 4, 3), dayLine(3, a, 0, 1), dayLine(3, c, 2), dayLine(4, a, 0, 2, 1),
          dayLine(5, a, 0, 1), dayLine(6, c, 0, 4, 0, 2), dayLine(9, a, 0, 1)},
         {"com.a 2.0 2", "com.a 1.0 1", "com.a 10.0 1", "com.b 1.0 1", "com.c 5 2"},
         {"com.a 14 2", "com.a 15 2", "com.b 15 1", "com.c 9 2"}},
        {"one app",
         {a, std::nullopt, std::nullopt},
         {dayLine(0, a, 1), dayLine(1, a, 2), dayLine(2, a, 1), dayLine(3, a, 0, 1),
          dayLine(4, a, 0, 2, 1), dayLine(5, a, 0, 1), dayLine(9, a, 0, 1)},
         {"com.a 2.0 2", "com.a 1.0 1", "com.a 10.0 1"},
         {"com.a 14 2", "com.a 15 2"}},
        {"from a day: its first second on",
         {std::nullopt, dayOf(2024, 3, 2), std::nullopt},
         {dayLine(2, a, 1), dayLine(2, b, 0, 4, 3), dayLine(3, a, 0, 1), dayLine(3, c, 2),
          dayLine(4, a, 0, 2, 1), dayLine(5, a, 0, 1), dayLine(6, c, 0, 4, 0, 2),
          dayLine(9, a, 0, 1)},
         {"com.a 10.0 1", "com.c 5 2"},
         {"com.a 15 1", "com.c 9 2"}},
        {"to a day: up to its last microsecond",
         {std::nullopt, std::nullopt, dayOf(2024, 3, 1)},
         {dayLine(0, a, 1), dayLine(1, a, 2), dayLine(1, b, 1)},
         {"com.a 2.0 2", "com.a 1.0 1", "com.b 1.0 1"},
         {"com.a 14 2", "com.a 15 1", "com.b 15 1"}},
        {"from and to the same day",
         {std::nullopt, dayOf(2024, 3, 1), dayOf(2024, 3, 1)},
         {dayLine(1, a, 2), dayLine(1, b, 1)},
         {"com.a 2.0 2", "com.b 1.0 1"},
         {"com.a 14 1", "com.a 15 1", "com.b 15 1"}},
        {"the day before 1970",
         {std::nullopt, -1, -1},
         {dayLine(0, a, 1)},
         {"com.a 1.0 1"},
         {"com.a 14 1"}},
        {"one app in a range where it has reports but no new devices",
         {b, dayOf(2024, 3, 2), std::nullopt},
         {dayLine(2, b, 0, 4, 3)},
         {},
         {}},
        {"from after to", {std::nullopt, dayOf(2024, 3, 3), dayOf(2024, 3, 1)}, {}, {}, {}},
        {"an unknown app", {"com.none", std::nullopt, std::nullopt}, {}, {}, {}},
        {"an app named like a pattern of another",
         {"com._", std::nullopt, std::nullopt},
         {},
         {},
         {}},
        {"the last app",
         {c, std::nullopt, std::nullopt},
         {dayLine(3, c, 2), dayLine(6, c, 0, 4, 0, 2)},
         {"com.c 5 2"},
         {"com.c 9 2"}},
    };
}

// knowsDevice matches the stored key exactly: the app and the device
// together, byte for byte.
TEST_P(StoreContract, KnowsDeviceMatchesTheWholeKeyExactly) {
    Opened db = openFresh(GetParam());
    db.store->commit(
        std::vector{update("a", "d1", at(1), at(1)), update("a_", "d2", at(1), at(1))});
    // The false cases each come close to a stored key. "a" and "d2" are both stored, but in
    // different rows, so a lookup that tests the two parts separately would say yes. "D1" catches
    // a comparison that ignores case, and "a%" one that takes the app as a pattern.
    const struct {
        const char* name;
        std::string bundleId;
        std::string deviceId;
        bool known;
    } cases[] = {
        {"stored", "a", "d1", true},
        {"another app's device", "a", "d2", false},
        {"the device under another app", "a_", "d1", false},
        {"another case", "a", "D1", false},
        {"a LIKE pattern", "a%", "d1", false},
        {"a prefix", "a", "d", false},
        {"empty", "", "", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(db.store->knowsDevice(c.bundleId, c.deviceId), c.known) << c.name;
    }
}

TEST_P(StoreContract, StatsFollowTheQueryButAppsAreAlwaysAllTime) {
    // One store serves all the cases, since the queries only read and no case can change what the
    // next one sees.
    Opened db = openFresh(GetParam());
    commitStatsDevices(*db.store);
    // bundleId appName installs reports repeats unidentified refused
    const std::vector<std::string> apps = {"com.a A new 4 5 1 0 0", "com.b B 1 4 3 0 0",
                                           "com.c C one 2 4 0 2 0"};
    for (const StatsCase& c : statsCases()) {
        SCOPED_TRACE(c.name);
        Stats stats = db.store->stats(c.query);
        EXPECT_EQ(lines(stats, 0), apps);
        EXPECT_EQ(lines(stats, 1), c.days);
        EXPECT_EQ(lines(stats, 2), c.versions);
        EXPECT_EQ(lines(stats, 3), c.osVersions);
    }
}

TEST_P(StoreContract, StatsOfAnEmptyStoreAreEmpty) {
    Opened db = openFresh(GetParam());
    Stats stats = db.store->stats({});
    // With nothing stored the lists have no entries at all, rather than entries with zero counts.
    EXPECT_TRUE(stats.apps.empty() && stats.days.empty() && stats.versions.empty() &&
                stats.osVersions.empty());
}

// ---------------------------------------------------------------------------
// forEachInstall

std::vector<std::string> keys(Store& store, const std::optional<std::string>& bundleId) {
    // Copies the key out of each row during the callback and returns true to ask for the next one,
    // so the result has the whole listing in the order the store gave it.
    std::vector<std::string> out;
    store.forEachInstall(bundleId, [&out](const InstallRow& row) {
        out.push_back(row.bundleId + "/" + row.deviceId);
        return true;
    });
    return out;
}

TEST_P(StoreContract, InstallsComeInByteOrderOfBundleIdThenDeviceId) {
    Opened db = openFresh(GetParam());
    auto one = [](const std::string& bundleId, const std::string& deviceId) {
        return update(bundleId, deviceId, at(1), at(1));
    };
    // The groups are committed out of key order, so a listing that simply follows the order of
    // insertion does not pass.
    db.store->commit(std::vector<DeviceUpdate>{one("z", "1")});
    db.store->commit(std::vector<DeviceUpdate>{one("a", "a"), one("b", "1")});
    db.store->commit(std::vector<DeviceUpdate>{one("\xc3\xa9", "1")});
    db.store->commit(std::vector<DeviceUpdate>{one("B", "1"), one("a", "1"), one("a", "10"),
                                               one("a", "2"), one("a", "A"), one("ab", "1")});
    // In byte order capitals come before small letters, "10" falls between "1" and "2", and the
    // two-byte letter, starting with 0xC3, comes after all ASCII. A database that sorts by the
    // rules of a language would typically put "B" next to "b" and the accented letter before "z".
    EXPECT_EQ(keys(*db.store, std::nullopt),
              (std::vector<std::string>{"B/1", "a/1", "a/10", "a/2", "a/A", "a/a", "ab/1", "b/1",
                                        "z/1", "\xc3\xa9/1"}));
    // The filter takes the app as a whole, so "ab", which only begins with "a", must not appear.
    EXPECT_EQ(keys(*db.store, "a"), (std::vector<std::string>{"a/1", "a/10", "a/2", "a/A", "a/a"}));
    EXPECT_EQ(keys(*db.store, "none"), std::vector<std::string>{});
}

// Paging: a listing read a few rows at a time gives every row once, in
// order, whatever the page size, also where a page ends on the last device
// of one app or in the middle of an app whose devices sort before the
// previous app's.
struct PagingCase {
    std::string name;
    std::optional<std::string> bundleId;
    std::vector<std::string> expected;
};

TEST_P(StoreContract, ListingsReadInPagesGiveEveryRowOnceInOrder) {
    Opened db = openFresh(GetParam());
    std::vector<DeviceUpdate> group;
    // "a" has more devices than the small pages hold; "b"'s sort before
    // "a"'s last ones, so a page that goes on by device alone loses them;
    // "a " and "ab" sit next to "a" in byte order.
    for (const auto& [bundleId, deviceId] :
         std::vector<std::pair<std::string, std::string>>{{"a", "1"},
                                                          {"a", "2"},
                                                          {"a", "3"},
                                                          {"a", "4"},
                                                          {"a", "5"},
                                                          {"a", "6"},
                                                          {"a", "7"},
                                                          {"a ", "0"},
                                                          {"ab", "3"},
                                                          {"b", "1"},
                                                          {"b", "2"},
                                                          {"c", "9"}}) {
        group.push_back(update(bundleId, deviceId, at(1), at(1)));
    }
    db.store->commit(group);
    const std::vector<PagingCase> cases = {
        {"every app",
         std::nullopt,
         {"a/1", "a/2", "a/3", "a/4", "a/5", "a/6", "a/7", "a /0", "ab/3", "b/1", "b/2", "c/9"}},
        {"one app over several pages", "a", {"a/1", "a/2", "a/3", "a/4", "a/5", "a/6", "a/7"}},
        {"one app after a longer one", "b", {"b/1", "b/2"}},
        {"an app with one device", "a ", {"a /0"}},
        {"an app with none", "none", {}},
    };
    for (const PagingCase& c : cases) {
        // There are 12 rows, so the sizes cover single rows, pages that end inside an app, a page
        // that is exactly full and pages larger than the table. With 7, the first page ends on
        // a/7, and the next has to go on with device "0" of the app "a ", which is smaller than
        // "7".
        for (const std::size_t pageRows : {1, 2, 3, 7, 12, 13, 5000}) {
            SCOPED_TRACE(c.name + ", pages of " + std::to_string(pageRows));
            std::vector<std::string> seen;
            db.store->forEachInstall(
                c.bundleId,
                [&seen](const InstallRow& row) {
                    seen.push_back(row.bundleId + "/" + row.deviceId);
                    return true;
                },
                pageRows);
            EXPECT_EQ(seen, c.expected);
        }
    }
}

// A page goes on after the key given, stored or not, and holds at most the
// rows asked for.
TEST_P(StoreContract, APageStartsAfterTheKeyAndStopsAtTheLimit) {
    Opened db = openFresh(GetParam());
    db.store->commit(
        std::vector<DeviceUpdate>{update("a", "1", at(1), at(1)), update("a", "3", at(1), at(1)),
                                  update("b", "2", at(1), at(1)), update("b", "4", at(1), at(1))});
    struct Case {
        std::string name;
        std::optional<std::string> bundleId;
        std::optional<service::InstallKey> after;
        std::size_t limit;
        std::vector<std::string> expected;
    };
    // The position is a pair, compared by app first and by device only within the same app. After
    // ("a", "2") with a limit of 2 come a/3 and b/2. For the app "b" after ("a", "9") both rows
    // come, although "2" and "4" are less than "9", because "b" itself is greater than "a".
    const std::vector<Case> cases = {
        {"from the start", std::nullopt, std::nullopt, 3, {"a/1", "a/3", "b/2"}},
        {"after a stored key", std::nullopt, service::InstallKey{"a", "3"}, 10, {"b/2", "b/4"}},
        {"after a key between two", std::nullopt, service::InstallKey{"a", "2"}, 2, {"a/3", "b/2"}},
        {"after the last", std::nullopt, service::InstallKey{"b", "4"}, 10, {}},
        {"one app, after a key of its own", "b", service::InstallKey{"b", "2"}, 10, {"b/4"}},
        {"one app, after a key of an app before it",
         "b",
         service::InstallKey{"a", "9"},
         10,
         {"b/2", "b/4"}},
        {"one app, after a key of an app after it", "a", service::InstallKey{"b", "0"}, 10, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> seen;
        // Asks for a single page directly, where forEachInstall would go on to the next, so the
        // limit and the starting key can be checked by themselves.
        for (const InstallRow& row : db.store->installsAfter(c.bundleId, c.after, c.limit)) {
            seen.push_back(row.bundleId + "/" + row.deviceId);
        }
        EXPECT_EQ(seen, c.expected);
    }
}

// Devices committed while a listing runs, before and after the point it has
// reached, neither repeat a row nor push one out: each row stored all along
// comes exactly once.
TEST_P(StoreContract, CommitsDuringAListingNeitherRepeatNorLoseRows) {
    Opened db = openFresh(GetParam());
    std::vector<DeviceUpdate> group;
    for (int i = 0; i < 10; ++i) {
        // The ids run from "100" to "118" in steps of two. All have three digits, so their text
        // order is their number order, and ids beginning with "0" or "9" fall before or after the
        // whole set.
        group.push_back(update("m", std::to_string(100 + 2 * i), at(1), at(1)));
    }
    db.store->commit(group);
    std::vector<std::string> seen;
    int added = 0;
    db.store->forEachInstall(
        std::nullopt,
        [&](const InstallRow& row) {
            seen.push_back(row.deviceId);
            // Three rows read add only one ahead of the listing, so it still comes to an end. The
            // first time, at "104", the new rows are a/0, m/00 and m/90; a listing that pages by
            // row offset would find two more rows in front of its position and give "102" and
            // "104" again.
            if (seen.size() % 3 == 0) {
                // One before the listing's point (in a page already read),
                // one after it, and one in another app before "m".
                const int n = added++;
                db.store->commit(
                    std::vector<DeviceUpdate>{update("a", std::to_string(n), at(2), at(2)),
                                              update("m", "0" + std::to_string(n), at(2), at(2)),
                                              update("m", "9" + std::to_string(n), at(2), at(2))});
            }
            return true;
        },
        3);
    std::vector<std::string> stored;
    for (int i = 0; i < 10; ++i) {
        stored.push_back(std::to_string(100 + 2 * i));
    }
    std::vector<std::string> original;
    std::set<std::string> unique;
    for (const std::string& id : seen) {
        EXPECT_TRUE(unique.insert(id).second) << id << " listed twice";
        // Rows added during the listing may appear or not, so they are left out of this
        // comparison. The ten rows stored before it began must all be there, in order.
        if (std::find(stored.begin(), stored.end(), id) != stored.end()) {
            original.push_back(id);
        }
    }
    EXPECT_EQ(original, stored);
    // Comparing device ids alone is enough here: the rows added to "a" and the "0" rows of "m"
    // sort before "100", so one that turned up late would break the order.
    EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));
}

// Device i is reported once, at second i. A larger count gives the same devices and some more, so
// manyDevices(21) after manyDevices(20) holds exactly one new device.
std::vector<DeviceUpdate> manyDevices(int count) {
    std::vector<DeviceUpdate> group;
    for (int i = 0; i < count; ++i) {
        std::string id = std::to_string(10000 + i);  // same length: text order is number order
        group.push_back(update("com.example.many", id, at(i), at(i)));
    }
    return group;
}

TEST_P(StoreContract, ForEachInstallStopsWhenTheCallbackSaysSo) {
    Opened db = openFresh(GetParam());
    constexpr int kCount = 1000;
    db.store->commit(manyDevices(kCount));
    // Twice through, so that a connection or statement left behind by an
    // early stop runs a store with a small pool dry.
    for (int round = 0; round < 2; ++round) {
        for (int stopAt : {1, 2, 255, 256, 257, 700, kCount}) {
            SCOPED_TRACE("stop at " + std::to_string(stopAt));
            std::vector<std::string> seen;
            db.store->forEachInstall(std::nullopt, [&](const InstallRow& row) {
                seen.push_back(row.deviceId);
                // The row on which this turns false has already been delivered, so the number of
                // rows seen equals stopAt. With 700 the last one is "10699", and with kCount the
                // stop falls on the very last row.
                return static_cast<int>(seen.size()) < stopAt;
            });
            // Must stop the test on a mismatch, since front() and back() below need at least one
            // row.
            ASSERT_EQ(seen.size(), static_cast<std::size_t>(stopAt));
            EXPECT_EQ(seen.front(), "10000");
            EXPECT_EQ(seen.back(), std::to_string(10000 + stopAt - 1));
        }
    }
    // After all the early stops the store must still write. The device is already stored, so the
    // answer is false and the number of rows stays at kCount.
    EXPECT_EQ(db.store->commit(std::vector<DeviceUpdate>{
                  update("com.example.many", "10000", at(kCount), at(kCount))}),
              std::vector<bool>{false});
    EXPECT_EQ(keys(*db.store, std::nullopt).size(), static_cast<std::size_t>(kCount));
}

TEST_P(StoreContract, AnExceptionFromTheCallbackComesOutAsItIs) {
    Opened db = openFresh(GetParam());
    db.store->commit(manyDevices(20));
    // The repeats show that a listing ended by an exception gives back what it held: if each round
    // kept a connection, a small pool would be used up before the last one.
    for (int round = 0; round < 12; ++round) {
        int calls = 0;
        try {
            db.store->forEachInstall(std::nullopt, [&calls](const InstallRow&) -> bool {
                // Throws from the third of 20 rows, in the middle of the listing. The count
                // checked after the catch is still 3 only if the store makes no further call once
                // the callback has thrown.
                if (++calls == 3) {
                    throw std::logic_error("the client went away");
                }
                return true;
            });
            ADD_FAILURE() << "no exception";
        } catch (const service::StoreUnavailable& e) {
            ADD_FAILURE() << "turned into StoreUnavailable: " << e.what();
        } catch (const std::logic_error& e) {
            EXPECT_STREQ(e.what(), "the client went away");
        }
        EXPECT_EQ(calls, 3);
    }
    // Twenty of the devices are known and the last is new, so the expected list is twenty times
    // false and then true. It also shows that writing works after the failed listings.
    EXPECT_EQ(db.store->commit(manyDevices(21)), [] {
        std::vector<bool> fresh(21, false);
        fresh.back() = true;
        return fresh;
    }());
    EXPECT_TRUE(db.store->ping());
}

// ---------------------------------------------------------------------------
// opening, instances and threads

TEST_P(StoreContract, ReopeningKeepsWhatWasStored) {
    Opened db = openFresh(GetParam());
    db.store->commit(std::vector<DeviceUpdate>{update("com.a", "d1", at(1), at(1), 2, kOne)});
    // Closes the first store before the second opens, so the rows read next can only come from the
    // database and not from anything the first one kept in memory.
    db.store.reset();
    std::unique_ptr<Store> again = GetParam().open(db.url);
    EXPECT_EQ(storedRows(*again),
              std::vector<std::string>{rowText(update("com.a", "d1", at(1), at(1), 2, kOne))});
    EXPECT_EQ(again->commit(std::vector<DeviceUpdate>{update("com.a", "d1", at(2), at(2))}),
              std::vector<bool>{false});
}

TEST_P(StoreContract, InstancesStartingTogetherOnANewDatabaseAllOpenIt) {
    const std::string url = GetParam().freshDatabase();
    constexpr int kInstances = 4;
    // Holds every thread until all four have arrived, so that their calls to open overlap as
    // closely as possible and compete to set up the same new database.
    std::latch start(kInstances);
    // Both lists get their full size before the threads start. Each thread writes only the
    // elements at its own index, so they need no lock.
    std::vector<std::unique_ptr<Store>> stores(kInstances);
    std::vector<std::string> failures(kInstances);
    std::vector<std::thread> threads;
    for (int i = 0; i < kInstances; ++i) {
        threads.emplace_back([&, i] {
            start.arrive_and_wait();
            try {
                stores[i] = GetParam().open(url);
                stores[i]->commit(std::vector<DeviceUpdate>{
                    update("com.a", "d" + std::to_string(i), at(i), at(i))});
            } catch (const std::exception& e) {
                failures[i] = e.what();
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(failures, std::vector<std::string>(kInstances));
    // If the first open failed, there is no store to list from, so the test stops here instead of
    // following a null pointer.
    ASSERT_NE(stores[0], nullptr);
    EXPECT_EQ(keys(*stores[0], std::nullopt),
              (std::vector<std::string>{"com.a/d0", "com.a/d1", "com.a/d2", "com.a/d3"}));
}

TEST_P(StoreContract, OneStoreServesCommitsAndReadsFromSeveralThreads) {
    Opened db = openFresh(GetParam());
    constexpr int kRounds = 25;
    std::vector<std::string> failures[4];
    // Wraps a step into a thread function that runs it kRounds times and notes each failure
    // without stopping. Slot and step are captured by value because the returned function outlives
    // this call. Each thread has a slot of its own, so the lists need no lock.
    auto guarded = [&failures](int slot, const std::function<void(int)>& step) {
        return [&failures, slot, step] {
            for (int round = 0; round < kRounds; ++round) {
                try {
                    step(round);
                } catch (const std::exception& e) {
                    failures[slot].emplace_back(e.what());
                }
            }
        };
    };
    // Two writers share devices d0..d3 and each also has its own.
    auto writer = [&db](const std::string& own) {
        return [&db, own](int round) {
            db.store->commit(std::vector<DeviceUpdate>{update("com.a", "d0", at(round), at(round)),
                                                       update("com.a", "d3", at(round), at(round)),
                                                       update("com.a", own, at(round), at(round))});
        };
    };
    std::vector<std::thread> threads;
    threads.emplace_back(guarded(0, writer("e1")));
    threads.emplace_back(guarded(1, writer("e2")));
    threads.emplace_back(guarded(2, [&db](int) { db.store->stats({}); }));
    threads.emplace_back(guarded(3, [&db](int) {
        // The listing is run for its errors only, as its contents depend on how far the writers
        // are. A ping that answers false is turned into an exception so that `guarded` records it
        // too.
        keys(*db.store, std::nullopt);
        if (!db.store->ping()) {
            throw std::runtime_error("ping failed");
        }
    }));
    for (auto& thread : threads) {
        thread.join();
    }
    for (const auto& slot : failures) {
        EXPECT_EQ(slot, std::vector<std::string>{});
    }
    Stats stats = db.store->stats({});
    ASSERT_EQ(stats.apps.size(), 1U);
    // The devices are d0, d3, e1 and e2. The reports come to 2 * 25 * 3 = 150, and a smaller
    // number would mean that one writer's addition to d0 or d3 had overwritten the other's.
    EXPECT_EQ(stats.apps[0].installs, 4);
    EXPECT_EQ(stats.apps[0].reports, 2 * kRounds * 3);  // two writers, three devices a round
}

// Many listings held open at once (slow CSV exports) leave room for
// commits: a commit made while they wait in their callbacks goes through.
TEST_P(StoreContract, ListingsHeldOpenDoNotHoldUpACommit) {
    Opened db = openFresh(GetParam());
    db.store->commit(manyDevices(3));
    constexpr int kListings = 16;
    // The main thread waits for this many and not for all 16, since a store may admit fewer
    // listings at a time and let the rest wait their turn.
    constexpr int kAtLeastAtOnce = 6;  // listings any store serves side by side
    std::mutex mutex;
    std::condition_variable changed;
    int inside = 0;
    bool released = false;
    std::vector<std::string> failures(kListings);
    std::vector<std::thread> listings;
    for (int i = 0; i < kListings; ++i) {
        listings.emplace_back([&, i] {
            try {
                bool first = true;
                db.store->forEachInstall(std::nullopt, [&](const InstallRow&) {
                    // std::exchange returns the old value and stores false, so a listing blocks on
                    // its first row only and runs through the others once it is released.
                    if (std::exchange(first, false)) {
                        std::unique_lock lock(mutex);
                        ++inside;
                        changed.notify_all();
                        // The condition is tested before sleeping, so a listing that gets its
                        // first row after the release goes straight on and does not wait for a
                        // signal that has already been given.
                        changed.wait(lock, [&released] { return released; });
                    }
                    return true;
                });
            } catch (const std::exception& e) {
                failures[i] = e.what();
            }
        });
    }
    auto release = [&] {
        // The flag is set under the mutex, so a listing cannot miss the signal between testing the
        // flag and going to sleep.
        std::lock_guard lock(mutex);
        released = true;
        changed.notify_all();
    };
    {
        // The inner block gives the lock up before the commit. Otherwise no further listing could
        // enter its callback, and release(), which locks the same mutex, could not go on.
        std::unique_lock lock(mutex);
        changed.wait(lock, [&inside] { return inside >= kAtLeastAtOnce; });
    }
    // Whatever the commit does, the code has to reach release() and the joins: the listings would
    // otherwise wait for good, and destroying a thread that was not joined ends the program. Hence
    // the catch, and EXPECT instead of ASSERT, which would return early.
    try {
        EXPECT_EQ(db.store->commit(
                      std::vector<DeviceUpdate>{update("com.example.many", "new", at(9), at(9))}),
                  std::vector<bool>{true});
    } catch (const std::exception& e) {
        ADD_FAILURE() << "the commit failed: " << e.what();
    }
    release();
    for (auto& listing : listings) {
        listing.join();
    }
    EXPECT_EQ(failures, std::vector<std::string>(kListings));
    // The three devices from the start and the one committed while the listings were held open.
    EXPECT_EQ(keys(*db.store, std::nullopt).size(), 4U);
}

TEST_P(StoreContractLoad, TwoInstancesCommitTheSameDevicesAtOnce) {
    const std::string url = GetParam().freshDatabase();
    // The two stores are opened one after the other, so only the commits compete here. Opening at
    // the same time is covered by InstancesStartingTogetherOnANewDatabaseAllOpenIt.
    std::unique_ptr<Store> one = GetParam().open(url);
    std::unique_ptr<Store> two = GetParam().open(url);
    commitConcurrently(*one, *two);
}

}  // namespace
}  // namespace quillfern::testing
