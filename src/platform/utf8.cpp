/*
 * Walks the text one sequence at a time. The lead byte fixes the length and the range of the
 * second byte, later bytes need only be continuation bytes, and the first mismatch ends the walk
 * with false. Empty text is valid.
 */
#include "platform/utf8.h"

#include <cstddef>

namespace quillfern::platform {

bool isValidUTF8(std::string_view text) {
    // Plain char may be signed, and then bytes from 0x80 up would be negative and pass as ASCII.
    const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t size = text.size();
    std::size_t i = 0;
    while (i < size) {
        const unsigned char lead = bytes[i];
        if (lead < 0x80) {
            ++i;
            continue;
        }
        // Sequence length and the allowed range of the second byte, which is
        // where overlongs, surrogates and values above U+10FFFF are excluded.
        std::size_t length = 0;
        unsigned char low = 0x80;
        unsigned char high = 0xBF;
        if (lead >= 0xC2 && lead <= 0xDF) {
            length = 2;
        } else if (lead == 0xE0) {
            length = 3;
            low = 0xA0;
        } else if (lead == 0xED) {
            length = 3;
            high = 0x9F;
        } else if (lead >= 0xE1 && lead <= 0xEF) {
            length = 3;
        } else if (lead == 0xF0) {
            length = 4;
            low = 0x90;
        } else if (lead >= 0xF1 && lead <= 0xF3) {
            length = 4;
        } else if (lead == 0xF4) {
            length = 4;
            high = 0x8F;
        } else {
            return false;  // continuation byte, C0/C1, or F5..FF
        }
        // i is below size here, so the subtraction cannot wrap. The check must precede the reads
        // from i + 1 on: a lone E2 at the end leaves 1 byte of 3.
        if (size - i < length) {
            return false;
        }
        if (bytes[i + 1] < low || bytes[i + 1] > high) {
            return false;
        }
        for (std::size_t k = 2; k < length; ++k) {
            if ((bytes[i + k] & 0xC0) != 0x80) {
                return false;
            }
        }
        i += length;
    }
    return true;
}

}  // namespace quillfern::platform
