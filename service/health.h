// GET /healthz, the same on both listeners.
#pragma once

// Asio 1.74's awaitable.hpp uses std::exchange without including <utility>.
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "http/answer.h"
#include "http/listener_health.h"
#include "http/off_thread.h"
#include "store/store.h"

namespace quillfern::service {

// 200 {"status":"ok"} when every listener takes connections and the store
// answers, 503 otherwise.
boost::asio::awaitable<http::Answer> healthAnswer(Store& store, http::BlockingPool& pool,
                                                  const http::ListenersHealth* listeners);

}  // namespace quillfern::service
