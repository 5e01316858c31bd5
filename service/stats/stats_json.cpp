// Stats as JSON, in the store's order.
#include "stats/stats_json.h"

#include <nlohmann/json.hpp>

#include "stats/stats_query.h"

namespace quillfern::service::stats {

// Each inner pair starts with a string, so nlohmann reads a brace list of pairs as an object;
// ordered_json keeps the keys in the order written here instead of sorting them.
std::string statsJson(const Stats& stats, const std::string& endpoint) {
    using nlohmann::ordered_json;
    ordered_json apps = ordered_json::array();
    for (const auto& app : stats.apps) {
        apps.push_back({{"bundleId", app.bundleId},
                        {"appName", app.appName},
                        {"installs", app.installs},
                        {"reports", app.reports},
                        {"repeatReports", app.repeatReports},
                        {"unidentified", app.unidentified},
                        {"refused", app.refused}});
    }
    ordered_json days = ordered_json::array();
    for (const auto& day : stats.days) {
        days.push_back({{"date", formatDay(day.day)},
                        {"bundleId", day.bundleId},
                        {"installs", day.installs},
                        {"reports", day.reports},
                        {"repeatReports", day.repeatReports},
                        {"unidentified", day.unidentified}});
    }
    // Shared by two lists that differ only in the key of the value: with name "osVersion", a
    // figure of value "14.4" becomes an object holding "osVersion":"14.4".
    auto values = [](const std::vector<ValueFigures>& figures, const char* name) {
        ordered_json list = ordered_json::array();
        for (const auto& figure : figures) {
            list.push_back({{"bundleId", figure.bundleId},
                            {name, figure.value},
                            {"installs", figure.installs}});
        }
        return list;
    };
    ordered_json refusals = ordered_json::array();
    for (const auto& refusal : stats.refusals) {
        // A refusal without a bundle ID gets an explicit null, so the key is present in each
        // entry. Both branches are wrapped because a conditional expression needs one common type.
        refusals.push_back({{"date", formatDay(refusal.day)},
                            {"bundleId", refusal.bundleId ? ordered_json(*refusal.bundleId)
                                                          : ordered_json(nullptr)},
                            {"reason", refusal.reason},
                            {"refused", refusal.refused}});
    }
    ordered_json body = {{"apps", apps},
                         {"days", days},
                         {"versions", values(stats.versions, "buildVersion")},
                         {"osVersions", values(stats.osVersions, "osVersion")},
                         {"refusals", refusals},
                         {"endpoint", endpoint}};
    // The key is absent when no lag is known, which differs from a lag of 0.
    if (stats.replicationLagSeconds) {
        body["replicationLagSeconds"] = *stats.replicationLagSeconds;
    }
    // Compact output (-1). The replace handler turns invalid UTF-8 in a string into U+FFFD, where
    // the default handler would throw and lose the whole document.
    return body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace quillfern::service::stats
