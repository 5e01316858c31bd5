// CSV cells, rows and times.
#include "stats/csv.h"

#include <chrono>
#include <cstdio>

namespace quillfern::service::stats {

// Turns stored devices into CSV text: the header once, then csvRow() for each device. The column
// names here and the fields in csvRow() are in the same order and have to be changed together.
// Text fields pass through csvCell(), which first breaks up formulas and then quotes; the times
// and the report count are written bare, as they hold no comma, quote or line break.
std::string csvHeader() {
    return "bundle_id,device_id,first_seen,last_seen,reports,app_name,build_version,os_version,"
           "model_number\r\n";
}

namespace {

// Spreadsheets run a cell starting with one of these as a formula (tab and
// carriage return too, once trimmed).
constexpr std::string_view kFormulaStarts = "=+-@\t\r";
// One that splits a line on ';' or ',' (not the CSV's own quoting) sees a
// cell start after each of them.
constexpr std::string_view kSeparators = ";,";
constexpr std::string_view kFormulaAfterSeparator = "=+-@";

bool isIn(std::string_view set, char c) {
    return set.find(c) != std::string_view::npos;
}

}  // namespace

std::string csvCell(std::string_view text) {
    std::string cell;
    if (!text.empty() && isIn(kFormulaStarts, text.front())) {
        cell += '\'';
    }
    for (std::size_t i = 0; i < text.size(); ++i) {
        cell += text[i];
        // An apostrophe goes between the separator and the formula sign: a;=1 becomes a;'=1. A
        // separator at the very end has nothing after it to check.
        if (isIn(kSeparators, text[i]) && i + 1 < text.size() &&
            isIn(kFormulaAfterSeparator, text[i + 1])) {
            cell += '\'';
        }
    }
    // Tested after the apostrophes are in, so they end up inside the quotes: a,=1 becomes "a,'=1".
    if (cell.find_first_of(",\"\r\n") == std::string::npos) {
        return cell;
    }
    std::string quoted = "\"";
    for (const char c : cell) {
        quoted += c;
        if (c == '"') {
            quoted += '"';
        }
    }
    quoted += '"';
    return quoted;
}

std::string isoTime(TimePoint time) {
    using namespace std::chrono;
    // Rounding down, not towards zero, keeps the time of day from going negative before 1970: one
    // microsecond before the epoch gives 1969-12-31T23:59:59.999999Z.
    const auto day = floor<days>(time);
    const year_month_day date{day};
    const hh_mm_ss clock{time - day};
    char text[40];
    std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02d:%02d:%02d.%06lldZ",
                  static_cast<int>(date.year()), static_cast<unsigned>(date.month()),
                  static_cast<unsigned>(date.day()), static_cast<int>(clock.hours().count()),
                  static_cast<int>(clock.minutes().count()),
                  static_cast<int>(clock.seconds().count()),
                  static_cast<long long>(clock.subseconds().count()));
    return text;
}

std::string csvRow(const InstallRow& row) {
    std::string line;
    for (const std::string* text : {&row.bundleId, &row.deviceId}) {
        line += csvCell(*text);
        line += ',';
    }
    line +=
        isoTime(row.firstSeen) + ',' + isoTime(row.lastSeen) + ',' + std::to_string(row.reports);
    for (const std::string* text :
         {&row.appName, &row.buildVersion, &row.osVersion, &row.modelNumber}) {
        line += ',';
        line += csvCell(*text);
    }
    line += "\r\n";
    return line;
}

}  // namespace quillfern::service::stats
