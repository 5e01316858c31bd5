// A bundle described by an Info.plist file next to an executable.
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/bundle.h"

namespace quillfern::platform::plist_impl {

// Reads its Info.plist (XML or binary) once, on first use, and keeps what it
// found for its lifetime. A missing, unreadable or malformed file, or one
// whose top level is not a dictionary, gives no identifier and no dictionary.
class PlistBundle final : public Bundle {
  public:
    // The Info.plist of the app whose executable is `executable`.
    static std::filesystem::path infoPlistPathForExecutable(
        const std::filesystem::path& executable);
    // The Info.plist of the app whose executable lies in `directory`:
    // `<directory>/Info.plist`, or `<directory>/../Info.plist` when the
    // directory is named MacOS (App.app/Contents/MacOS/App).
    static std::filesystem::path infoPlistPathForDirectory(const std::filesystem::path& directory);

    static std::shared_ptr<PlistBundle> forExecutable(const std::filesystem::path& executable);

    // A bundle whose Info.plist is `infoPlistPath`; an empty path means none.
    explicit PlistBundle(std::filesystem::path infoPlistPath);

    const std::filesystem::path& infoPlistPath() const noexcept { return infoPlistPath_; }

    std::optional<std::string> bundleIdentifier() const override;
    std::shared_ptr<const Dictionary> infoDictionary() const override;

  private:
    void load() const noexcept;

    std::filesystem::path infoPlistPath_;
    mutable std::once_flag loaded_;
    mutable std::shared_ptr<const Dictionary> info_;
    mutable std::optional<std::string> identifier_;
};

}  // namespace quillfern::platform::plist_impl
