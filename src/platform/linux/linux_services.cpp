#include "platform/linux/linux_services.h"

#include <optional>
#include <string>
#include <system_error>
#include <utility>

#include "platform/curl/curl_url_session.h"
#include "platform/linux/executable.h"
#include "platform/linux/flatpak_bundle.h"
#include "platform/linux/linux_device.h"
#include "platform/linux/main_bundle.h"
#include "platform/nlohmann/json_serialization.h"
#include "platform/plist/file_user_defaults.h"
#include "platform/plist/plist_bundle.h"
#include "platform/posix/process_environment.h"

namespace quillfern::platform::linux_impl {

using curl_impl::CurlURLSession;
using nlohmann_impl::NlohmannJSONSerialization;
using plist_impl::defaultsDomain;
using plist_impl::FileUserDefaults;
using plist_impl::PlistBundle;
using plist_impl::standardDefaultsPathHere;

std::shared_ptr<UserDefaults> makeStandardUserDefaults(const Bundle& mainBundle) {
    return makeStandardUserDefaults(mainBundle, executableName());
}

std::shared_ptr<UserDefaults> makeStandardUserDefaults(const Bundle& mainBundle,
                                                       const std::string& executableName) {
    std::optional<std::filesystem::path> path;
    // Without a usable domain the path stays empty; the store is still made, but it reads false,
    // drops writes and reports failure from synchronize.
    if (auto domain = defaultsDomain(mainBundle.bundleIdentifier(), executableName)) {
        path = standardDefaultsPathHere(*domain);
    }
    return std::make_shared<FileUserDefaults>(std::move(path));
}

std::shared_ptr<Bundle> makeMainBundle() {
    return findMainBundle(MainBundleSources{executablePath(), FlatpakPaths{}});
}

std::shared_ptr<Bundle> makeNamedBundle(const std::filesystem::path& folder) noexcept {
    // The function is noexcept, so an exception leaving it, such as a failed allocation, would end
    // the process; it becomes null instead.
    try {
        std::error_code error;
        std::filesystem::path absolute = std::filesystem::absolute(folder, error);
        // An empty folder is refused here whatever absolute() made of it, so it cannot stand for
        // the current folder.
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
    // The callback owns a share of the bundle, so the bundle lives at least as long as the
    // callback that reads it.
    return std::make_unique<LinuxDevice>(
        DevicePaths{}, [bundle = std::move(mainBundle)] { return mainBundleVendor(bundle.get()); });
}

std::unique_ptr<Device> makeDevice(std::shared_ptr<const Bundle> mainBundle,
                                   std::optional<std::string> executableName) {
    return std::make_unique<LinuxDevice>(DevicePaths{}, [bundle = std::move(mainBundle),
                                                         executable = std::move(executableName)] {
        return vendorOf(bundle != nullptr ? bundle->bundleIdentifier() : std::nullopt, executable);
    });
}

std::shared_ptr<URLSession> makeSharedSession() {
    return std::make_shared<CurlURLSession>(CurlURLSession::Options::fromEnvironment());
}

std::shared_ptr<JSONSerialization> makeJSONSerialization() {
    return std::make_shared<NlohmannJSONSerialization>();
}

std::shared_ptr<const Environment> makeProcessEnvironment() {
    return std::make_shared<posix_impl::ProcessEnvironment>();
}

}  // namespace quillfern::platform::linux_impl
