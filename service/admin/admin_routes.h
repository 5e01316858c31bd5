// The admin listener's routes: stats, the CSV export, the metrics, the
// health check and the dashboard, all behind the admin token when there is
// one, each needing the scope requiredScope() gives.
#pragma once

#include <string>

#include "admin/auth.h"
#include "health.h"
#include "http/answer.h"
#include "http/listener_health.h"
#include "http/off_thread.h"
#include "metrics/metrics.h"
#include "store/store.h"

namespace quillfern::service::admin {

struct AdminRoutes {
    Store& store;
    http::BlockingPool& pool;
    HealthCheck& health;
    AdminAuth& auth;
    // The report URL of the public listener, for the stats' "endpoint".
    std::string endpoint;
    // GET /metrics shows it; stats and exports are timed in it. Without it
    // /metrics is 404.
    metrics::Metrics* metrics = nullptr;
};

// The handler for the admin listener; `routes` must outlive it.
http::Handler adminHandler(const AdminRoutes& routes);

// Headers on every admin answer: the browser runs nothing but the
// dashboard's own files and takes no type it is not told.
http::HeaderList adminHeaders();

}  // namespace quillfern::service::admin
