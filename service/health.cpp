// The health check asks the store from the blocking pool.
#include "health.h"

namespace quillfern::service {

boost::asio::awaitable<http::Answer> healthAnswer(Store& store, http::BlockingPool& pool,
                                                  const http::ListenersHealth* listeners) {
    if (listeners != nullptr) {
        if (const auto problem = listeners->notAccepting()) {
            co_return http::unavailableAnswer(*problem);
        }
    }
    auto ping = pool.run<bool>([&store] { return store.ping(); });
    const bool up = co_await std::move(ping);
    if (up) {
        co_return http::jsonAnswer(boost::beast::http::status::ok, R"({"status":"ok"})");
    }
    co_return http::unavailableAnswer("the store does not answer");
}

}  // namespace quillfern::service
