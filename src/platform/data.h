// Byte buffers and property-list style values shared by the platform layers.
#pragma once

#include <any>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace quillfern::platform {

// An immutable byte buffer (Foundation's NSData).
using Data = std::vector<std::uint8_t>;
// Shared ownership of a byte buffer; null means "absent", which differs from
// a present buffer of length zero.
using DataPtr = std::shared_ptr<const Data>;

// A dictionary of values of any kind, keyed by text (NSDictionary). Values keep
// their kind: std::string, std::int64_t (std::uint64_t above its range), double,
// bool, std::chrono::system_clock::time_point (a date), Data,
// std::vector<std::any> (an array) or Dictionary (a nested dictionary).
using Dictionary = std::map<std::string, std::any>;

// The text under `key` when the entry exists and is a text; null otherwise.
inline const std::string* textValue(const Dictionary& dictionary, const std::string& key) {
    auto it = dictionary.find(key);
    if (it == dictionary.end()) {
        return nullptr;
    }
    return std::any_cast<std::string>(&it->second);
}

}  // namespace quillfern::platform
