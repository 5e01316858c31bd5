#include "platform/plist/plist_exact.h"

#include <plist/plist.h>

#include <bit>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "platform/plist/property_list.h"

namespace quillfern::platform::plist_impl {
namespace {

constexpr int kMaxCompareDepth = 512;

// What one of libplist's writers puts out for `node`; nothing when it writes
// nothing.
template <typename Write, typename Release>
std::optional<std::string> writtenBy(plist_t node, Write write, Release release) {
    char* bytes = nullptr;
    std::uint32_t length = 0;
    write(node, &bytes, &length);
    if (bytes == nullptr) {
        return std::nullopt;
    }
    std::string text(bytes, length);
    release(bytes);
    return text;
}

// The XML text libplist writes for `node`.
std::optional<std::string> xmlOf(plist_t node) {
    return writtenBy(node, plist_to_xml, plist_to_xml_free);
}

// True when the XML writer shows the integer `node` with a minus sign.
bool writtenNegative(plist_t node) {
    std::optional<std::string> xml = xmlOf(node);
    return xml && xml->find("<integer>-") != std::string::npos;
}

// The key of dictionary value `node`, as the XML writer puts out its whole
// length (libplist's key getters stop at, or assert on, a NUL byte). Two keys
// are the same exactly when these texts are.
std::optional<std::string> keyTextOf(plist_t node) {
    plist_t key = plist_dict_item_get_key(node);
    if (key == nullptr || plist_get_node_type(key) != PLIST_KEY) {
        return std::nullopt;
    }
    return xmlOf(key);
}

bool sameBytes(const char* x, std::uint64_t m, const char* y, std::uint64_t n) {
    return m == n && (m == 0 || (x != nullptr && y != nullptr &&
                                 std::memcmp(x, y, static_cast<std::size_t>(m)) == 0));
}

// True when the texts or data `get` finds in `a` and `b` are the same bytes.
template <typename Get>
bool sameContents(plist_t a, plist_t b, Get get) {
    std::uint64_t m = 0;
    std::uint64_t n = 0;
    const char* x = get(a, &m);
    const char* y = get(b, &n);
    return sameBytes(x, m, y, n);
}

// True when `b` holds exactly what `a` holds (see exactPropertyList).
bool sameValue(plist_t a, plist_t b, int depth);

bool sameArray(plist_t a, plist_t b, int depth) {
    const std::uint32_t size = plist_array_get_size(a);
    if (size != plist_array_get_size(b)) {
        return false;
    }
    for (std::uint32_t i = 0; i < size; ++i) {
        if (!sameValue(plist_array_get_item(a, i), plist_array_get_item(b, i), depth + 1)) {
            return false;
        }
    }
    return true;
}

bool sameDictionary(plist_t a, plist_t b, int depth) {
    if (plist_dict_get_size(a) != plist_dict_get_size(b)) {
        return false;
    }
    plist_dict_iter iterA = nullptr;
    plist_dict_iter iterB = nullptr;
    plist_dict_new_iter(a, &iterA);
    plist_dict_new_iter(b, &iterB);
    bool same = iterA != nullptr && iterB != nullptr;
    while (same) {
        plist_t x = nullptr;
        plist_t y = nullptr;
        plist_dict_next_item(a, iterA, nullptr, &x);
        plist_dict_next_item(b, iterB, nullptr, &y);
        if (x == nullptr || y == nullptr) {
            same = x == y;
            break;
        }
        std::optional<std::string> keyA = keyTextOf(x);
        same = keyA && keyA == keyTextOf(y) && sameValue(x, y, depth + 1);
    }
    std::free(iterA);
    std::free(iterB);
    return same;
}

bool sameValue(plist_t a, plist_t b, int depth) {
    if (a == nullptr || b == nullptr) {
        return false;
    }
    const plist_type type = plist_get_node_type(a);
    if (type != plist_get_node_type(b) || depth > kMaxCompareDepth) {
        return false;
    }
    switch (type) {
        case PLIST_BOOLEAN: {
            std::uint8_t x = 0;
            std::uint8_t y = 0;
            plist_get_bool_val(a, &x);
            plist_get_bool_val(b, &y);
            return (x != 0) == (y != 0);
        }
        case PLIST_UINT: {
            std::uint64_t x = 0;
            std::uint64_t y = 0;
            plist_get_uint_val(a, &x);
            plist_get_uint_val(b, &y);
            // The same 64 bits above INT64_MAX are a negative or an unsigned
            // number; the node's XML says which.
            return x == y && (x <= static_cast<std::uint64_t>(INT64_MAX) ||
                              writtenNegative(a) == writtenNegative(b));
        }
        case PLIST_REAL: {
            double x = 0;
            double y = 0;
            plist_get_real_val(a, &x);
            plist_get_real_val(b, &y);
            // Bit for bit: the sign of a zero and of a NaN count too.
            return std::bit_cast<std::uint64_t>(x) == std::bit_cast<std::uint64_t>(y);
        }
        case PLIST_DATE:
            // The whole stored time, finer than the microseconds
            // plist_get_date_val gives.
            return plist_compare_node_value(a, b) != 0;
        case PLIST_UID: {
            std::uint64_t x = 0;
            std::uint64_t y = 0;
            plist_get_uid_val(a, &x);
            plist_get_uid_val(b, &y);
            return x == y;
        }
        case PLIST_STRING:
            return sameContents(a, b, plist_get_string_ptr);
        case PLIST_DATA:
            return sameContents(a, b, plist_get_data_ptr);
        case PLIST_ARRAY:
            return sameArray(a, b, depth);
        case PLIST_DICT:
            return sameDictionary(a, b, depth);
        default:
            return false;
    }
}

// False when `text` holds a character XML 1.0 cannot carry as it is: a
// control character other than tab and line feed (a carriage return is read
// back as a line feed by XML parsers), or U+FFFE / U+FFFF. libplist writes
// such characters unescaped and reads them back, but other readers refuse
// the file or change the text.
bool xmlCarries(std::string_view text) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c < 0x20 && c != '\t' && c != '\n') {
            return false;
        }
        if (c == 0xEF && i + 2 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0xBF &&
            (static_cast<unsigned char>(text[i + 2]) & 0xFE) == 0xBE) {
            return false;
        }
    }
    return true;
}

bool readsBackAs(const std::string& bytes, plist_t root) {
    PlistPtr check = parsePropertyList(bytes);
    return check && sameValue(root, static_cast<plist_t>(check.get()), 0);
}

}  // namespace

std::optional<std::string> exactPropertyList(const void* constRoot) {
    auto root = const_cast<plist_t>(constRoot);
    if (root == nullptr) {
        return std::nullopt;
    }
    if (std::optional<std::string> xml = xmlOf(root);
        xml && xmlCarries(*xml) && readsBackAs(*xml, root)) {
        return xml;
    }
    if (std::optional<std::string> binary = writtenBy(root, plist_to_bin, plist_to_bin_free);
        binary && readsBackAs(*binary, root)) {
        return binary;
    }
    return std::nullopt;
}

}  // namespace quillfern::platform::plist_impl
