// Factories of the production Linux services.
#pragma once

#include <memory>

#include "platform/services.h"

namespace quillfern::platform::linux_impl {

std::shared_ptr<UserDefaults> makeStandardUserDefaults();
std::shared_ptr<Bundle> makeMainBundle();
std::unique_ptr<Device> makeDevice();
std::shared_ptr<URLSession> makeSharedSession();
std::shared_ptr<JSONSerialization> makeJSONSerialization();

}  // namespace quillfern::platform::linux_impl
