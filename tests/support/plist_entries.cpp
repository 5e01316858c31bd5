/*
 * Turns property lists into maps of strings that tests can compare, and patches a date inside a
 * binary one. dictEntriesOf parses the bytes, walks the top-level dictionary and lets a callback
 * turn each value node into a name and a text; exactEntriesOf is that walk with exact spellings.
 * The nodes belong to the parsed root, which is freed before the map is returned, so a callback
 * must copy out what it needs.
 */
#include "support/plist_entries.h"

#include <plist/plist.h>

#include <bit>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <utility>

namespace quillfern::testing {
namespace {

// Cuts the key out of libplist's XML, built with the returned length so that a NUL byte does not
// end it early. An ampersand in the key stays an entity here.
std::string keyTextOf(plist_t value) {
    plist_t key = plist_dict_item_get_key(value);
    char* xml = nullptr;
    std::uint32_t length = 0;
    if (key != nullptr) {
        plist_to_xml(key, &xml, &length);
    }
    if (xml == nullptr) {
        return "(no key)";
    }
    std::string text(xml, length);
    plist_to_xml_free(xml);
    const std::size_t open = text.find("<key>");
    const std::size_t close = text.rfind("</key>");
    if (open == std::string::npos || close == std::string::npos || close < open) {
        return text;
    }
    return text.substr(open + 5, close - open - 5);
}

std::string binaryOf(plist_t value) {
    plist_t array = plist_new_array();
    // The array takes ownership of what is appended while the value still belongs to its
    // dictionary, so a copy goes in and is freed with the array.
    plist_array_append_item(array, plist_copy(value));
    char* bytes = nullptr;
    std::uint32_t length = 0;
    plist_to_bin(array, &bytes, &length);
    plist_free(array);
    std::string text = bytes != nullptr ? std::string(bytes, length) : std::string("(none)");
    plist_to_bin_free(bytes);
    return text;
}

}  // namespace

plist_t parsePropertyList(const std::string& bytes) {
    plist_t root = nullptr;
    if (!bytes.empty()) {
        plist_from_memory(bytes.data(), static_cast<std::uint32_t>(bytes.size()), &root);
    }
    return root;
}

std::string xmlDocumentOf(plist_t node) {
    plist_t copy = plist_copy(node);
    char* xml = nullptr;
    std::uint32_t length = 0;
    plist_to_xml(copy, &xml, &length);
    std::string text = xml != nullptr ? std::string(xml, length) : std::string();
    plist_to_xml_free(xml);
    plist_free(copy);
    return text;
}

std::string keyOf(plist_t value) {
    char* key = nullptr;
    plist_get_key_val(plist_dict_item_get_key(value), &key);
    std::string text = key != nullptr ? std::string(key) : std::string();
    std::free(key);
    return text;
}

std::optional<std::map<std::string, std::string>> dictEntriesOf(const std::string& bytes,
                                                                const EntryView& view) {
    plist_t root = parsePropertyList(bytes);
    if (root == nullptr || plist_get_node_type(root) != PLIST_DICT) {
        plist_free(root);
        return std::nullopt;
    }
    std::map<std::string, std::string> entries;
    plist_dict_iter iter = nullptr;
    plist_dict_new_iter(root, &iter);
    for (;;) {
        plist_t value = nullptr;
        plist_dict_next_item(root, iter, nullptr, &value);
        if (value == nullptr) {
            break;
        }
        auto [name, text] = view(value);
        // When the view gives two entries the same name, the later one wins.
        entries[std::move(name)] = std::move(text);
    }
    std::free(iter);
    plist_free(root);
    return entries;
}

std::optional<std::map<std::string, std::string>> exactEntriesOf(const std::string& bytes) {
    return dictEntriesOf(bytes, [](plist_t value) {
        return std::pair{keyTextOf(value), binaryOf(value)};
    });
}

namespace {

// A binary date object: the marker 0x33 and a big-endian double.
std::string dateObject(double seconds) {
    std::string bytes(1, '\x33');
    const auto bits = std::bit_cast<std::uint64_t>(seconds);
    for (int i = 0; i < 8; ++i) {
        // The top byte goes first: the shift is 56 for i = 0 and 0 for i = 7. The double 1.0 has
        // the bits 3FF0000000000000, so its object is 33 3F F0 and six zero bytes.
        bytes.push_back(static_cast<char>(bits >> (56 - 8 * i)));
    }
    return bytes;
}

}  // namespace

std::string withDateMoved(std::string binary, double from, double to) {
    const std::string old = dateObject(from);
    // The search skips the eight-byte header and compares the double bit for bit, so 0.0 does not
    // find -0.0.
    const std::size_t at = binary.find(old, 8);
    if (!binary.starts_with("bplist00") || at == std::string::npos) {
        throw std::runtime_error("no such date in the binary property list");
    }
    // Both objects are nine bytes long, so nothing after the date moves and the offsets stored in
    // the file stay right.
    binary.replace(at, old.size(), dateObject(to));
    return binary;
}

bool isBinaryPropertyList(const std::string& bytes) {
    return bytes.starts_with("bplist00");
}

}  // namespace quillfern::testing
