// The CSV export of stored installs (RFC 4180).
#pragma once

#include <string>
#include <string_view>

#include "store/store.h"

namespace quillfern::service::stats {

// The header line, CRLF-terminated.
std::string csvHeader();
// One row, CRLF-terminated.
std::string csvRow(const InstallRow& row);
// One text cell: a cell a spreadsheet would take for a formula gets a
// leading apostrophe, and a cell with a comma, quote or line break is quoted.
std::string csvCell(std::string_view text);
// "2024-05-01T12:34:56.123456Z"
std::string isoTime(TimePoint time);

}  // namespace quillfern::service::stats
