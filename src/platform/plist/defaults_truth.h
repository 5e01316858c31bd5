// What a stored value gives as a boolean, as Foundation's NSUserDefaults
// boolForKey: coerces it.
#pragma once

#include <string_view>

namespace quillfern::platform::plist_impl {

// A text's boolean value: after leading white space (blanks, tabs and the
// other Unicode space separators), an optional sign and any zeros, the first
// character is one of Y, y, T, t or a digit 1-9. So "YES", "true", "1" and
// " -007" are true; "NO", "0", "00", "", "x1" and "on" are false.
bool textBoolValue(std::string_view text) noexcept;

// A libplist value's boolean value: a boolean as it is, an integer or a real
// when it is not zero (NaN included), a text by textBoolValue; anything else
// (data, dates, UIDs, arrays, dictionaries) is false.
bool plistBoolValue(const void* node) noexcept;

}  // namespace quillfern::platform::plist_impl
