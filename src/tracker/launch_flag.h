// The launch flag: a boolean in the standard user defaults under the launch key.
#pragma once

#include <optional>
#include <string>

#include <quillfern/DownloadTracker.h>

namespace quillfern::tracker {

// The bundle identifier (unchanged, even when empty), or "BundleId" when there
// is none, followed by "AppLaunched".
std::string launchKeyForBundle();

bool isAppLaunched(DownloadTracker& tracker);

// The flag, or nothing when the store cannot tell (its file is too large to
// be read).
std::optional<bool> readAppLaunched(DownloadTracker& tracker);

// Stores true under the launch key, then synchronises; results are ignored.
void setAppLaunched(DownloadTracker& tracker);

}  // namespace quillfern::tracker
