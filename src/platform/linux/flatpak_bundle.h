// The main bundle of an app that runs in a Flatpak sandbox: its identifier
// from the sandbox's /.flatpak-info, its name and version from its AppStream
// metainfo.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/bundle.h"

namespace quillfern::platform::linux_impl {

// Every file the Flatpak bundle reads; the defaults are the sandbox's own.
struct FlatpakPaths {
    std::string flatpakInfo = "/.flatpak-info";
    // Holds <id>.metainfo.xml or, in older apps, <id>.appdata.xml.
    std::string metainfoFolder = "/app/share/metainfo";
};

// Largest /.flatpak-info and metainfo file read; larger ones count as
// unreadable.
inline constexpr std::size_t kMaxFlatpakInfoSize = std::size_t{64} * 1024;
inline constexpr std::size_t kMaxMetainfoSize = std::size_t{1024} * 1024;

// True for a Flatpak application identifier that is also a safe file name:
// at most 255 bytes, at least three dot-separated elements, each of ASCII
// letters, digits, '_' and '-', not starting with a digit.
bool isFlatpakAppId(std::string_view id);

// The `name` key of the [Application] group of a /.flatpak-info text (a key
// file); nothing when the text is not a key file, has no such key, or the
// value is not a valid identifier.
std::optional<std::string> flatpakAppId(std::string_view flatpakInfo) noexcept;

// What an AppStream metainfo file tells about its app.
struct AppStreamFacts {
    // The untranslated <name> of the component (the one without xml:lang),
    // without surrounding blanks; nothing when absent or empty.
    std::optional<std::string> name;
    // The version of the newest <release> under <releases>: the one with the
    // latest `timestamp` (seconds since 1970) or, without one, `date`
    // (YYYY-MM-DD, optionally followed by THH:MM:SS, compared as written);
    // releases without either count only when none has one, and then the
    // first in the file (AppStream lists the newest first) wins. Releases
    // without a version are passed over. Nothing when there is none.
    std::optional<std::string> version;
};

// Parses metainfo XML with libxml2: no network access, no external DTD, no
// entity substitution. Text that an entity reference would supply counts as
// missing, so that a file declaring entities cannot make the parser expand
// them. Bytes that are not well-formed XML, a root other than <component>
// (or the older <application>), or more than kMaxMetainfoSize bytes give no
// facts. Writes nothing to any log, also not through libxml2's global error
// handlers.
AppStreamFacts parseAppStream(std::string_view xml) noexcept;

// The bundle of the Flatpak app whose sandbox `paths` describe: identifier
// CFBundleIdentifier, and CFBundleName and CFBundleShortVersionString from the
// metainfo when it tells them (CFBundleVersion is never set). The metainfo is
// <id>.metainfo.xml, or <id>.appdata.xml when that does not exist. Null when
// there is no readable flatpak-info holding a valid application identifier.
std::shared_ptr<Bundle> makeFlatpakBundle(const FlatpakPaths& paths) noexcept;

}  // namespace quillfern::platform::linux_impl
