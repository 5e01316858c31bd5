// The user defaults file, read and then written, over any bytes found in it.
//
// Invariants:
// - every entry reads as the file holds it (a boolean as it is, an integer
//   non-zero as true, anything else false), and a key that cannot be stored
//   reads false;
// - setting the launch flag either writes a file that holds the flag and
//   every entry that was there before, each with its value unchanged
//   (integers with their sign, reals bit for bit, dates to the finest
//   fraction kept, the kind of every value; a file that was not a dictionary
//   is kept, byte for byte, in `<file>.corrupt`), or fails and leaves the
//   file exactly as it was, while this process still reads the flag as set;
// - a new reader sees what was written.
#include <plist/plist.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_check.h"
#include "platform/linux/file_user_defaults.h"
#include "platform/linux/property_list.h"
#include "platform/utf8.h"
#include "scratch_dir.h"

namespace {

namespace linux_impl = quillfern::platform::linux_impl;
using linux_impl::FileUserDefaults;
using linux_impl::PlistPtr;

constexpr const char* kFlagKey = "org.example.fuzzAppLaunched";

bool storableKey(const std::string& key) {
    for (char c : key) {
        if (static_cast<unsigned char>(c) < 0x20 && c != '\t' && c != '\n') {
            return false;
        }
    }
    return quillfern::platform::isValidUTF8(key);
}

bool truthOf(plist_t node) {
    if (plist_get_node_type(node) == PLIST_BOOLEAN) {
        std::uint8_t value = 0;
        plist_get_bool_val(node, &value);
        return value != 0;
    }
    if (plist_get_node_type(node) == PLIST_UINT) {
        std::uint64_t value = 0;
        plist_get_uint_val(node, &value);
        return value != 0;
    }
    return false;
}

// The key of a dictionary's value node; nothing when the key holds a NUL
// byte, which libplist's key getters refuse with an assertion (its XML writer
// shows the key's full length).
std::optional<std::string> keyOf(plist_t value) {
    plist_t keyNode = plist_dict_item_get_key(value);
    if (keyNode == nullptr) {
        return std::nullopt;
    }
    // Not of a copy: plist_copy cuts such a key short but keeps its length.
    char* xml = nullptr;
    std::uint32_t length = 0;
    plist_to_xml(keyNode, &xml, &length);
    const bool holdsNul = xml == nullptr || std::strlen(xml) != length;
    plist_to_xml_free(xml);
    if (holdsNul) {
        return std::nullopt;
    }
    char* key = nullptr;
    plist_get_key_val(keyNode, &key);
    std::optional<std::string> text;
    if (key != nullptr) {
        text = key;
    }
    std::free(key);
    return text;
}

bool entriesOf(plist_t dict, std::map<std::string, std::vector<plist_t>>& entries);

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
            if (!entriesOf(a, left) || !entriesOf(b, right) || left.size() != right.size()) {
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

// Every key of a dictionary node with the values found under it, in order;
// false when a key holds a NUL byte.
bool entriesOf(plist_t dict, std::map<std::string, std::vector<plist_t>>& entries) {
    plist_dict_iter iter = nullptr;
    plist_dict_new_iter(dict, &iter);
    FUZZ_CHECK(iter != nullptr);
    bool complete = true;
    for (;;) {
        plist_t value = nullptr;
        plist_dict_next_item(dict, iter, nullptr, &value);
        if (value == nullptr) {
            break;
        }
        if (auto key = keyOf(value)) {
            entries[*key].push_back(value);
        } else {
            complete = false;
        }
    }
    std::free(iter);
    return complete;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string bytes(reinterpret_cast<const char*>(data), size);
    const std::filesystem::path file = quillfern::fuzz::scratchDir() / "org.example.fuzz.plist";
    const std::filesystem::path corrupt = file.native() + ".corrupt";
    std::filesystem::remove(corrupt);
    quillfern::fuzz::writeBytes(file, bytes);

    PlistPtr before = linux_impl::parsePropertyList(bytes);
    const bool wasDictionary = linux_impl::isPlistDictionary(before.get());
    std::map<std::string, std::vector<plist_t>> entries;
    // A key with a NUL byte cannot be written as XML: such a file may refuse
    // every write, which must then leave it as it was.
    const bool representable = !wasDictionary || entriesOf(before.get(), entries);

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
    FUZZ_CHECK(representable);
    PlistPtr stored = linux_impl::parsePropertyList(after);
    FUZZ_CHECK(linux_impl::isPlistDictionary(stored.get()));
    plist_t flag = plist_dict_get_item(stored.get(), kFlagKey);
    FUZZ_CHECK(flag != nullptr && plist_get_node_type(flag) == PLIST_BOOLEAN && truthOf(flag));
    if (wasDictionary) {
        for (const auto& [key, values] : entries) {
            if (key == kFlagKey) {
                continue;
            }
            plist_t now = plist_dict_get_item(stored.get(), key.c_str());
            FUZZ_CHECK(now != nullptr);
            FUZZ_CHECK(sameContent(now, plist_dict_get_item(before.get(), key.c_str())));
        }
    } else {
        FUZZ_CHECK(plist_dict_get_size(stored.get()) == 1);
        FUZZ_CHECK(std::filesystem::is_regular_file(corrupt));
        FUZZ_CHECK(quillfern::fuzz::readBytes(corrupt) == bytes);
    }
    FUZZ_CHECK(FileUserDefaults(file).boolForKey(kFlagKey));
    return 0;
}
