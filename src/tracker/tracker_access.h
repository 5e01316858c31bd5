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

    // A strong reference to `tracker`: for the shared instance, a share of its
    // (never released) owner; another instance is owned by whoever made it and
    // must outlive its attempts.
    static std::shared_ptr<DownloadTracker> retain(DownloadTracker& tracker);

    // The owner of the shared instance (its use count shows live references).
    static const std::shared_ptr<DownloadTracker>& sharedOwner();

    // A new instance, for the Objective-C face's -init and for tests.
    static std::shared_ptr<DownloadTracker> makeInstance();
};

}  // namespace quillfern::detail
