#include "tracker/completion.h"

#include <utility>

#include "platform/error.h"

namespace quillfern::tracker {

ErrorPtr makeAlreadyTrackedError() {
    Error::UserInfo info;
    info.emplace(std::string(NSLocalizedDescriptionKey), std::string(kAlreadyTrackedDescription));
    return std::make_shared<const Error>(std::string(), kAlreadyTrackedCode, std::move(info));
}

ErrorPtr makeTrackingTurnedOffError() {
    Error::UserInfo info;
    info.emplace(std::string(NSLocalizedDescriptionKey),
                 std::string(kTrackingTurnedOffDescription));
    return std::make_shared<const Error>(std::string(kTrackingTurnedOffDomain),
                                         kTrackingTurnedOffCode, std::move(info));
}

ErrorPtr makeDefaultsTooLargeError() {
    Error::UserInfo info;
    info.emplace(std::string(NSLocalizedDescriptionKey), std::string(kDefaultsTooLargeDescription));
    return std::make_shared<const Error>(std::string(platform::NSCocoaErrorDomain),
                                         platform::NSFileReadTooLargeError, std::move(info));
}

void complete(const CompletionHandler& handler, std::any result, ErrorPtr error) noexcept {
    if (!handler) {
        return;
    }
    try {
        handler(std::move(result), std::move(error));
    } catch (...) {
        // The host's exception has nowhere to go: the library has no caller to
        // give it to on the session thread, and on the calling thread nothing
        // may leave logDownload. It is dropped.
    }
}

}  // namespace quillfern::tracker
