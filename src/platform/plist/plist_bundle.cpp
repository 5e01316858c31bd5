/*
 * Works out where an app's Info.plist lies from the path of its executable and turns that file
 * into an identifier and a dictionary on demand. The path functions only rearrange path text and
 * never look at the disk. Both getters go through the same once_flag, so whichever runs first does
 * the loading, a concurrent caller waits for it, and afterwards the two cached fields are only
 * read.
 */
#include "platform/plist/plist_bundle.h"

#include "platform/plist/property_list.h"
#include "platform/posix/files.h"

namespace quillfern::platform::plist_impl {

std::filesystem::path PlistBundle::infoPlistPathForExecutable(
    const std::filesystem::path& executable) {
    if (executable.empty()) {
        return {};
    }
    // A bare name such as "App" has an empty parent, so it gives an empty path, not an Info.plist
    // in the working directory.
    return infoPlistPathForDirectory(executable.parent_path());
}

std::filesystem::path PlistBundle::infoPlistPathForDirectory(
    const std::filesystem::path& directory) {
    if (directory.empty()) {
        return {};
    }
    std::filesystem::path dir = directory;
    if (!dir.has_filename()) {
        dir = dir.parent_path();  // "App.app/Contents/MacOS/" names the same folder
    }
    if (dir.filename() == "MacOS") {
        return dir.parent_path() / "Info.plist";
    }
    return dir / "Info.plist";
}

std::shared_ptr<PlistBundle> PlistBundle::forExecutable(const std::filesystem::path& executable) {
    return std::make_shared<PlistBundle>(infoPlistPathForExecutable(executable));
}

PlistBundle::PlistBundle(std::filesystem::path infoPlistPath)
    : infoPlistPath_(std::move(infoPlistPath)) {}

// Nothing may escape from here: call_once leaves its flag unset when the callable throws, so
// swallowing the exception is what makes a failed load final.
void PlistBundle::load() const noexcept {
    try {
        if (infoPlistPath_.empty()) {
            return;
        }
        posix_impl::FileRead file =
            posix_impl::readRegularFile(infoPlistPath_, kMaxPropertyListFileSize);
        if (file.status != posix_impl::FileRead::Status::ok) {
            return;
        }
        PlistPtr root = parsePropertyList(file.bytes);
        auto dictionary = toDictionary(root.get());
        if (!dictionary) {
            return;
        }
        // The identifier is optional: without a text value under this key the dictionary is still
        // kept.
        if (const std::string* identifier = textValue(*dictionary, "CFBundleIdentifier")) {
            identifier_ = *identifier;
        }
        info_ = std::move(dictionary);
    } catch (...) {
        info_.reset();
        identifier_.reset();
    }
}

std::optional<std::string> PlistBundle::bundleIdentifier() const {
    std::call_once(loaded_, [this] { load(); });
    return identifier_;
}

std::shared_ptr<const Dictionary> PlistBundle::infoDictionary() const {
    std::call_once(loaded_, [this] { load(); });
    return info_;
}

}  // namespace quillfern::platform::plist_impl
