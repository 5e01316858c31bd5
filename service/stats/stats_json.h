// The JSON of /api/stats.
#pragma once

#include <string>

#include "store/store.h"

namespace quillfern::service::stats {

// {"apps":[...],"days":[...],"versions":[...],"osVersions":[...],"endpoint":...}
// `endpoint` is the URL a library must be built to report to.
std::string statsJson(const Stats& stats, const std::string& endpoint);

}  // namespace quillfern::service::stats
