// The public listener's routes: the report endpoint and the health check.
#pragma once

#include "http/answer.h"
#include "http/off_thread.h"
#include "ingest/ingest.h"
#include "store/store.h"

namespace quillfern::service::report {

inline constexpr std::string_view kReportPath = "/api/api/download-check";

struct PublicRoutes {
    ingest::Ingest& ingest;
    Store& store;
    http::BlockingPool& pool;
    bool keepDeviceNames = false;
};

// The handler for the public listener; `routes` must outlive it.
http::Handler publicHandler(const PublicRoutes& routes);

}  // namespace quillfern::service::report
