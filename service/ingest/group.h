// One group commit: the reports gathered for one commit, merged into one
// update per device, in key order.
#pragma once

#include <cstddef>
#include <span>
#include <vector>

#include "store/store.h"

namespace quillfern::service::ingest {

struct Arrival {
    Report report;
    TimePoint at;
};

struct Group {
    // In (bundleId, deviceId) order, each key once.
    std::vector<DeviceUpdate> updates;
    // For each arrival, in arrival order: its update.
    std::vector<std::size_t> updateOf;
    // For each arrival: whether it is the first of its device in this group.
    std::vector<bool> leads;
};

Group buildGroup(std::span<const Arrival> arrivals);

// For each arrival, whether it is answered first:true, given for each update
// whether the commit stored a new device: only the first report of a new
// device in the group is.
std::vector<bool> firstAnswers(const Group& group, const std::vector<bool>& created);

}  // namespace quillfern::service::ingest
