// The process-wide platform services, the counterparts of Foundation's and
// UIKit's shared objects (NSUserDefaults, NSBundle, UIDevice, NSURLSession,
// NSJSONSerialization, NSProcessInfo's environment).
// Production uses the Linux implementations, made on first use and never
// destroyed (so that threads still running at exit never see them go).
// What stands in for them lies in the replacement slot (service_slot.h).
#pragma once

#include <memory>
#include <string>

#include "platform/bundle.h"
#include "platform/device.h"
#include "platform/environment.h"
#include "platform/json.h"
#include "platform/url_session.h"
#include "platform/user_defaults.h"

namespace quillfern::platform {

std::shared_ptr<UserDefaults> standardUserDefaults();
std::shared_ptr<Bundle> mainBundle();

// What nameMainBundle did.
enum class MainBundleNaming { named, noInfoPlist, alreadyRead };

// Makes the bundle of the folder `path` (holding an Info.plist, or App.app
// with Contents/Info.plist) the main bundle, unless the main bundle has been
// read (or named) before in this process. Changes nothing when it fails.
MainBundleNaming nameMainBundle(const std::string& path);
// A new device object on every call.
std::unique_ptr<Device> newDevice();
std::shared_ptr<URLSession> sharedSession();
std::shared_ptr<JSONSerialization> jsonSerialization();
std::shared_ptr<const Environment> processEnvironment();

}  // namespace quillfern::platform
