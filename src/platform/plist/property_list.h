// Property lists through libplist: parsing and conversion to platform values.
#pragma once

#include <any>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/data.h"

namespace quillfern::platform::plist_impl {

// Owns a libplist node tree.
struct PlistDeleter {
    void operator()(void* node) const noexcept;
};
using PlistPtr = std::unique_ptr<void, PlistDeleter>;

// Parses an XML or binary property list; null when the bytes are not one.
PlistPtr parsePropertyList(std::string_view bytes) noexcept;

// True when `node` is a dictionary.
bool isPlistDictionary(const void* node) noexcept;

// The key of the dictionary entry whose value is `valueNode`; nothing when it
// has none or the key holds a NUL byte, as a binary property list's key can.
// libplist's own key getters stop the process with an assertion on such a
// key, so dictionary keys are read through this alone.
std::optional<std::string> dictionaryKeyOf(const void* valueNode);

// Converts a libplist dictionary to a platform dictionary. Texts become
// std::string, integers std::int64_t (unsigned ones above INT64_MAX stay
// std::uint64_t), reals double, booleans bool, data Data, dates
// std::chrono::system_clock::time_point, arrays std::vector<std::any> and
// dictionaries Dictionary. Entries whose key or text is not valid UTF-8, and
// values of other kinds, are left out.
std::shared_ptr<const Dictionary> toDictionary(const void* dictionaryNode);

// Converts one libplist value; nothing when it has no platform form.
std::optional<std::any> toValue(const void* node, int depth = 0);

// Largest property list file read (libplist takes 32-bit lengths).
inline constexpr std::size_t kMaxPropertyListFileSize = std::size_t{16} * 1024 * 1024;

}  // namespace quillfern::platform::plist_impl
