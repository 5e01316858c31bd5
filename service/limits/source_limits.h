// What the report route needs of the limits per source, in one place.
#pragma once

#include <vector>

#include "limits/address_range.h"
#include "limits/client_address.h"
#include "limits/refusals.h"
#include "limits/source_limiter.h"

namespace quillfern::service::limits {

struct SourceLimits {
    SourceLimiter& limiter;
    RefusalCounter& refusals;
    // --trust-proxy: peers whose X-Forwarded-For names the client.
    std::vector<AddressRange> trustedProxies;
    ProxyHint proxyHint;
};

}  // namespace quillfern::service::limits
