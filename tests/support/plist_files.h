// Property lists as the tests write them: XML texts and their binary forms.
#pragma once

#include <plist/plist.h>

#include <string>

namespace quillfern::testing {

// An XML property list around `body` (the top-level element).
std::string xmlPlist(const std::string& body);
// An XML property list holding a dictionary of `entries` (XML key and value
// elements).
std::string dictWith(const std::string& entries);
// The binary form of the XML property list `xml`; throws when it is none.
std::string toBinaryPlist(const std::string& xml);
// The binary form of `node`, which stays the caller's.
std::string binaryPlistOf(plist_t node);

}  // namespace quillfern::testing
