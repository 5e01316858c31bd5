// The query string of /api/stats and /api/installs.csv.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "store/store.h"

namespace quillfern::service::stats {

struct QueryError {
    std::string message;
};

// bundleId=ID&from=YYYY-MM-DD&to=YYYY-MM-DD, each at most once, all
// optional; values percent-encoded ('+' is a space). Anything else, a date
// that is no calendar day, from after to, or a value that is not UTF-8 is
// an error.
std::variant<StatsQuery, QueryError> parseStatsQuery(std::string_view query);

// bundleId=ID, optional.
std::variant<std::optional<std::string>, QueryError> parseExportQuery(std::string_view query);

// "YYYY-MM-DD" to days since 1970-01-01, and back.
std::optional<Day> parseDay(std::string_view text);
std::string formatDay(Day day);

}  // namespace quillfern::service::stats
