// File descriptors: the soft limit raised to the hard one at start, and the
// connection budget checked against it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace quillfern::service {

// Connections aside, the descriptors the service keeps open: standard
// streams, listeners, each I/O context's epoll, event and timer descriptors,
// the database's files or connections, files being read.
inline constexpr std::uint64_t kReservedDescriptors = 64;

// Raises the soft RLIMIT_NOFILE to the hard limit; returns the soft limit in
// force afterwards (whatever it is when raising fails).
std::uint64_t raiseDescriptorLimit() noexcept;

struct DescriptorPlan {
    int maxConnections = 0;  // the public budget to use
    // Set when the service must not start: the one line to say why.
    std::optional<std::string> refusal;
    // Set when the budget was lowered to fit: the line to log.
    std::optional<std::string> lowered;
};

// Fits the public budget `maxConnections` (given on the command line or in
// the environment when `given`), the admin budget and the reserve into
// `limit` descriptors: a public budget that was given and does not fit
// refuses the start; a default that does not fit is lowered.
DescriptorPlan planDescriptors(std::uint64_t limit, int maxConnections, int maxAdminConnections,
                               bool given);

}  // namespace quillfern::service
