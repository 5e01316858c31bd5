// The service's records: an accepted report, what a commit writes for one
// device, and what the stats and the export read back. Plain values with no
// dependency, used by the store and by everything above it.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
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

}  // namespace quillfern::service
