// RLIMIT_NOFILE at start.
#include "descriptors.h"

#include <sys/resource.h>

#include <algorithm>

namespace quillfern::service {

std::uint64_t raiseDescriptorLimit() noexcept {
    rlimit limits{};
    if (::getrlimit(RLIMIT_NOFILE, &limits) != 0) {
        return 0;
    }
    if (limits.rlim_cur != limits.rlim_max) {
        rlimit raised = limits;
        raised.rlim_cur = limits.rlim_max;
        if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) {
            limits = raised;
        }
    }
    return limits.rlim_cur == RLIM_INFINITY ? UINT64_MAX : limits.rlim_cur;
}

DescriptorPlan planDescriptors(std::uint64_t limit, int maxConnections, int maxAdminConnections,
                               bool given) {
    DescriptorPlan plan;
    plan.maxConnections = maxConnections;
    const std::uint64_t kept =
        static_cast<std::uint64_t>(maxAdminConnections) + kReservedDescriptors;
    const std::uint64_t needed = static_cast<std::uint64_t>(maxConnections) + kept;
    if (needed <= limit) {
        return plan;
    }
    const std::string fix =
        "raise the limit (LimitNOFILE= in the unit, ulimit -n) or lower --max-connections";
    if (given || limit <= kept) {
        plan.refusal = "--max-connections " + std::to_string(maxConnections) +
                       ", --max-admin-connections " + std::to_string(maxAdminConnections) +
                       " and the " + std::to_string(kReservedDescriptors) +
                       " descriptors the service keeps besides do not fit the limit of " +
                       std::to_string(limit) + " open files: " + fix;
        return plan;
    }
    plan.maxConnections = static_cast<int>(limit - kept);
    plan.lowered = "the limit of " + std::to_string(limit) + " open files" + ": at most " +
                   std::to_string(plan.maxConnections) + " connections instead of " +
                   std::to_string(maxConnections) + " (" + fix + ")";
    return plan;
}

}  // namespace quillfern::service
