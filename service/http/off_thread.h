// Blocking work (database calls) runs off the I/O threads; its result is
// posted back to the coroutine that waits for it.
#pragma once

// Asio 1.74's awaitable.hpp uses std::exchange without including <utility>.
#include <utility>

#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>
#include <type_traits>
#include <vector>

#include "http/answer.h"

namespace quillfern::service::http {

// Suspends the calling coroutine until `start` calls the function it is
// given, from any thread, with the result. `start` runs at once on the
// coroutine's thread and must call the function exactly once.
//
// GCC 12 destroys twice a lambda with captures made in the same expression
// as a co_await: here, and in the callers, such objects are made in
// statements of their own and the co_await takes a named operation.
template <typename T, typename Start>
boost::asio::awaitable<T> awaitResult(Start start) {
    auto executor = co_await boost::asio::this_coro::executor;
    auto initiation = [executor, start = std::move(start)](auto handler) mutable {
        auto shared = std::make_shared<decltype(handler)>(std::move(handler));
        start(std::function<void(T)>([executor, shared](T value) {
            boost::asio::post(executor, [shared, value = std::move(value)]() mutable {
                (*shared)(std::move(value));
            });
        }));
    };
    auto operation = boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void(T)>(
        std::move(initiation), boost::asio::use_awaitable);
    co_return co_await std::move(operation);
}

// A few threads for blocking calls that are not commits. The service runs
// two: one for health checks and stats, one for CSV exports.
class BlockingPool {
  public:
    explicit BlockingPool(std::size_t threads);
    ~BlockingPool();
    BlockingPool(const BlockingPool&) = delete;
    BlockingPool& operator=(const BlockingPool&) = delete;

    // A job that throws is logged and the pool carries on.
    void post(std::function<void()> job);
    // Runs what is queued, then joins the threads.
    void stop();

    // Runs `job` on the pool and resumes the caller with its result. What
    // the job throws is logged; an Answer job's caller then gets a 500 with
    // a JSON error, any other caller the exception.
    template <typename T>
    boost::asio::awaitable<T> run(std::function<T()> job) {
        auto operation = awaitResult<Outcome<T>>(
            [this, job = std::move(job)](std::function<void(Outcome<T>)> done) mutable {
                post([job = std::move(job), done = std::move(done)] { done(attempt(job)); });
            });
        Outcome<T> outcome = co_await std::move(operation);
        if (outcome.error) {
            std::rethrow_exception(outcome.error);
        }
        co_return std::move(*outcome.value);
    }

  private:
    template <typename T>
    struct Outcome {
        std::optional<T> value;
        std::exception_ptr error;
    };

    template <typename T>
    static Outcome<T> attempt(const std::function<T()>& job) {
        try {
            return {job(), nullptr};
        } catch (...) {
            logFailure("a job");
            if constexpr (std::is_same_v<T, Answer>) {
                return {errorAnswer(beast_http::status::internal_server_error,
                                    "the service failed to answer this request"),
                        nullptr};
            } else {
                return {std::nullopt, std::current_exception()};
            }
        }
    }

    // Logs the exception being handled, as what `what` threw.
    static void logFailure(std::string_view what) noexcept;
    void work();

    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> jobs_;
    bool stopping_ = false;
    std::vector<std::thread> threads_;
};

}  // namespace quillfern::service::http
