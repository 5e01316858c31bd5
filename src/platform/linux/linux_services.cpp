#include "platform/linux/linux_services.h"

#include <optional>
#include <string>
#include <system_error>
#include <utility>

#include "platform/linux/curl_url_session.h"
#include "platform/linux/executable.h"
#include "platform/linux/file_user_defaults.h"
#include "platform/linux/flatpak_bundle.h"
#include "platform/linux/linux_device.h"
#include "platform/linux/main_bundle.h"
#include "platform/linux/nlohmann_json_serialization.h"
#include "platform/linux/plist_bundle.h"

namespace quillfern::platform::linux_impl {

std::shared_ptr<UserDefaults> makeStandardUserDefaults(const Bundle& mainBundle) {
    std::optional<std::filesystem::path> path;
    if (auto domain = defaultsDomain(mainBundle.bundleIdentifier(), executableName())) {
        path = standardDefaultsPathHere(*domain);
    }
    return std::make_shared<FileUserDefaults>(std::move(path));
}

std::shared_ptr<Bundle> makeMainBundle() {
    return findMainBundle(MainBundleSources{executablePath(), FlatpakPaths{}});
}

std::shared_ptr<Bundle> makeNamedBundle(const std::filesystem::path& folder) noexcept {
    try {
        std::error_code error;
        std::filesystem::path absolute = std::filesystem::absolute(folder, error);
        if (error || folder.empty()) {
            return nullptr;
        }
        auto bundle = std::make_shared<PlistBundle>(namedBundleInfoPlist(absolute));
        if (!bundle->infoDictionary()) {
            return nullptr;
        }
        return bundle;
    } catch (...) {
        return nullptr;
    }
}

std::unique_ptr<Device> makeDevice(std::shared_ptr<const Bundle> mainBundle) {
    return std::make_unique<LinuxDevice>(
        DevicePaths{}, [bundle = std::move(mainBundle)] { return mainBundleVendor(bundle.get()); });
}

std::shared_ptr<URLSession> makeSharedSession() {
    return std::make_shared<CurlURLSession>(CurlURLSession::Options::fromEnvironment());
}

std::shared_ptr<JSONSerialization> makeJSONSerialization() {
    return std::make_shared<NlohmannJSONSerialization>();
}

}  // namespace quillfern::platform::linux_impl
