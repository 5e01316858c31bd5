// The process-wide platform services, the counterparts of Foundation's and
// UIKit's shared objects (NSUserDefaults, NSBundle, UIDevice, NSURLSession,
// NSJSONSerialization).
// Production uses the Linux implementations, made on first use and never
// destroyed (so that threads still running at exit never see them go).
// Tests replace any of them through ScopedServicesOverride.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "platform/bundle.h"
#include "platform/device.h"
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

// Replacement services; an empty member leaves that service as it is.
struct Services {
    std::function<std::shared_ptr<UserDefaults>()> standardUserDefaults;
    std::function<std::shared_ptr<Bundle>()> mainBundle;
    std::function<std::unique_ptr<Device>()> newDevice;
    std::function<std::shared_ptr<URLSession>()> sharedSession;
    std::function<std::shared_ptr<JSONSerialization>()> jsonSerialization;
};

// Installs `services` for its lifetime, over whatever was installed before,
// and restores the previous set when destroyed. Not for use while other
// threads call into the library.
class ScopedServicesOverride {
  public:
    explicit ScopedServicesOverride(Services services);
    ~ScopedServicesOverride();
    ScopedServicesOverride(const ScopedServicesOverride&) = delete;
    ScopedServicesOverride& operator=(const ScopedServicesOverride&) = delete;

  private:
    std::shared_ptr<const Services> previous_;
};

}  // namespace quillfern::platform
