// The health check's probe thread, and the race between its answer and the
// probe limit on the asking coroutine's executor.
#include "health.h"

#include <atomic>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <memory>
#include <utility>

#include "worker_threads.h"

namespace quillfern::service {

namespace asio = boost::asio;

HealthCheck::HealthCheck(Store& store) : store_(store) {
    thread_.emplace_back([this] { probe(); });
}

HealthCheck::~HealthCheck() {
    stop();
}

void HealthCheck::stop() {
    stopAndJoin(mutex_, stopping_, wake_, thread_);
}

void HealthCheck::probe() {
    for (;;) {
        std::vector<Deliver> asked;
        {
            std::unique_lock lock(mutex_);
            wake_.wait(lock, [this] { return stopping_ || !waiting_.empty(); });
            if (stopping_) {
                asked.swap(waiting_);
                lock.unlock();
                for (auto& deliver : asked) {
                    deliver(false);
                }
                return;
            }
            asked.swap(waiting_);
        }
        const bool up = store_.ping();
        for (auto& deliver : asked) {
            deliver(up);
        }
    }
}

namespace {

// The coroutine's completion handler, called once: by the probe's result or
// by the limit, whichever comes first.
template <typename Handler>
struct Once {
    explicit Once(Handler h) : handler(std::move(h)) {}
    Handler handler;
    std::atomic<bool> fired{false};
};

}  // namespace

asio::awaitable<http::Answer> HealthCheck::answer() {
    if (listeners_ != nullptr) {
        if (auto reason = listeners_->notAccepting()) {
            co_return http::unavailableAnswer(*reason);
        }
    }
    auto executor = co_await asio::this_coro::executor;
    auto limit = std::make_shared<asio::steady_timer>(executor, kProbeLimit);
    auto initiation = [this, executor, limit](auto handler) {
        using State = Once<decltype(handler)>;
        auto once = std::make_shared<State>(std::move(handler));
        auto finish = [executor, once, limit](int result) {
            if (once->fired.exchange(true)) {
                return;
            }
            asio::post(executor, [once, limit, result] {
                limit->cancel();
                std::move(once->handler)(result);
            });
        };
        limit->async_wait([finish](const boost::system::error_code& ec) {
            if (!ec) {
                finish(-1);
            }
        });
        bool stopped = false;
        {
            std::lock_guard lock(mutex_);
            stopped = stopping_;
            if (!stopped) {
                waiting_.emplace_back([finish](bool up) { finish(up ? 1 : 0); });
            }
        }
        if (stopped) {
            finish(0);
        } else {
            wake_.notify_one();
        }
    };
    auto operation = asio::async_initiate<const asio::use_awaitable_t<>&, void(int)>(
        std::move(initiation), asio::use_awaitable);
    const int result = co_await std::move(operation);
    if (result == 1) {
        co_return http::jsonAnswer(boost::beast::http::status::ok, R"({"status":"ok"})");
    }
    if (result < 0) {
        co_return http::unavailableAnswer("the store did not answer the health probe in time");
    }
    co_return http::unavailableAnswer("the store cannot store reports now");
}

}  // namespace quillfern::service
