// Library-internal access to DownloadTracker's private operations.
#pragma once

#include <memory>
#include <string>

#include <quillfern/DownloadTracker.h>

namespace quillfern::detail {

struct TrackerAccess {
    static std::string getAppLaunchKey(DownloadTracker& tracker) {
        return tracker.getAppLaunchKey();
    }
    static void updateDownloadOnServer(DownloadTracker& tracker, CompletionHandler handler) {
        tracker.updateDownloadOnServer(std::move(handler));
    }

    // A strong reference to `tracker`: a share of the (never released) owner
    // of the shared instance, the only instance there is. Anything else gets
    // a reference that owns nothing.
    static std::shared_ptr<DownloadTracker> retain(DownloadTracker& tracker);

    // The owner of the shared instance (its use count shows live references).
    static const std::shared_ptr<DownloadTracker>& sharedOwner();
};

}  // namespace quillfern::detail
