// Checks on JSON texts that tests read back.
#pragma once

#include <cstddef>
#include <string_view>

namespace quillfern::testing {

// An oracle of its own on purpose: the JSON layer walks texts with the same
// kind of scan (findOutsideStrings), and a check built on that scan would
// share any fault it has with the code it checks.
//
// True when `json` has no whitespace between its tokens and no raw control
// character anywhere (RFC 8259 requires them escaped inside strings).
inline bool isCompactJSON(std::string_view json) {
    bool inString = false;
    for (std::size_t i = 0; i < json.size(); ++i) {
        const auto byte = static_cast<unsigned char>(json[i]);
        if (byte < 0x20) {
            return false;
        }
        if (inString) {
            if (byte == '\\') {
                ++i;
            } else if (byte == '"') {
                inString = false;
            }
        } else if (byte == '"') {
            inString = true;
        } else if (byte == ' ') {
            return false;
        }
    }
    return true;
}

}  // namespace quillfern::testing
