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
    std::optional<Day> from;              // days (of first sight, of arrival) on or after this day
    std::optional<Day> to;                // ... and on or before this day
};

struct AppFigures {
    std::string bundleId;
    std::string appName;  // the AppName of the app's most recently seen device
    std::int64_t installs = 0;
    std::int64_t reports = 0;        // every accepted report, also repeats and unidentified
    std::int64_t repeatReports = 0;  // reports of a device already stored for the app
    std::int64_t unidentified = 0;   // reports with the DeviceId "Default Device ID"
    std::int64_t refused = 0;        // reports refused by a limit
};
struct DayFigures {
    Day day = 0;
    std::string bundleId;
    std::int64_t installs = 0;  // devices first seen that UTC day
    // Reports that arrived that UTC day.
    std::int64_t reports = 0;
    std::int64_t repeatReports = 0;
    std::int64_t unidentified = 0;
};
// One value of a device's latest BuildVersion or osVersion.
struct ValueFigures {
    std::string bundleId;
    std::string value;
    std::int64_t installs = 0;
};

// Reports refused on one UTC day for one reason.
struct RefusalFigures {
    Day day = 0;
    std::optional<std::string> bundleId;  // none: apps with no stored install ("other")
    std::string reason;                   // "rate_limit" or "new_device_limit"
    std::int64_t refused = 0;
};

struct Stats {
    std::vector<AppFigures> apps;          // every app, all-time, whatever the query; by bundleId
    std::vector<DayFigures> days;          // by day, then bundleId
    std::vector<ValueFigures> versions;    // by bundleId, then installs descending, then value
    std::vector<ValueFigures> osVersions;  // the same order
    std::vector<RefusalFigures> refusals;  // by day, then bundleId (other last), then reason
    // How far the read database (a standby) is behind, when reads have one.
    std::optional<double> replicationLagSeconds;
};

// Refused reports to count: of one app, on one UTC day, for one reason.
struct Refusal {
    std::optional<std::string> bundleId;  // none, or an app with no stored install: "other"
    Day day = 0;
    std::string reason;
    std::int64_t refused = 0;
};

// One key of a summary whose stored figure differs from the count over the
// rows.
struct SummaryDifference {
    std::string figure;  // "apps", "days", "versions" or "osVersions"
    std::string bundleId;
    std::optional<Day> day;  // of first sight; none for "apps"
    std::string value;       // the version; empty for "apps" and "days"
    std::int64_t summary = 0;
    std::int64_t rows = 0;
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
