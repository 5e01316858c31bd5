#include <quillfern/DownloadTracker.h>

#include <mutex>
#include <optional>
#include <string>

#include "platform/services.h"
#include "tracker/completion.h"
#include "tracker/do_not_track.h"
#include "tracker/launch_flag.h"
#include "tracker/tracker_access.h"

extern "C" {
const double QuillfernVersionNumber = 1.0;
const unsigned char QuillfernVersionString[] = "@(#)PROGRAM:Quillfern  PROJECT:Quillfern-1\n";
}

namespace quillfern {
namespace {

// Owner of the shared instance; set once under the guard and never released,
// not even by static destructors at exit.
std::shared_ptr<DownloadTracker>* sharedInstance = nullptr;
std::once_flag sharedInstanceOnce;

}  // namespace

DownloadTracker::DownloadTracker() noexcept = default;

DownloadTracker::~DownloadTracker() = default;

DownloadTracker& DownloadTracker::sharedManager() {
    std::call_once(sharedInstanceOnce, [] {
        sharedInstance = new std::shared_ptr<DownloadTracker>(
            new DownloadTracker(), [](DownloadTracker* tracker) { delete tracker; });
    });
    return **sharedInstance;
}

DownloadTracker::BundlePathResult DownloadTracker::setMainBundlePath(
    const std::string& path) noexcept {
    try {
        switch (platform::nameMainBundle(path)) {
            case platform::MainBundleNaming::named:
                return BundlePathResult::named;
            case platform::MainBundleNaming::alreadyRead:
                return BundlePathResult::alreadyRead;
            case platform::MainBundleNaming::noInfoPlist:
                break;
        }
    } catch (...) {
        // Out of memory or no lock: nothing was named.
    }
    return BundlePathResult::noInfoPlist;
}

std::string DownloadTracker::getAppLaunchKey() {
    return tracker::launchKeyForBundle();
}

void DownloadTracker::logDownload(CompletionHandler completionHandler) {
    try {
        if (tracker::doNotTrackRequested(*platform::processEnvironment())) {
            // The person running the app opted out: nothing is read, sent or
            // stored, so that the app reports once tracking is allowed again.
            tracker::complete(completionHandler, std::any(), tracker::makeTrackingTurnedOffError());
            return;
        }
        const std::optional<bool> launched = tracker::readAppLaunched(*this);
        if (!launched) {
            // The flag cannot be read, so it could never be seen set either:
            // nothing is sent, lest the app report on every launch.
            tracker::complete(completionHandler, std::string(tracker::kFailureMessage),
                              tracker::makeDefaultsTooLargeError());
            return;
        }
        if (!*launched) {
            updateDownloadOnServer(std::move(completionHandler));
            return;
        }
        tracker::complete(completionHandler, std::any(), tracker::makeAlreadyTrackedError());
    } catch (...) {
        // Nothing may leave the library; a failure before any request was
        // started ends the call without a completion.
    }
}

namespace detail {

std::shared_ptr<DownloadTracker> TrackerAccess::retain(DownloadTracker& tracker) {
    if (sharedInstance != nullptr && sharedInstance->get() == &tracker) {
        return *sharedInstance;
    }
    // Not owned here: an aliasing pointer with no owner.
    return {std::shared_ptr<DownloadTracker>(), &tracker};
}

const std::shared_ptr<DownloadTracker>& TrackerAccess::sharedOwner() {
    (void)DownloadTracker::sharedManager();
    return *sharedInstance;
}

}  // namespace detail
}  // namespace quillfern
