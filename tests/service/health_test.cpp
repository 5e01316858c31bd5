// The health check and the blocking pool without a process: a health check
// is answered while stats hold the pool, a probe that hangs is cut at its
// limit, and a job that throws answers 500 and leaves the pool working.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>

#include "admin/admin_routes.h"
#include "health.h"
#include "http/off_thread.h"
#include "store/store.h"

namespace quillfern::service {
namespace {

namespace asio = boost::asio;
using boost::beast::http::status;
using boost::beast::http::verb;
using namespace std::chrono_literals;

// A gate a store call waits at until the test opens it; the test learns
// when a call has arrived.
class Gate {
  public:
    void pass() {
        std::unique_lock lock(mutex_);
        ++arrived_;
        changed_.notify_all();
        changed_.wait(lock, [this] { return open_; });
    }
    bool waitForArrival(std::chrono::seconds limit) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, limit, [this] { return arrived_ > 0; });
    }
    void open() {
        std::lock_guard lock(mutex_);
        open_ = true;
        changed_.notify_all();
    }

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    int arrived_ = 0;
    bool open_ = false;
};

// A store whose stats, or whose probe, wait at a gate.
class GatedStore final : public Store {
  public:
    Gate statsGate;
    Gate probeGate;
    bool gateStats = false;
    bool gateProbe = false;

    std::vector<bool> commit(std::span<const DeviceUpdate> updates) override {
        return std::vector<bool>(updates.size(), true);
    }
    bool ping() noexcept override {
        if (gateProbe) {
            probeGate.pass();
        }
        return true;
    }
    Stats stats(const StatsQuery&) override {
        if (gateStats) {
            statsGate.pass();
        }
        return {};
    }
    void addRefusals(std::span<const Refusal>) override {}
    bool knowsDevice(const std::string&, const std::string&) override { return false; }
    std::int64_t deleteDevicesLastSeenBefore(TimePoint, std::size_t) override { return 0; }
    std::int64_t eraseDevice(const std::string&, const std::optional<std::string>&) override {
        return 0;
    }
    std::vector<InstallRow> installsAfter(const std::optional<std::string>&,
                                          const std::optional<InstallKey>&, std::size_t) override {
        return {};
    }
    void rebuildSummaries() override {}
    std::vector<SummaryDifference> checkSummaries() override { return {}; }
};

// GET `target` through `handler`; the answer lands in `result`. (A
// coroutine's parameters live in its frame, a lambda's captures do not.)
asio::awaitable<void> get(const http::Handler& handler, http::Request request,
                          std::optional<http::Answer>& result) {
    result = co_await handler(request, http::Peer{boost::asio::ip::make_address("127.0.0.1")});
}

void ask(asio::io_context& io, const http::Handler& handler, const char* target,
         std::optional<http::Answer>& result) {
    asio::co_spawn(io, get(handler, http::Request(verb::get, target, 11), result), asio::detached);
}

// Runs `io` until `done` or for at most `limit`.
bool runUntil(asio::io_context& io, const std::function<bool()>& done, std::chrono::seconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done() && std::chrono::steady_clock::now() < deadline) {
        io.restart();
        io.run_one_for(100ms);
    }
    return done();
}

// A stats request that holds the only pool thread does not hold up
// /healthz, which has its own probe.
TEST(HealthTest, AnsweredWhileStatsHoldThePool) {
    // Declared first, so that it outlives the threads that post to it.
    asio::io_context io;
    GatedStore store;
    store.gateStats = true;
    http::BlockingPool pool(1);
    HealthCheck health(store);
    admin::AdminAuth auth(std::nullopt);
    admin::AdminRoutes routes{store, pool, health, auth, ""};
    const http::Handler handler = admin::adminHandler(routes);

    std::optional<http::Answer> stats;
    ask(io, handler, "/api/stats", stats);
    io.poll();
    ASSERT_TRUE(store.statsGate.waitForArrival(10s));

    std::optional<http::Answer> healthz;
    ask(io, handler, "/healthz", healthz);
    ASSERT_TRUE(runUntil(
        io, [&] { return healthz.has_value(); }, 10s));
    EXPECT_EQ(healthz->status, status::ok) << healthz->body;
    EXPECT_FALSE(stats.has_value());

    store.statsGate.open();
    ASSERT_TRUE(runUntil(
        io, [&] { return stats.has_value(); }, 10s));
    EXPECT_EQ(stats->status, status::ok);
    health.stop();
}

asio::awaitable<void> probeOnce(HealthCheck& health, std::optional<http::Answer>& answer) {
    answer = co_await health.answer();
}

// A probe that does not end answers 503 at the probe's limit; the probe
// itself goes on until the store answers.
TEST(HealthTest, AHangingProbeAnswers503AtItsLimit) {
    asio::io_context io;
    GatedStore store;
    store.gateProbe = true;
    HealthCheck health(store);
    std::optional<http::Answer> answer;
    asio::co_spawn(io, probeOnce(health, answer), asio::detached);
    io.poll();
    ASSERT_TRUE(store.probeGate.waitForArrival(10s));
    ASSERT_TRUE(runUntil(
        io, [&] { return answer.has_value(); }, 10s));
    EXPECT_EQ(answer->status, status::service_unavailable);
    EXPECT_TRUE(nlohmann::json::parse(answer->body).at("error").is_string()) << answer->body;
    store.probeGate.open();
    health.stop();
}

asio::awaitable<void> throwThenWork(http::BlockingPool& pool, std::optional<http::Answer>& answer,
                                    std::optional<int>& next) {
    auto failing = pool.run<http::Answer>(
        []() -> http::Answer { throw std::logic_error("a fault in the route"); });
    answer = co_await std::move(failing);
    auto working = pool.run<int>([] { return 7; });
    next = co_await std::move(working);
}

// What a pool job throws becomes a 500 with a JSON error for a route's
// answer; the pool's thread lives on and runs the next job.
TEST(BlockingPoolTest, AThrowingJobAnswers500AndThePoolGoesOn) {
    // The context outlives the pool, whose thread posts results to it.
    asio::io_context io;
    http::BlockingPool pool(1);
    std::optional<http::Answer> answer;
    std::optional<int> next;
    asio::co_spawn(io, throwThenWork(pool, answer, next), asio::detached);
    ASSERT_TRUE(runUntil(
        io, [&] { return next.has_value(); }, 10s));
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->status, status::internal_server_error);
    EXPECT_TRUE(nlohmann::json::parse(answer->body).at("error").is_string()) << answer->body;
    EXPECT_EQ(*next, 7);
}

}  // namespace
}  // namespace quillfern::service
