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

// True when `bytes` are in the binary property-list form.
bool isBinaryPropertyList(const std::string& bytes);

}  // namespace quillfern::testing
