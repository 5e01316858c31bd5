// The opt-out of the person who runs the app: the console convention
// DO_NOT_TRACK, set to anything but the empty text or "0", turns tracking off.
#pragma once

#include "platform/environment.h"

namespace quillfern::tracker {

inline constexpr const char* kDoNotTrackVariable = "DO_NOT_TRACK";

// Whether `environment` turns tracking off now.
bool doNotTrackRequested(const platform::Environment& environment);

}  // namespace quillfern::tracker
