// What one commit adds to the summary tables (store/schema.h), worked out
// from its updates and from what the database held for their devices before
// the commit. Both stores write these sums in the commit's transaction.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <utility>

#include "store/store.h"

namespace quillfern::service::summaries {

// A stored device as the commit found it.
struct Stored {
    Day firstDay = 0;  // the UTC day it was first seen
    std::string buildVersion;
    std::string osVersion;
};

struct ReportCounts {
    std::int64_t reports = 0;
    std::int64_t repeatReports = 0;
    std::int64_t unidentified = 0;
};

// Per app, all-time.
struct AppCounts {
    std::int64_t installs = 0;
    ReportCounts reports;
};

struct Deltas {
    // bundle_id -> new devices and reports
    std::map<std::string, AppCounts> apps;
    // (bundle_id, first-seen day) -> new devices
    std::map<std::pair<std::string, Day>, std::int64_t> installs;
    // (bundle_id, arrival day) -> reports
    std::map<std::pair<std::string, Day>, ReportCounts> reports;
    // (bundle_id, kind 'b' or 'o', first-seen day, value) -> devices, never 0
    std::map<std::tuple<std::string, std::string, Day, std::string>, std::int64_t> values;

    bool empty() const { return apps.empty(); }
};

// The UTC day of a time, rounded down.
Day dayOf(TimePoint time);

// Whether the update's DeviceId is the library's "no id" text.
bool isUnidentified(const DeviceUpdate& update);

// Adds a device's update. `before` is the device as stored before the
// commit; none for a new device. The merged reports count on the arrival day
// of the last of them.
void addDevice(Deltas& deltas, const DeviceUpdate& update, const std::optional<Stored>& before);

// Adds the reports of an update whose device cannot be told apart.
void addUnidentified(Deltas& deltas, const DeviceUpdate& update);

// Takes an erased device out of its app's installs and out of the installs
// of its first-seen day and latest values; its reports stay counted.
void removeDevice(Deltas& deltas, const std::string& bundleId, const Stored& device);

}  // namespace quillfern::service::summaries
