// Exact views of a property-list file's entries, for checks that no entry
// changed kind or value when the file was rewritten.
#pragma once

#include <map>
#include <optional>
#include <string>

namespace quillfern::testing {

// Each entry of the dictionary in the property list `bytes` (XML or binary):
// its key as libplist's XML writer spells it, whole (markup characters stay
// escaped, a NUL byte stays in), with the binary encoding of its value, which
// keeps every kind and bit (a real's sign, a date's fraction, a UID).
// Nothing when the bytes are not a dictionary.
std::optional<std::map<std::string, std::string>> exactEntriesOf(const std::string& bytes);

// `binary`, a binary property list, with its date object at `from` seconds
// after 2001-01-01 moved to `to`, written in directly, so that the date may
// lie outside what libplist can make or XML can show. Throws when it holds
// no such date.
std::string withDateMoved(std::string binary, double from, double to);

// True when `bytes` are in the binary property-list form.
bool isBinaryPropertyList(const std::string& bytes);

}  // namespace quillfern::testing
