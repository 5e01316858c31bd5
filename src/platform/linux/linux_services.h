// Factories of the production Linux services.
#pragma once

#include <filesystem>
#include <memory>

#include "platform/services.h"

namespace quillfern::platform::linux_impl {

std::shared_ptr<UserDefaults> makeStandardUserDefaults();
std::shared_ptr<Bundle> makeMainBundle();
// The bundle of a folder the host names; null when it holds no readable Info.plist.
std::shared_ptr<Bundle> makeNamedBundle(const std::filesystem::path& folder) noexcept;
std::unique_ptr<Device> makeDevice();
std::shared_ptr<URLSession> makeSharedSession();
std::shared_ptr<JSONSerialization> makeJSONSerialization();

}  // namespace quillfern::platform::linux_impl
