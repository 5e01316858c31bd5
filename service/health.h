// GET /healthz, the same on both listeners.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "http/answer.h"
#include "http/off_thread.h"
#include "store/store.h"

namespace quillfern::service {

// 200 {"status":"ok"} when the store answers, 503 otherwise.
boost::asio::awaitable<http::Answer> healthAnswer(Store& store, http::BlockingPool& pool);

}  // namespace quillfern::service
