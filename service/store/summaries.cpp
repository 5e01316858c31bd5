#include "store/summaries.h"

#include "store/schema.h"

namespace quillfern::service::summaries {

namespace {

constexpr std::int64_t kMicrosPerDay = 86'400'000'000;

void addValue(Deltas& deltas, const std::string& bundleId, const char* kind, Day day,
              const std::string& value, std::int64_t change) {
    const auto key = std::tuple{bundleId, std::string(kind), day, value};
    if ((deltas.values[key] += change) == 0) {
        deltas.values.erase(key);
    }
}

void addReports(ReportCounts& counts, std::int64_t reports, std::int64_t repeats,
                std::int64_t unidentified) {
    counts.reports += reports;
    counts.repeatReports += repeats;
    counts.unidentified += unidentified;
}

}  // namespace

Day dayOf(TimePoint time) {
    const std::int64_t micros = time.time_since_epoch().count();
    return micros / kMicrosPerDay - (micros % kMicrosPerDay < 0 ? 1 : 0);
}

bool isUnidentified(const DeviceUpdate& update) {
    return update.latest.deviceId == schema::kUnidentifiedDeviceId;
}

void addDevice(Deltas& deltas, const DeviceUpdate& update, const std::optional<Stored>& before) {
    const Report& r = update.latest;
    // A new device's first report is its install; every other report is a
    // repeat, also one that only brings a new version.
    const std::int64_t repeats = before ? update.reports : update.reports - 1;
    AppCounts& app = deltas.apps[r.bundleId];
    addReports(app.reports, update.reports, repeats, 0);
    addReports(deltas.reports[{r.bundleId, dayOf(update.lastAt)}], update.reports, repeats, 0);
    if (!before) {
        const Day firstDay = dayOf(update.firstAt);
        app.installs += 1;
        deltas.installs[{r.bundleId, firstDay}] += 1;
        addValue(deltas, r.bundleId, "b", firstDay, r.buildVersion, 1);
        addValue(deltas, r.bundleId, "o", firstDay, r.osVersion, 1);
        return;
    }
    // A device that reports another value moves from its old value to the
    // new one, under the day it was first seen.
    for (const auto& [kind, from, to] : {std::tuple{"b", &before->buildVersion, &r.buildVersion},
                                         std::tuple{"o", &before->osVersion, &r.osVersion}}) {
        if (*from != *to) {
            addValue(deltas, r.bundleId, kind, before->firstDay, *from, -1);
            addValue(deltas, r.bundleId, kind, before->firstDay, *to, 1);
        }
    }
}

void addUnidentified(Deltas& deltas, const DeviceUpdate& update) {
    const std::string& bundleId = update.latest.bundleId;
    addReports(deltas.apps[bundleId].reports, update.reports, 0, update.reports);
    addReports(deltas.reports[{bundleId, dayOf(update.lastAt)}], update.reports, 0, update.reports);
}

void removeDevice(Deltas& deltas, const std::string& bundleId, const Stored& device) {
    deltas.apps[bundleId].installs -= 1;
    if ((deltas.installs[{bundleId, device.firstDay}] -= 1) == 0) {
        deltas.installs.erase({bundleId, device.firstDay});
    }
    addValue(deltas, bundleId, "b", device.firstDay, device.buildVersion, -1);
    addValue(deltas, bundleId, "o", device.firstDay, device.osVersion, -1);
}

}  // namespace quillfern::service::summaries
