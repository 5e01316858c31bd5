#include "tracker/do_not_track.h"

#include <optional>
#include <string>

namespace quillfern::tracker {

bool doNotTrackRequested(const platform::Environment& environment) {
    const std::optional<std::string> value = environment.variable(kDoNotTrackVariable);
    return value && !value->empty() && *value != "0";
}

}  // namespace quillfern::tracker
