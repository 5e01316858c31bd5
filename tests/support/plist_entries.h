// Exact views of a property-list file's entries, for checks that no entry
// changed kind or value when the file was rewritten, and the libplist reads
// and writes the tests' own views are made of.
#pragma once

#include <plist/plist.h>

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>

namespace quillfern::testing {

// The property list in `bytes` (XML or binary), for plist_free; null when
// the bytes are none.
plist_t parsePropertyList(const std::string& bytes);

// The XML document libplist writes for a copy of `node` (so that a value
// inside a dictionary is written alone); empty when it writes none.
std::string xmlDocumentOf(plist_t node);

// The key of the dictionary entry whose value is `value`, as libplist reads
// it (up to a NUL byte, which libplist does not allow).
std::string keyOf(plist_t value);

// One entry of a dictionary as a test sees it, made from the entry's value
// node: its key and its value's text.
using EntryView = std::function<std::pair<std::string, std::string>(plist_t value)>;

// Each entry of the dictionary in `bytes`, as `view` makes it; nothing when
// the bytes are not a dictionary.
std::optional<std::map<std::string, std::string>> dictEntriesOf(const std::string& bytes,
                                                                const EntryView& view);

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
