/*
 * Parses property-list bytes into a libplist tree and converts such trees into standard C++ values
 * held in std::any. The tree belongs to a PlistPtr, while the conversion functions only borrow its
 * nodes. toValue handles scalars itself and recurses through arrayValue and dictionaryValue, which
 * pass on a depth one greater. A nested value that cannot be converted is left out of its
 * container, and the rest of the tree is still converted.
 */
#include "platform/plist/property_list.h"
#include "platform/utf8.h"

#include <plist/plist.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <vector>

namespace quillfern::platform::plist_impl {
namespace {

// Deeper nesting than this is left out rather than followed.
constexpr int kMaxDepth = 256;

// Seconds from the Unix epoch to the property-list reference date 2001-01-01.
constexpr std::int64_t kReferenceDateOffset = 978307200;

// libplist 2.2 keeps integers as 64 raw bits and records the sign only in
// its own node data; its XML writer shows the sign, so ask it for values
// whose top bit is set.
bool integerIsNegative(plist_t node) {
    // PlistPtr owns the copy, so every return below frees it.
    PlistPtr copy(plist_copy(node));
    if (!copy) {
        return false;
    }
    char* xml = nullptr;
    std::uint32_t length = 0;
    plist_to_xml(copy.get(), &xml, &length);
    if (xml == nullptr) {
        return false;
    }
    std::string_view text(xml, length);
    bool negative = text.find("<integer>-") != std::string_view::npos;
    plist_to_xml_free(xml);
    return negative;
}

// Callers meet two integer types: int64_t up to 9223372036854775807 and for negatives, uint64_t
// above that. With all 64 bits set, the result is -1 if the XML shows a minus sign, else
// 18446744073709551615.
std::optional<std::any> integerValue(plist_t node) {
    std::uint64_t raw = 0;
    plist_get_uint_val(node, &raw);
    if (raw <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        return std::any(static_cast<std::int64_t>(raw));
    }
    if (integerIsNegative(node)) {
        return std::any(static_cast<std::int64_t>(raw));
    }
    return std::any(raw);
}

std::optional<std::any> arrayValue(plist_t node, int depth) {
    std::vector<std::any> items;
    const std::uint32_t size = plist_array_get_size(node);
    items.reserve(size);
    for (std::uint32_t i = 0; i < size; ++i) {
        // Leaving out an item moves the later ones down: if the second of three cannot be
        // converted, the third ends up at index 1.
        if (auto item = toValue(plist_array_get_item(node, i), depth + 1)) {
            items.push_back(std::move(*item));
        }
    }
    return std::any(std::move(items));
}

Dictionary dictionaryValue(plist_t node, int depth) {
    Dictionary result;
    plist_dict_iter iter = nullptr;
    plist_dict_new_iter(node, &iter);
    if (iter == nullptr) {
        return result;
    }
    for (;;) {
        plist_t value = nullptr;
        // No key is requested here, because dictionaryKeyOf takes it from the value node and can
        // turn down one that holds a NUL.
        plist_dict_next_item(node, iter, nullptr, &value);
        if (value == nullptr) {
            break;
        }
        std::optional<std::string> keyText = dictionaryKeyOf(value);
        if (!keyText || !isValidUTF8(*keyText)) {
            continue;
        }
        if (auto converted = toValue(value, depth + 1)) {
            // Should a key come up twice, the later entry replaces the earlier.
            result.insert_or_assign(std::move(*keyText), std::move(*converted));
        }
    }
    std::free(iter);
    return result;
}

}  // namespace

void PlistDeleter::operator()(void* node) const noexcept {
    plist_free(static_cast<plist_t>(node));
}

PlistPtr parsePropertyList(std::string_view bytes) noexcept {
    // libplist takes a 32-bit length, so a larger size would wrap in the cast below: 4294967297
    // bytes would be passed as 1.
    if (bytes.empty() || bytes.size() > std::numeric_limits<std::uint32_t>::max()) {
        return nullptr;
    }
    plist_t root = nullptr;
    plist_from_memory(bytes.data(), static_cast<std::uint32_t>(bytes.size()), &root);
    // When parsing fails root is still null, and the empty PlistPtr tells the caller so.
    return PlistPtr(root);
}

bool isPlistDictionary(const void* node) noexcept {
    return node != nullptr && plist_get_node_type(const_cast<void*>(node)) == PLIST_DICT;
}

std::optional<std::string> dictionaryKeyOf(const void* valueNode) {
    plist_t key = plist_dict_item_get_key(const_cast<plist_t>(valueNode));
    if (key == nullptr || plist_get_node_type(key) != PLIST_KEY) {
        return std::nullopt;
    }
    // The XML writer puts out the key's whole length, a NUL byte included.
    // (Not of a copy: plist_copy cuts such a key short but keeps its length.)
    char* xml = nullptr;
    std::uint32_t length = 0;
    plist_to_xml(key, &xml, &length);
    if (xml == nullptr) {
        return std::nullopt;
    }
    // This check has to come before plist_get_key_val, whose result is a C string: a key of "a",
    // NUL, "b" would come back as "a" and could pass for a different entry.
    const bool holdsNul = std::memchr(xml, '\0', length) != nullptr;
    plist_to_xml_free(xml);
    if (holdsNul) {
        return std::nullopt;
    }
    char* text = nullptr;
    plist_get_key_val(key, &text);
    if (text == nullptr) {
        return std::nullopt;
    }
    std::string result(text);
    // The text was allocated by libplist for the caller, so it is copied first and then released
    // with free.
    std::free(text);
    return result;
}

std::shared_ptr<const Dictionary> toDictionary(const void* dictionaryNode) {
    if (!isPlistDictionary(dictionaryNode)) {
        return nullptr;
    }
    return std::make_shared<const Dictionary>(
        dictionaryValue(const_cast<void*>(dictionaryNode), 0));
}

// The top dictionary counts as depth 0 and its entries as depth 1; a node at depth 256 is still
// converted, one at 257 gives nothing.
std::optional<std::any> toValue(const void* constNode, int depth) {
    auto node = const_cast<plist_t>(constNode);
    if (node == nullptr || depth > kMaxDepth) {
        return std::nullopt;
    }
    switch (plist_get_node_type(node)) {
        case PLIST_BOOLEAN: {
            std::uint8_t value = 0;
            plist_get_bool_val(node, &value);
            return std::any(value != 0);
        }
        case PLIST_UINT:
            return integerValue(node);
        case PLIST_REAL: {
            double value = 0;
            plist_get_real_val(node, &value);
            return std::any(value);
        }
        case PLIST_STRING: {
            std::uint64_t length = 0;
            const char* text = plist_get_string_ptr(node, &length);
            if (text == nullptr) {
                return std::nullopt;
            }
            // Built from the stored length, so a NUL inside the text does not cut it short.
            std::string value(text, static_cast<std::size_t>(length));
            if (!isValidUTF8(value)) {
                return std::nullopt;
            }
            return std::any(std::move(value));
        }
        case PLIST_DATA: {
            std::uint64_t length = 0;
            const char* bytes = plist_get_data_ptr(node, &length);
            const auto* begin = reinterpret_cast<const std::uint8_t*>(bytes);
            // Null bytes become an empty Data and the entry stays, unlike a string without text,
            // which is dropped.
            return std::any(bytes != nullptr ? Data(begin, begin + length) : Data());
        }
        case PLIST_DATE: {
            std::int32_t seconds = 0;
            std::int32_t microseconds = 0;
            plist_get_date_val(node, &seconds, &microseconds);
            // Stored seconds count from 2001, so 0 becomes 978307200 in Unix time and -978307200
            // becomes the Unix epoch. The offset is 64-bit, which keeps the sum from overflowing
            // 32 bits.
            const auto sinceEpoch = std::chrono::seconds(kReferenceDateOffset + seconds) +
                                    std::chrono::microseconds(microseconds);
            return std::any(std::chrono::system_clock::time_point(
                std::chrono::duration_cast<std::chrono::system_clock::duration>(sinceEpoch)));
        }
        case PLIST_ARRAY:
            return arrayValue(node, depth);
        case PLIST_DICT:
            return std::any(dictionaryValue(node, depth));
        // Kinds without a case above, such as a UID, give nothing and so vanish from the array or
        // dictionary around them.
        default:
            return std::nullopt;
    }
}

}  // namespace quillfern::platform::plist_impl
