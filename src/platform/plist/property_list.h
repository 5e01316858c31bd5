// Property lists through libplist: parsing, conversion to platform values, and
// small file helpers shared by the main bundle and the user defaults.
#pragma once

#include <sys/stat.h>

#include <any>
#include <cstddef>
#include <filesystem>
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

// The result of reading a file that must be a regular file of bounded size.
struct FileRead {
    enum class Status {
        ok,          // `bytes` and `info` hold the file
        absent,      // nothing at the path (or a dangling link)
        unreadable,  // present but not a readable regular file
        tooLarge,    // a regular file larger than the limit (`info` holds it)
    };
    Status status = Status::unreadable;
    std::string bytes;
    struct stat info {};
};

// Largest property list file read (libplist takes 32-bit lengths).
inline constexpr std::size_t kMaxPropertyListFileSize = std::size_t{16} * 1024 * 1024;

// Reads `path`, following links, without blocking on special files.
FileRead readRegularFile(const std::filesystem::path& path,
                         std::size_t maxSize = kMaxPropertyListFileSize) noexcept;

}  // namespace quillfern::platform::plist_impl
