// The real platform services of an app other than the running one, for the
// developer tools that act for an app (quillfern-inspect): the bundle, the
// defaults file and the device vendor are that app's, made by the same
// composition root as a host's. Hosts never get here: their services are
// always their own process's (platform/services.h).
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "platform/bundle.h"

namespace quillfern::platform::linux_impl {

// The app served.
struct AppIdentity {
    // Its main bundle; never null.
    std::shared_ptr<Bundle> bundle;
    // Its executable's file name, which names its defaults domain and its
    // vendor when the bundle has no usable identifier; nothing when unknown.
    std::optional<std::string> executableName;
};

// From now on, for the rest of the process, the platform services are those
// of `app`: its bundle is the main bundle, the standard user defaults are its
// defaults file where this process's environment puts it (fixed now), and
// each new device gives identifiers for its vendor. The URL session and the
// JSON layer stay the process's own. Called once, from one thread, before the
// library is used.
void serveApp(const AppIdentity& app);

}  // namespace quillfern::platform::linux_impl
