// The public listener's routes: the report endpoint and the health check.
#pragma once

#include "health.h"
#include "http/answer.h"
#include "http/listener_health.h"
#include "http/off_thread.h"
#include "ingest/ingest.h"
#include "limits/source_limits.h"
#include "metrics/metrics.h"
#include "store/store.h"

namespace quillfern::service::report {

inline constexpr std::string_view kReportPath = "/api/api/download-check";

struct PublicRoutes {
    ingest::Ingest& ingest;
    Store& store;
    http::BlockingPool& pool;  // for the store's look-ups
    HealthCheck& health;
    bool keepDeviceNames = false;
    // Counts the reports' answers and refusals, when given.
    metrics::Metrics* metrics = nullptr;
    // The limits per source; none: every report is taken.
    limits::SourceLimits* limits = nullptr;
};

// The handler for the public listener; `routes` must outlive it.
http::Handler publicHandler(const PublicRoutes& routes);

}  // namespace quillfern::service::report
