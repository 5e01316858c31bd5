// UTF-8 validity of byte texts read from files and from the system.
#pragma once

#include <string_view>

namespace quillfern::platform {

// True when `text` is well-formed UTF-8: no overlong forms, no surrogates
// (U+D800..U+DFFF), nothing above U+10FFFF, no truncated sequences.
bool isValidUTF8(std::string_view text);

}  // namespace quillfern::platform
