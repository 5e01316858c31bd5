// The stored form of a property list that reads back exactly as it is.
#pragma once

#include <optional>
#include <string>

namespace quillfern::platform::plist_impl {

// The bytes that store `root` exactly: the XML form when it holds only
// characters XML can carry and libplist reads it back as `root`, else the
// binary form when that reads back exactly; nothing when neither does.
//
// "Exactly" is exact equality of property-list values: the same kind and
// value (integers with their sign, reals bit for bit, dates to the finest
// fraction kept, UIDs), and for arrays and dictionaries the same members in
// the same order, keys included byte for byte (a binary file's key may hold a
// NUL or a control character). Deeper nesting than 512 levels is not
// compared and counts as different.
std::optional<std::string> exactPropertyList(const void* root);

}  // namespace quillfern::platform::plist_impl
