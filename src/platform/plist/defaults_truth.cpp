/*
 * Coerces stored values to booleans. plistBoolValue switches on the libplist node type and passes
 * strings to textBoolValue, which strips a prefix step by step and decides on the one character
 * left in front. Neither function throws or changes its input.
 */
#include "platform/plist/defaults_truth.h"

#include <plist/plist.h>

#include <cstdint>

namespace quillfern::platform::plist_impl {
namespace {

// The length of the UTF-8 white space at the start of `text`, 0 when there
// is none: tab, and the characters of Unicode's space separator category.
std::size_t leadingSpace(std::string_view text) {
    // Indexes past the end give 0, which matches no byte tested below, so a sequence cut off at
    // the end of the text is not taken for a space.
    auto byte = [&](std::size_t i) {
        return i < text.size() ? static_cast<unsigned char>(text[i]) : 0u;
    };
    const unsigned first = byte(0);
    if (first == ' ' || first == '\t') {
        return 1;
    }
    if (first == 0xC2 && byte(1) == 0xA0) {  // U+00A0
        return 2;
    }
    if (first == 0xE1 && byte(1) == 0x9A && byte(2) == 0x80) {  // U+1680
        return 3;
    }
    if (first == 0xE2 && byte(1) == 0x80 &&
        ((byte(2) >= 0x80 && byte(2) <= 0x8A) || byte(2) == 0xAF)) {  // U+2000..U+200A, U+202F
        return 3;
    }
    if (first == 0xE2 && byte(1) == 0x81 && byte(2) == 0x9F) {  // U+205F
        return 3;
    }
    if (first == 0xE3 && byte(1) == 0x80 && byte(2) == 0x80) {  // U+3000
        return 3;
    }
    return 0;
}

}  // namespace

bool textBoolValue(std::string_view text) noexcept {
    // The order is fixed: spaces, one sign, then zeros. "\t+0012" shrinks to "12" and is true;
    // "+-1" leaves "-1" and "- 5" leaves " 5", both false. "0.5" leaves ".5" and is false,
    // although a stored real 0.5 is true.
    while (const std::size_t space = leadingSpace(text)) {
        text.remove_prefix(space);
    }
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        text.remove_prefix(1);
    }
    while (!text.empty() && text.front() == '0') {
        text.remove_prefix(1);
    }
    if (text.empty()) {
        return false;
    }
    const char c = text.front();
    return c == 'Y' || c == 'y' || c == 'T' || c == 't' || (c >= '1' && c <= '9');
}

bool plistBoolValue(const void* constNode) noexcept {
    // The cast is there because libplist's getters take a non-const node; the node is only read.
    auto node = const_cast<plist_t>(constNode);
    if (node == nullptr) {
        return false;
    }
    switch (plist_get_node_type(node)) {
        case PLIST_BOOLEAN: {
            std::uint8_t flag = 0;
            plist_get_bool_val(node, &flag);
            return flag != 0;
        }
        case PLIST_UINT: {
            std::uint64_t number = 0;
            plist_get_uint_val(node, &number);
            return number != 0;
        }
        case PLIST_REAL: {
            double number = 0;
            plist_get_real_val(node, &number);
            return number != 0;  // -0.0 is zero; NaN is not
        }
        case PLIST_STRING: {
            std::uint64_t length = 0;
            // The pointer belongs to the node, so the text is judged in place and not freed.
            const char* text = plist_get_string_ptr(node, &length);
            return text != nullptr &&
                   textBoolValue(std::string_view(text, static_cast<std::size_t>(length)));
        }
        default:
            return false;
    }
}

}  // namespace quillfern::platform::plist_impl
