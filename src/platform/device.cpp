/*
 * Writes a UUID's bytes as text in array order, the high four bits of each byte first.
 */
#include "platform/device.h"

namespace quillfern::platform {

std::string UUID::UUIDString() const {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    std::string text;
    text.reserve(36);
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        // Bytes give two digits each, so these dashes follow digits 8, 12, 16 and 20.
        if (i == 4 || i == 6 || i == 8 || i == 10) {
            text.push_back('-');
        }
        text.push_back(kDigits[bytes[i] >> 4]);
        text.push_back(kDigits[bytes[i] & 0x0F]);
    }
    return text;
}

}  // namespace quillfern::platform
