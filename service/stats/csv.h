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
// One text cell: a cell a spreadsheet would take for a formula (one that
// starts with = + - @ tab or CR) gets a leading apostrophe, and so does each
// = + - @ right after a ';' or ',' inside it (a spreadsheet that splits the
// line on that separator would start a cell there); a cell with a comma,
// quote or line break is then quoted.
std::string csvCell(std::string_view text);
// "2024-05-01T12:34:56.123456Z"
std::string isoTime(TimePoint time);

}  // namespace quillfern::service::stats
