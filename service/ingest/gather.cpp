// The gathering rule of the writer.
#include "ingest/gather.h"

#include <algorithm>

namespace quillfern::service::ingest {

void Gather::committed(std::size_t answered, std::size_t queued, Duration took) {
    target_ = std::clamp<std::size_t>(answered + queued, 1, maxReports_);
    bound_ = std::clamp<Duration>(took, Duration::zero(), kMaxWait);
}

}  // namespace quillfern::service::ingest
