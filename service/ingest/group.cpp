// Merging a group's reports by device.
#include "ingest/group.h"

#include <algorithm>
#include <map>
#include <string_view>
#include <utility>

namespace quillfern::service::ingest {

// Merges a batch into one update per device and records which update each arrival went to, so that
// firstAnswers() can turn the commit's result per update into one per arrival. Arrivals A, B, A
// give updates A (2 reports) and B (1), updateOf 0, 1, 0 and leads true, true, false. The map keys
// are views into the arrivals' strings, which must stay unchanged meanwhile.
Group buildGroup(std::span<const Arrival> arrivals) {
    using Key = std::pair<std::string_view, std::string_view>;
    // Arrival index of each key's first and last report, and their count.
    struct Span {
        std::size_t first;
        std::size_t last;
        std::int64_t reports;
    };
    std::map<Key, Span> byKey;
    Group group;
    group.leads.reserve(arrivals.size());
    for (std::size_t i = 0; i < arrivals.size(); ++i) {
        const Report& r = arrivals[i].report;
        // An existing entry is left alone, so first keeps the earliest index.
        auto [it, inserted] = byKey.try_emplace(Key(r.bundleId, r.deviceId), Span{i, i, 0});
        it->second.last = i;
        ++it->second.reports;
        group.leads.push_back(inserted);
    }
    std::map<Key, std::size_t> indexOf;
    group.updates.reserve(byKey.size());
    for (const auto& [key, span] : byKey) {
        // The size before the push is the index the update gets.
        indexOf.emplace(key, group.updates.size());
        const Arrival& first = arrivals[span.first];
        const Arrival& last = arrivals[span.last];
        group.updates.push_back(DeviceUpdate{last.report, span.reports, std::min(first.at, last.at),
                                             std::max(first.at, last.at)});
    }
    group.updateOf.reserve(arrivals.size());
    for (const auto& arrival : arrivals) {
        group.updateOf.push_back(indexOf.at(Key(arrival.report.bundleId, arrival.report.deviceId)));
    }
    return group;
}

std::vector<bool> firstAnswers(const Group& group, const std::vector<bool>& created) {
    std::vector<bool> first(group.updateOf.size(), false);
    for (std::size_t i = 0; i < group.updateOf.size(); ++i) {
        // For A, B, A with only A created, this yields true, false, false.
        first[i] = group.leads[i] && created.at(group.updateOf[i]);
    }
    return first;
}

}  // namespace quillfern::service::ingest
