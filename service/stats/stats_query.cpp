// Query parameters: split, percent-decoded, checked.
#include "stats/stats_query.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <nlohmann/json.hpp>

namespace quillfern::service::stats {

namespace {

// Turns the query strings of the stats and export requests into checked values. Both parsers hand
// the raw text to splitQuery, which cuts it into pairs, decodes them and refuses unknown or
// repeated names, and then interpret what is left. Bad input comes back as a QueryError and is not
// thrown. Dates become day counts from 1970-01-01, which parseDay and formatDay convert in
// opposite directions.
int hexValue(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

// Decodes as HTML forms encode: '+' is a space, so a real plus must arrive as "%2B". A malformed
// escape fails the whole text instead of passing through.
std::optional<std::string> percentDecode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '+') {
            out += ' ';
        } else if (text[i] == '%') {
            // Both digits must lie within the text: "%4" has size 2 and is refused at index 0,
            // while "%41" has size 3 and passes.
            if (i + 2 >= text.size()) {
                return std::nullopt;
            }
            const int high = hexValue(text[i + 1]);
            const int low = hexValue(text[i + 2]);
            if (high < 0 || low < 0) {
                return std::nullopt;
            }
            // One escape is one byte, not one character: "%C3" gives 12 * 16 + 3 = 195, the first
            // half of a two-byte character. UTF-8 can therefore be checked only on the finished
            // string.
            out += static_cast<char>(high * 16 + low);
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

bool isUtf8(const std::string& text) {
    // Building the json value checks nothing; it is dump, with its default strict handler, that
    // throws on invalid UTF-8.
    try {
        (void)nlohmann::json(text).dump();
        return true;
    } catch (const nlohmann::json::exception&) {
        return false;
    }
}

// name -> decoded value, only of the allowed names, each once.
std::variant<std::map<std::string, std::string>, QueryError> splitQuery(
    std::string_view query, std::initializer_list<std::string_view> allowed) {
    std::map<std::string, std::string> values;
    while (!query.empty()) {
        const auto amp = query.find('&');
        // The pair is cut out before it is decoded, so an escaped "%26" or "%3D" stays part of a
        // name or value. Without an '&' the count is npos and substr takes all that remains.
        const std::string_view pair = query.substr(0, amp);
        query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
        if (pair.empty()) {
            continue;
        }
        // A name without '=' counts as having an empty value, which the callers then refuse as an
        // empty bundleId or a bad date.
        const auto eq = pair.find('=');
        const auto name = percentDecode(pair.substr(0, eq));
        const auto value =
            percentDecode(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1));
        if (!name || !value) {
            return QueryError{"a query parameter has a bad percent escape"};
        }
        if (std::find(allowed.begin(), allowed.end(), *name) == allowed.end()) {
            // The name is still unchecked text here, so it is quoted only if it is UTF-8. Past
            // this test it equals one of the allowed names, and the later messages can use it as
            // it is.
            return QueryError{"unknown query parameter \"" + (isUtf8(*name) ? *name : "?") + "\""};
        }
        if (!isUtf8(*value)) {
            return QueryError{"the parameter " + *name + " is not UTF-8"};
        }
        if (!values.emplace(*name, *value).second) {
            return QueryError{"the parameter " + *name + " is given twice"};
        }
    }
    return values;
}

// An absent bundleId gives nullopt and leaves `error` alone. An empty one sets `error` and still
// returns the empty string, so a caller must look at `error` before the result.
std::optional<std::string> bundleOf(const std::map<std::string, std::string>& values,
                                    std::optional<QueryError>& error) {
    const auto it = values.find("bundleId");
    if (it == values.end()) {
        return std::nullopt;
    }
    if (it->second.empty()) {
        error = QueryError{"bundleId is empty"};
    }
    return it->second;
}

}  // namespace

std::optional<Day> parseDay(std::string_view text) {
    if (text.size() != 10 || text[4] != '-' || text[7] != '-') {
        return std::nullopt;
    }
    // Reading digit by digit refuses the signs and spaces a number parser might let through, and
    // with four digits at most the int cannot overflow.
    auto digits = [&](std::size_t at, std::size_t count) -> std::optional<int> {
        int value = 0;
        for (std::size_t i = at; i < at + count; ++i) {
            if (text[i] < '0' || text[i] > '9') {
                return std::nullopt;
            }
            value = value * 10 + (text[i] - '0');
        }
        return value;
    };
    const auto year = digits(0, 4);
    const auto month = digits(5, 2);
    const auto day = digits(8, 2);
    if (!year || !month || !day) {
        return std::nullopt;
    }
    const std::chrono::year_month_day date{std::chrono::year(*year),
                                           std::chrono::month(static_cast<unsigned>(*month)),
                                           std::chrono::day(static_cast<unsigned>(*day))};
    // The digits alone allow month 13 or day 00; ok() also knows leap years, so "2024-02-29"
    // passes and "2023-02-29" does not.
    if (!date.ok()) {
        return std::nullopt;
    }
    // Days since 1970-01-01, so "1970-01-02" gives 1 and earlier dates are negative.
    return std::chrono::sys_days(date).time_since_epoch().count();
}

// The inverse of parseDay: 0 gives "1970-01-01".
std::string formatDay(Day day) {
    const std::chrono::year_month_day date{std::chrono::sys_days(std::chrono::days(day))};
    char text[16];
    std::snprintf(text, sizeof text, "%04d-%02u-%02u", static_cast<int>(date.year()),
                  static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()));
    return text;
}

std::variant<StatsQuery, QueryError> parseStatsQuery(std::string_view query) {
    auto split = splitQuery(query, {"bundleId", "from", "to"});
    if (auto* error = std::get_if<QueryError>(&split)) {
        return *error;
    }
    const auto& values = std::get<0>(split);
    StatsQuery result;
    std::optional<QueryError> error;
    result.bundleId = bundleOf(values, error);
    if (error) {
        return *error;
    }
    // Each pair ties a parameter's name to the address of its field in `result`, so one loop body
    // fills both; an absent parameter leaves its field unset.
    for (const auto& [name, target] :
         {std::pair{"from", &result.from}, std::pair{"to", &result.to}}) {
        const auto it = values.find(name);
        if (it != values.end()) {
            *target = parseDay(it->second);
            if (!*target) {
                return QueryError{std::string(name) + " must be a date YYYY-MM-DD"};
            }
        }
    }
    // Equal days pass, and with only one end given there is nothing to compare.
    if (result.from && result.to && *result.from > *result.to) {
        return QueryError{"from is after to"};
    }
    return result;
}

// Only bundleId is allowed, so a "from" that the stats query takes is an unknown parameter here.
// An empty optional is a success and means that no bundleId was given; a failure is the variant's
// other alternative.
std::variant<std::optional<std::string>, QueryError> parseExportQuery(std::string_view query) {
    auto split = splitQuery(query, {"bundleId"});
    if (auto* error = std::get_if<QueryError>(&split)) {
        return *error;
    }
    std::optional<QueryError> error;
    auto bundle = bundleOf(std::get<0>(split), error);
    if (error) {
        return *error;
    }
    return bundle;
}

}  // namespace quillfern::service::stats
