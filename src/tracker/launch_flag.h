// The launch flag: a boolean in the standard user defaults under the launch key.
#pragma once

#include <string>

#include <quillfern/DownloadTracker.h>

namespace quillfern::tracker {

// The bundle identifier (unchanged, even when empty), or "BundleId" when there
// is none, followed by "AppLaunched".
std::string launchKeyForBundle();

bool isAppLaunched(DownloadTracker& tracker);

// Stores true under the launch key, then synchronises; results are ignored.
void setAppLaunched(DownloadTracker& tracker);

}  // namespace quillfern::tracker
