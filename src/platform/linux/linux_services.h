// The composition root on Linux: which implementation serves each platform
// service. Only the service locator (platform/services.cpp) and the services
// of another app (app_services.cpp) call these factories. What a service
// needs of the main bundle and the executable is passed in, so that no
// implementation calls back into the locator.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "platform/bundle.h"
#include "platform/device.h"
#include "platform/environment.h"
#include "platform/json.h"
#include "platform/url_session.h"
#include "platform/user_defaults.h"

namespace quillfern::platform::linux_impl {

// The defaults file of the app whose main bundle is `mainBundle`; its domain
// and path are fixed now, as the reference platform fixes them when the store
// is made.
std::shared_ptr<UserDefaults> makeStandardUserDefaults(const Bundle& mainBundle);
// The same for an app whose executable is named `executableName` (which
// names the domain when the bundle has no usable identifier).
std::shared_ptr<UserDefaults> makeStandardUserDefaults(const Bundle& mainBundle,
                                                       const std::string& executableName);
// The bundle found for the running executable (see findMainBundle).
std::shared_ptr<Bundle> makeMainBundle();
// The bundle of a folder a host names, read now; null when its Info.plist is
// missing, unreadable, not a property list or not a dictionary at its top.
// A relative folder is taken from the current folder.
std::shared_ptr<Bundle> makeNamedBundle(const std::filesystem::path& folder) noexcept;
// A device whose vendor identifier is scoped to the vendor of `mainBundle`.
std::unique_ptr<Device> makeDevice(std::shared_ptr<const Bundle> mainBundle);
// The same for an app whose executable is named `executableName` (the vendor
// when the bundle has no identifier; nothing: no vendor then).
std::unique_ptr<Device> makeDevice(std::shared_ptr<const Bundle> mainBundle,
                                   std::optional<std::string> executableName);
std::shared_ptr<URLSession> makeSharedSession();
std::shared_ptr<JSONSerialization> makeJSONSerialization();
std::shared_ptr<const Environment> makeProcessEnvironment();

}  // namespace quillfern::platform::linux_impl
