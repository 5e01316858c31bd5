// The service locator's replacement slot. Services put in it take the place
// of those the composition root makes, member by member: the locator asks the
// slot first. The library itself never fills it; a developer tool that acts
// for another app does (platform/linux/app_services.h), and so do the tests'
// and benchmarks' doubles.
#pragma once

#include <functional>
#include <memory>

#include "platform/bundle.h"
#include "platform/device.h"
#include "platform/environment.h"
#include "platform/json.h"
#include "platform/url_session.h"
#include "platform/user_defaults.h"

namespace quillfern::platform {

// Replacement services; an empty member leaves that service to the
// composition root.
struct Services {
    std::function<std::shared_ptr<UserDefaults>()> standardUserDefaults;
    std::function<std::shared_ptr<Bundle>()> mainBundle;
    std::function<std::unique_ptr<Device>()> newDevice;
    std::function<std::shared_ptr<URLSession>()> sharedSession;
    std::function<std::shared_ptr<JSONSerialization>()> jsonSerialization;
    std::function<std::shared_ptr<const Environment>()> processEnvironment;
};

// What the slot holds now (null when empty).
std::shared_ptr<const Services> installedServices();

// Puts `services` (null empties the slot) in the slot and returns what it
// held. A thread that asks for a service meanwhile gets the old set or the
// new one, whole.
std::shared_ptr<const Services> exchangeServices(std::shared_ptr<const Services> services);

}  // namespace quillfern::platform
