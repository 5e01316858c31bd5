// The user defaults file, read and then written, over any bytes found in it.
//
// Invariants:
// - every entry reads as the platform coerces it (a boolean as it is, a
//   number that is not zero as true, a text by its first significant
//   character, anything else false), and a key that cannot be stored reads
//   false;
// - setting the launch flag either writes a file that holds the flag and
//   every entry that was there before, each with its value unchanged
//   (integers with their sign, reals bit for bit, dates to the finest
//   fraction kept, the kind of every value; a file that was not a dictionary
//   is kept, byte for byte, in `<file>.corrupt`; keys with NUL or control
//   characters included), or fails and leaves the file exactly as it was,
//   while this process still reads the flag as set;
// - a new reader sees what was written.
#include <plist/plist.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_check.h"
#include "platform/plist/file_user_defaults.h"
#include "platform/plist/property_list.h"
#include "platform/utf8.h"
#include "scratch_dir.h"

namespace {

namespace plist_impl = quillfern::platform::plist_impl;
using plist_impl::FileUserDefaults;
using plist_impl::PlistPtr;

constexpr const char* kFlagKey = "org.example.fuzzAppLaunched";

// A key the store holds: valid UTF-8 without a NUL character.
bool storableKey(const std::string& key) {
    return key.find('\0') == std::string::npos && quillfern::platform::isValidUTF8(key);
}

// Foundation's reading of a text as a boolean: after blanks and tabs (and
// the other Unicode space separators), one sign and any zeros, a Y, y, T, t
// or 1-9.
bool textTruth(std::string_view text) {
    static constexpr std::string_view kSpaces[] = {
        " ",      "\t",     "\u00a0", "\u1680", "\u2000", "\u2001", "\u2002", "\u2003", "\u2004",
        "\u2005", "\u2006", "\u2007", "\u2008", "\u2009", "\u200a", "\u202f", "\u205f", "\u3000"};
    for (bool skipped = true; skipped;) {
        skipped = false;
        for (std::string_view space : kSpaces) {
            if (text.starts_with(space)) {
                text.remove_prefix(space.size());
                skipped = true;
            }
        }
    }
    if (text.starts_with('+') || text.starts_with('-')) {
        text.remove_prefix(1);
    }
    const std::size_t digits = text.find_first_not_of('0');
    return digits != std::string_view::npos &&
           std::string_view("YyTt123456789").find(text[digits]) != std::string_view::npos;
}

bool truthOf(plist_t node) {
    switch (plist_get_node_type(node)) {
        case PLIST_BOOLEAN:
            return plist_bool_val_is_true(node) != 0;
        case PLIST_UINT: {
            std::uint64_t value = 0;
            plist_get_uint_val(node, &value);
            return value != 0;
        }
        case PLIST_REAL: {
            double value = 0;
            plist_get_real_val(node, &value);
            return !(value == 0);
        }
        case PLIST_STRING: {
            std::uint64_t length = 0;
            const char* text = plist_get_string_ptr(node, &length);
            return text != nullptr && textTruth(std::string_view(text, length));
        }
        default:
            return false;
    }
}

// The key of a dictionary's value node. A key with a NUL byte, which
// libplist's key getters refuse with an assertion, is named by the XML the
// writer gives for it (its full length), after a NUL byte, so that no
// storable key is the same.
std::string keyOf(plist_t value) {
    plist_t keyNode = plist_dict_item_get_key(value);
    FUZZ_CHECK(keyNode != nullptr);
    // Not of a copy: plist_copy cuts such a key short but keeps its length.
    char* xml = nullptr;
    std::uint32_t length = 0;
    plist_to_xml(keyNode, &xml, &length);
    FUZZ_CHECK(xml != nullptr);
    const std::string whole(xml, length);
    plist_to_xml_free(xml);
    if (whole.find('\0') != std::string::npos) {
        return std::string(1, '\0') + whole;
    }
    char* key = nullptr;
    plist_get_key_val(keyNode, &key);
    FUZZ_CHECK(key != nullptr);
    std::string text = key;
    std::free(key);
    return text;
}

void entriesOf(plist_t dict, std::map<std::string, std::vector<plist_t>>& entries);

bool negativeInteger(plist_t node) {
    char* xml = nullptr;
    std::uint32_t length = 0;
    plist_to_xml(node, &xml, &length);
    const bool negative = xml != nullptr && std::string_view(xml, length).find("<integer>-") !=
                                                std::string_view::npos;
    plist_to_xml_free(xml);
    return negative;
}

// True when `b` holds what `a` holds: kind and value, every member of an
// array in order and every entry of a dictionary under its key.
bool sameContent(plist_t a, plist_t b) {
    if (a == nullptr || b == nullptr || plist_get_node_type(a) != plist_get_node_type(b)) {
        return false;
    }
    switch (plist_get_node_type(a)) {
        case PLIST_BOOLEAN:
            return (plist_bool_val_is_true(a) != 0) == (plist_bool_val_is_true(b) != 0);
        case PLIST_UINT: {
            std::uint64_t x = 0;
            std::uint64_t y = 0;
            plist_get_uint_val(a, &x);
            plist_get_uint_val(b, &y);
            return x == y && negativeInteger(a) == negativeInteger(b);
        }
        case PLIST_REAL: {
            double x = 0;
            double y = 0;
            plist_get_real_val(a, &x);
            plist_get_real_val(b, &y);
            return std::memcmp(&x, &y, sizeof x) == 0;
        }
        case PLIST_DATE:
            return plist_compare_node_value(a, b) != 0;
        case PLIST_UID: {
            std::uint64_t x = 0;
            std::uint64_t y = 0;
            plist_get_uid_val(a, &x);
            plist_get_uid_val(b, &y);
            return x == y;
        }
        case PLIST_STRING: {
            std::uint64_t m = 0;
            std::uint64_t n = 0;
            const char* x = plist_get_string_ptr(a, &m);
            const char* y = plist_get_string_ptr(b, &n);
            return std::string_view(x, m) == std::string_view(y, n);
        }
        case PLIST_DATA: {
            std::uint64_t m = 0;
            std::uint64_t n = 0;
            const char* x = plist_get_data_ptr(a, &m);
            const char* y = plist_get_data_ptr(b, &n);
            return m == n && (m == 0 || std::memcmp(x, y, m) == 0);
        }
        case PLIST_ARRAY: {
            if (plist_array_get_size(a) != plist_array_get_size(b)) {
                return false;
            }
            for (std::uint32_t i = 0; i < plist_array_get_size(a); ++i) {
                if (!sameContent(plist_array_get_item(a, i), plist_array_get_item(b, i))) {
                    return false;
                }
            }
            return true;
        }
        case PLIST_DICT: {
            if (plist_dict_get_size(a) != plist_dict_get_size(b)) {
                return false;
            }
            std::map<std::string, std::vector<plist_t>> left;
            std::map<std::string, std::vector<plist_t>> right;
            entriesOf(a, left);
            entriesOf(b, right);
            if (left.size() != right.size()) {
                return false;
            }
            for (const auto& [key, values] : left) {
                auto other = right.find(key);
                if (other == right.end() || other->second.size() != values.size()) {
                    return false;
                }
                for (std::size_t i = 0; i < values.size(); ++i) {
                    if (!sameContent(values[i], other->second[i])) {
                        return false;
                    }
                }
            }
            return true;
        }
        default:
            return false;
    }
}

// Every key of a dictionary node with the values found under it, in order.
void entriesOf(plist_t dict, std::map<std::string, std::vector<plist_t>>& entries) {
    plist_dict_iter iter = nullptr;
    plist_dict_new_iter(dict, &iter);
    FUZZ_CHECK(iter != nullptr);
    for (;;) {
        plist_t value = nullptr;
        plist_dict_next_item(dict, iter, nullptr, &value);
        if (value == nullptr) {
            break;
        }
        entries[keyOf(value)].push_back(value);
    }
    std::free(iter);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string bytes(reinterpret_cast<const char*>(data), size);
    const std::filesystem::path file = quillfern::fuzz::scratchDir() / "org.example.fuzz.plist";
    const std::filesystem::path corrupt = file.native() + ".corrupt";
    std::filesystem::remove(corrupt);
    quillfern::fuzz::writeBytes(file, bytes);

    PlistPtr before = plist_impl::parsePropertyList(bytes);
    const bool wasDictionary = plist_impl::isPlistDictionary(before.get());
    std::map<std::string, std::vector<plist_t>> entries;
    if (wasDictionary) {
        entriesOf(before.get(), entries);
    }

    {
        FileUserDefaults reader(file);
        for (const auto& [key, values] : entries) {
            const bool truth = truthOf(values.front());
            bool agreed = true;
            for (plist_t value : values) {
                agreed = agreed && truthOf(value) == truth;
            }
            if (!storableKey(key)) {
                FUZZ_CHECK(!reader.boolForKey(key));
            } else if (agreed) {
                FUZZ_CHECK(reader.boolForKey(key) == truth);
            }
        }
    }

    FileUserDefaults writer(file);
    writer.setBool(true, kFlagKey);
    const bool written = writer.synchronize();
    FUZZ_CHECK(writer.boolForKey(kFlagKey));

    const std::string after = quillfern::fuzz::readBytes(file);
    if (!written) {
        FUZZ_CHECK(after == bytes);
        return 0;
    }
    PlistPtr stored = plist_impl::parsePropertyList(after);
    FUZZ_CHECK(plist_impl::isPlistDictionary(stored.get()));
    plist_t flag = plist_dict_get_item(stored.get(), kFlagKey);
    FUZZ_CHECK(flag != nullptr && plist_get_node_type(flag) == PLIST_BOOLEAN && truthOf(flag));
    if (wasDictionary) {
        std::map<std::string, std::vector<plist_t>> now;
        entriesOf(stored.get(), now);
        for (const auto& [key, values] : entries) {
            if (key == kFlagKey) {
                continue;
            }
            auto found = now.find(key);
            FUZZ_CHECK(found != now.end() && found->second.size() == values.size());
            for (std::size_t i = 0; i < values.size(); ++i) {
                FUZZ_CHECK(sameContent(values[i], found->second[i]));
            }
        }
    } else {
        FUZZ_CHECK(plist_dict_get_size(stored.get()) == 1);
        FUZZ_CHECK(std::filesystem::is_regular_file(corrupt));
        FUZZ_CHECK(quillfern::fuzz::readBytes(corrupt) == bytes);
    }
    FUZZ_CHECK(FileUserDefaults(file).boolForKey(kFlagKey));
    return 0;
}
