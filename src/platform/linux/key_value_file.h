// The KEY=value format of os-release(5) and machine-info(5).
#pragma once

#include <map>
#include <string>
#include <string_view>

namespace quillfern::platform::linux_impl {

// Parses the assignments in `text`, one per line:
// - blank lines and lines whose first non-blank character is '#' are skipped;
// - a key is [A-Za-z_][A-Za-z0-9_]*, followed by '='; blanks around the key and
//   before the value are ignored;
// - a value in double quotes takes the backslash escapes \$ \" \\ \` (any
//   other backslash stays as written); a value in single quotes is literal;
//   after the closing quote only blanks may follow;
// - an unquoted value runs to the end of the line, less trailing blanks, and a
//   backslash takes the next character literally;
// - nothing is expanded; a line that breaks these rules is skipped; a later
//   assignment of a key replaces an earlier one.
// Bytes are taken as they are; checking the encoding is left to the caller.
std::map<std::string, std::string> parseKeyValueText(std::string_view text);

}  // namespace quillfern::platform::linux_impl
