// The tracking service's storage: one interface, one implementation per
// database (sqlite_store.cpp, postgres_store.cpp). Everything above this
// header (HTTP, parsing, grouping, stats JSON, CSV) is database-neutral.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

namespace quillfern::service {

using Clock = std::chrono::system_clock;
// Stored times keep microseconds; both databases hold that exactly.
using TimePoint = std::chrono::time_point<Clock, std::chrono::microseconds>;

// The six members of one accepted report, already checked (valid UTF-8, at
// most 1024 bytes each). modelNumber is empty unless the service keeps
// device names.
struct Report {
    std::string bundleId;
    std::string appName;
    std::string buildVersion;
    std::string deviceId;
    std::string modelNumber;
    std::string osVersion;
};

// What one commit writes for one (bundleId, deviceId): the reports of that
// device that arrived in one group, merged. `latest` holds the last of them.
struct DeviceUpdate {
    Report latest;
    std::int64_t reports = 1;  // how many accepted reports were merged, >= 1
    TimePoint firstAt;         // arrival of the first of them
    TimePoint lastAt;          // arrival of the last of them
};

// A commit failed or the database cannot be reached. The service answers 503;
// nothing of the failed commit is stored.
class StoreUnavailable : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// A days-since-1970-01-01 (UTC) calendar day.
using Day = std::int64_t;

struct StatsQuery {
    std::optional<std::string> bundleId;  // one app, or every app
    std::optional<Day> from;              // devices first seen on or after this day
    std::optional<Day> to;                // ... and on or before this day
};

struct AppFigures {
    std::string bundleId;
    std::string appName;  // the AppName of the app's most recently seen device
    std::int64_t installs = 0;
    std::int64_t reports = 0;
};
struct DayFigures {
    Day day = 0;  // the UTC day a device was first seen
    std::string bundleId;
    std::int64_t installs = 0;
};
// One value of a device's latest BuildVersion or osVersion.
struct ValueFigures {
    std::string bundleId;
    std::string value;
    std::int64_t installs = 0;
};

struct Stats {
    std::vector<AppFigures> apps;          // every app, all-time, whatever the query; by bundleId
    std::vector<DayFigures> days;          // by day, then bundleId
    std::vector<ValueFigures> versions;    // by bundleId, then installs descending, then value
    std::vector<ValueFigures> osVersions;  // the same order
};

// One stored device, as the CSV export lists it.
struct InstallRow {
    std::string bundleId;
    std::string deviceId;
    TimePoint firstSeen;
    TimePoint lastSeen;
    std::int64_t reports = 0;
    std::string appName;
    std::string buildVersion;
    std::string osVersion;
    std::string modelNumber;
};

// Every member may be called from any thread, also concurrently; an
// implementation serialises internally what its database needs serialised
// and reconnects by itself after the database comes back. Every statement is
// prepared with bound parameters.
class Store {
  public:
    virtual ~Store() = default;

    // Commits the updates in one transaction: a device not yet stored gets a
    // row (first seen firstAt, last seen lastAt, reports, latest members); a
    // stored one gets last seen = max(stored, lastAt), reports += reports and
    // the latest members. `updates` are in (bundleId, deviceId) order with
    // each key at most once. Returns, for each update, whether its device was
    // new. Deadlocks and serialization failures are retried inside; any other
    // failure throws StoreUnavailable with nothing committed.
    virtual std::vector<bool> commit(std::span<const DeviceUpdate> updates) = 0;

    // Whether the database answers now (for /healthz). Never throws.
    virtual bool ping() noexcept = 0;

    // Throws StoreUnavailable when the database cannot answer.
    virtual Stats stats(const StatsQuery& query) = 0;

    // Calls `row` for every stored device (of one app when bundleId is set),
    // in (bundleId, deviceId) order, without holding all rows in memory; stops
    // early when `row` returns false. Throws StoreUnavailable.
    virtual void forEachInstall(const std::optional<std::string>& bundleId,
                                const std::function<bool(const InstallRow&)>& row) = 0;
};

// Opens "sqlite:PATH" or a libpq URI ("postgresql://..." or "postgres://..."),
// creating or migrating the schema in one transaction. Throws
// std::invalid_argument for a URL of neither form and StoreUnavailable when
// the database cannot be opened.
std::unique_ptr<Store> openStore(const std::string& url);

// The two implementations, which openStore picks between.
std::unique_ptr<Store> openSqliteStore(const std::string& path);
std::unique_ptr<Store> openPostgresStore(const std::string& uri);

}  // namespace quillfern::service
