// Delivery of outcomes to the host's completion handler.
#pragma once

#include <any>
#include <string>

#include <quillfern/DownloadTracker.h>

namespace quillfern::tracker {

// The outcome texts hosts receive (and may compare). They stay byte for byte
// as they are, the spelling "coule" included: do not correct them.
inline constexpr const char* kSuccessMessage = "Quillfern: SUCCESS- App Download Tracked";
inline constexpr const char* kFailureMessage =
    "Quillfern: Error- App download coule not be tracked";
inline constexpr const char* kAlreadyTrackedDescription = "Download already tracked for this app";
inline constexpr std::int64_t kAlreadyTrackedCode = 477;

// A new already-tracked error: domain "", code 477, one user-info entry.
ErrorPtr makeAlreadyTrackedError();

inline constexpr const char* kTrackingTurnedOffDomain = "QuillfernErrorDomain";
inline constexpr std::int64_t kTrackingTurnedOffCode = 1;
inline constexpr const char* kTrackingTurnedOffDescription =
    "Download tracking is turned off (DO_NOT_TRACK is set)";

// A new error of a call made while DO_NOT_TRACK turns tracking off: domain
// "QuillfernErrorDomain", code 1, one user-info entry.
ErrorPtr makeTrackingTurnedOffError();

inline constexpr const char* kDefaultsTooLargeDescription =
    "The file couldn\u2019t be opened because it is too large.";

// The error of a launch flag that cannot be read because the defaults file
// is too large: NSCocoaErrorDomain, NSFileReadTooLargeError (263).
ErrorPtr makeDefaultsTooLargeError();

// Calls `handler` with (result, error) unless it is empty. An exception thrown
// by the handler is caught here: nothing leaves the library, and a faulty
// handler cannot take down the thread it runs on.
void complete(const CompletionHandler& handler, std::any result, ErrorPtr error) noexcept;

}  // namespace quillfern::tracker
