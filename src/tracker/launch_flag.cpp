/*
 * Keeps one boolean in the standard user defaults. The two readers and the writer all get the key
 * from the tracker through TrackerAccess, so they meet on the same entry.
 */
#include "tracker/launch_flag.h"

#include "platform/services.h"
#include "tracker/tracker_access.h"

namespace quillfern::tracker {

std::string launchKeyForBundle() {
    std::optional<std::string> identifier = platform::mainBundle()->bundleIdentifier();
    // An empty identifier still counts as one and gives "AppLaunched"; only a missing one gives
    // "BundleIdAppLaunched".
    return (identifier ? *identifier : std::string("BundleId")) + "AppLaunched";
}

bool isAppLaunched(DownloadTracker& tracker) {
    auto defaults = platform::standardUserDefaults();
    return defaults->boolForKey(detail::TrackerAccess::getAppLaunchKey(tracker));
}

std::optional<bool> readAppLaunched(DownloadTracker& tracker) {
    auto defaults = platform::standardUserDefaults();
    return defaults->boolForKeyIfKnown(detail::TrackerAccess::getAppLaunchKey(tracker));
}

void setAppLaunched(DownloadTracker& tracker) {
    platform::standardUserDefaults()->setBool(true,
                                              detail::TrackerAccess::getAppLaunchKey(tracker));
    (void)platform::standardUserDefaults()->synchronize();
}

}  // namespace quillfern::tracker
