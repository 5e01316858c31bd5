/*
 * Locates the Info.plist of a named folder, and picks the main bundle by trying the executable's
 * surroundings before the Flatpak sandbox.
 */
#include "platform/linux/main_bundle.h"

#include <system_error>

#include "platform/plist/plist_bundle.h"

namespace quillfern::platform::linux_impl {

using plist_impl::PlistBundle;

std::filesystem::path namedBundleInfoPlist(const std::filesystem::path& folder) {
    if (folder.empty()) {
        return {};
    }
    std::filesystem::path direct = folder / "Info.plist";
    std::error_code error;
    // symlink_status does not follow links, so a dangling link still counts as present. A lookup
    // that fails for another reason, such as denied access, also keeps the direct path; only a
    // definite absence leads to Contents.
    if (std::filesystem::symlink_status(direct, error).type() !=
        std::filesystem::file_type::not_found) {
        return direct;
    }
    return folder / "Contents" / "Info.plist";
}

std::shared_ptr<Bundle> findMainBundle(const MainBundleSources& sources) {
    std::shared_ptr<PlistBundle> beside = PlistBundle::forExecutable(sources.executable);
    if (beside->infoDictionary()) {
        return beside;
    }
    if (std::shared_ptr<Bundle> flatpak = makeFlatpakBundle(sources.flatpak)) {
        return flatpak;
    }
    return beside;
}

}  // namespace quillfern::platform::linux_impl
