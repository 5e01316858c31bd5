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
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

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

    void post(std::function<void()> job);
    // Runs what is queued, then joins the threads.
    void stop();

    // Runs `job` on the pool and resumes the caller with its result.
    template <typename T>
    boost::asio::awaitable<T> run(std::function<T()> job) {
        return awaitResult<T>([this, job = std::move(job)](std::function<void(T)> done) mutable {
            post([job = std::move(job), done = std::move(done)] { done(job()); });
        });
    }

  private:
    void work();

    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> jobs_;
    bool stopping_ = false;
    std::vector<std::thread> threads_;
};

}  // namespace quillfern::service::http
