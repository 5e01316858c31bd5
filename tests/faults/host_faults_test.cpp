// Faults of the host's own completion handlers, through the real session:
// handlers that throw, handlers that block, handlers that call logDownload
// again.
//
// What happens, as these tests pin it down:
// - A handler's exception is caught and dropped by the library (there is no
//   caller to give it to on the session thread, and nothing may leave
//   logDownload on the calling thread). The session thread carries on: later
//   attempts are answered on the same thread.
// - The session runs every exchange and every handler on its one thread. A
//   handler that blocks holds all of it: while it blocks no other handler
//   runs and no other exchange moves; when it returns, the others are
//   answered, each once. A handler that blocks on the calling thread (the
//   already-tracked answer) holds only that thread.
// - A handler may call logDownload again: from a failure it starts a new
//   attempt (from the session thread), from a success it is answered at once
//   with the already-tracked error, before the inner call returns.
#include <quillfern/DownloadTracker.h>

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <future>
#include <new>
#include <stdexcept>

#include "faults/live_platform.h"
#include "support/cases.h"
#include "tracker/completion.h"

namespace quillfern::faults {
namespace {

using testing::PrintTo;

using testing::RecordedRequest;
using testing::ScriptedAnswer;

using namespace std::chrono_literals;

ScriptedAnswer refused() {
    return ScriptedAnswer::text(200, "busy", "text/plain");
}
ScriptedAnswer accepted() {
    return ScriptedAnswer::text(200, "{}");
}

class HostFaultTest : public ::testing::Test {
  protected:
    HostFaultTest() {
        live.service.setHandler([](const RecordedRequest&) { return refused(); });
    }

    DownloadTracker& tracker = DownloadTracker::sharedManager();
    LivePlatform live;
};

struct ThrowCase {
    const char* name;
    std::function<void()> raise;
};

struct NotAnException {
    int code;
};

class ThrowingHandlerTest : public HostFaultTest,
                            public ::testing::WithParamInterface<ThrowCase> {};

TEST_P(ThrowingHandlerTest, TheExceptionIsDroppedAndTheSessionThreadGoesOn) {
    const ThrowCase& c = GetParam();
    OutcomeLog log(live.defaults);

    // A failure answer, on the session thread.
    tracker.logDownload(log.handler(c.raise));
    ASSERT_TRUE(log.waitFor(1));
    const std::thread::id sessionThread = live.session->sessionThreadId();
    ASSERT_NE(sessionThread, std::thread::id());

    // Later attempts are still answered, on the same thread.
    for (int i = 0; i < 3; ++i) {
        tracker.logDownload(log.handler());
    }
    ASSERT_TRUE(log.waitFor(4));
    EXPECT_EQ(live.session->sessionThreadId(), sessionThread);

    // A success answer whose handler throws: the flag is stored all the same.
    live.service.setHandler([](const RecordedRequest&) { return accepted(); });
    tracker.logDownload(log.handler(c.raise));
    ASSERT_TRUE(log.waitFor(5));
    EXPECT_TRUE(live.flagInFile());

    // The already-tracked answer runs on this thread: nothing leaves logDownload.
    EXPECT_NO_THROW(tracker.logDownload(log.handler(c.raise)));
    EXPECT_EQ(log.count(), 6u);

    ASSERT_TRUE(log.waitUntilReleased());
    EXPECT_EQ(log.callsPerHandler(), std::vector<int>(6, 1));
    const std::vector<Outcome> outcomes = log.outcomes();
    for (std::size_t i = 0; i < 5; ++i) {
        EXPECT_EQ(outcomes[i].thread, sessionThread) << i;
        EXPECT_EQ(outcomes[i].text, i < 4 ? tracker::kFailureMessage : tracker::kSuccessMessage);
    }
    EXPECT_EQ(outcomes[5].thread, std::this_thread::get_id());
    ASSERT_NE(outcomes[5].error, nullptr);
    EXPECT_EQ(outcomes[5].error->code(), 477);
    EXPECT_EQ(live.service.requestCount(), 5u);
    EXPECT_EQ(live.session->sessionThreadId(), sessionThread);
    EXPECT_TRUE(live.otherEntriesKept());
}

INSTANTIATE_TEST_SUITE_P(
    Throws, ThrowingHandlerTest,
    ::testing::Values(
        ThrowCase{.name = "RuntimeError", .raise = [] { throw std::runtime_error("host fault"); }},
        ThrowCase{.name = "BadAlloc", .raise = [] { throw std::bad_alloc(); }},
        ThrowCase{.name = "Integer", .raise = [] { throw 42; }},
        ThrowCase{.name = "NotAnExceptionType", .raise = [] { throw NotAnException{7}; }}),
    testing::CaseName());

// Opens once; waits are bounded so that a fault cannot hang the run.
class Gate {
  public:
    void open() {
        {
            std::lock_guard lock(mutex_);
            open_ = true;
        }
        changed_.notify_all();
    }
    bool wait(std::chrono::milliseconds timeout = std::chrono::milliseconds(kAnswerWait)) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, timeout, [&] { return open_; });
    }

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool open_ = false;
};

// While the handler blocks, the others' requests must not reach the service
// and their handlers must not run. The service counts the requests that arrive
// while the handler holds the session, and the handler itself, as it returns,
// takes the number of outcomes so far: both are read after the fact, in the
// order the events happened, rather than by waiting to see that nothing comes.
TEST_F(HostFaultTest, ABlockingHandlerHoldsTheSessionUntilItReturns) {
    std::atomic<bool> holding{false};
    std::atomic<int> requestsWhileHeld{0};
    live.service.setHandler([&](const RecordedRequest&) {
        requestsWhileHeld += holding ? 1 : 0;
        return refused();
    });
    OutcomeLog log(live.defaults);
    Gate entered;
    Gate release;
    std::size_t outcomesWhileHeld = 0;
    tracker.logDownload(log.handler([&] {
        holding = true;
        entered.open();
        release.wait();
        outcomesWhileHeld = log.count();
        holding = false;
    }));
    ASSERT_TRUE(entered.wait());

    constexpr int kOthers = 5;
    for (int i = 0; i < kOthers; ++i) {
        tracker.logDownload(log.handler());
    }

    release.open();
    ASSERT_TRUE(log.waitFor(1 + kOthers));
    ASSERT_TRUE(log.waitUntilReleased());
    EXPECT_EQ(outcomesWhileHeld, 1u) << "other handlers ran while one blocked";
    EXPECT_EQ(requestsWhileHeld, 0) << "requests went out while a handler blocked";
    EXPECT_EQ(log.callsPerHandler(), std::vector<int>(1 + kOthers, 1));
    EXPECT_EQ(live.service.requestCount(), 1u + kOthers);
    for (const Outcome& outcome : log.outcomes()) {
        EXPECT_EQ(outcome.thread, live.session->sessionThreadId());
        EXPECT_EQ(outcome.text, tracker::kFailureMessage);
    }
    EXPECT_FALSE(live.flagInFile());
    EXPECT_TRUE(live.otherEntriesKept());
}

TEST_F(HostFaultTest, AHandlerBlockingOnTheCallingThreadHoldsOnlyThatThread) {
    live.service.setHandler([](const RecordedRequest&) { return accepted(); });
    OutcomeLog first(live.defaults);
    tracker.logDownload(first.handler());
    ASSERT_TRUE(first.waitFor(1));
    ASSERT_TRUE(live.flagInFile());

    OutcomeLog log(live.defaults);
    Gate entered;
    Gate release;
    std::thread blocked([&] {
        tracker.logDownload(log.handler([&] {
            entered.open();
            release.wait();
        }));
    });
    ASSERT_TRUE(entered.wait());

    // Another thread's call is answered at once, and the session answers an
    // attempt started meanwhile.
    tracker.logDownload(log.handler());
    EXPECT_EQ(log.count(), 2u);
    OutcomeLog attempt(live.defaults);
    live.startAttempt(attempt.handler(), 60.0);
    EXPECT_TRUE(attempt.waitFor(1));

    release.open();
    blocked.join();
    ASSERT_TRUE(log.waitUntilReleased());
    EXPECT_EQ(log.callsPerHandler(), (std::vector<int>{1, 1}));
    EXPECT_EQ(attempt.outcomes().at(0).text, tracker::kSuccessMessage);
}

TEST_F(HostFaultTest, AFailureHandlerThatCallsAgainStartsANewAttempt) {
    // Three refusals, then an accepted answer.
    std::atomic<int> answered{0};
    live.service.setHandler(
        [&](const RecordedRequest&) { return ++answered <= 3 ? refused() : accepted(); });

    OutcomeLog log(live.defaults);
    constexpr int kMostAttempts = 10;
    std::atomic<int> attempts{0};
    std::promise<void> nestedReturned;
    std::atomic<bool> answeredBeforeReturn{false};
    std::function<CompletionHandler()> next = [&] {
        return log.handler([&] {
            const std::vector<Outcome> outcomes = log.outcomes();
            if (outcomes.back().text == tracker::kSuccessMessage) {
                // From a success: answered at once, on this same thread.
                const std::size_t before = log.count();
                tracker.logDownload(log.handler());
                answeredBeforeReturn = log.count() == before + 1;
                nestedReturned.set_value();
            } else if (++attempts < kMostAttempts) {
                tracker.logDownload(next());
            }
        });
    };
    tracker.logDownload(next());

    ASSERT_EQ(nestedReturned.get_future().wait_for(kAnswerWait), std::future_status::ready);
    ASSERT_TRUE(log.waitUntilReleased());
    EXPECT_TRUE(answeredBeforeReturn);
    // Three refused attempts, the accepted one, and the inner already-tracked call.
    EXPECT_EQ(log.callsPerHandler(), std::vector<int>(5, 1));
    const std::vector<Outcome> outcomes = log.outcomes();
    ASSERT_EQ(outcomes.size(), 5u);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(outcomes[i].text, tracker::kFailureMessage);
    }
    EXPECT_EQ(outcomes[3].text, tracker::kSuccessMessage);
    EXPECT_FALSE(outcomes[4].resultPresent);
    ASSERT_NE(outcomes[4].error, nullptr);
    EXPECT_EQ(outcomes[4].error->code(), 477);
    EXPECT_EQ(outcomes[4].thread, outcomes[3].thread);
    EXPECT_EQ(live.service.requestCount(), 4u);
    EXPECT_TRUE(live.flagInFile());
    EXPECT_TRUE(live.otherEntriesKept());
}

TEST_F(HostFaultTest, AnAlreadyTrackedHandlerThatCallsAgainIsAnsweredAgainAtOnce) {
    live.service.setHandler([](const RecordedRequest&) { return accepted(); });
    OutcomeLog first(live.defaults);
    tracker.logDownload(first.handler());
    ASSERT_TRUE(first.waitFor(1));

    // Each answer calls once more, 100 deep, all on this thread.
    OutcomeLog log(live.defaults);
    constexpr int kDepth = 100;
    int depth = 0;
    std::function<CompletionHandler()> next = [&] {
        return log.handler([&] {
            if (++depth < kDepth) {
                tracker.logDownload(next());
            }
        });
    };
    tracker.logDownload(next());
    EXPECT_EQ(log.count(), static_cast<std::size_t>(kDepth));
    EXPECT_EQ(log.callsPerHandler(), std::vector<int>(kDepth, 1));
    for (const Outcome& outcome : log.outcomes()) {
        EXPECT_EQ(outcome.thread, std::this_thread::get_id());
        ASSERT_NE(outcome.error, nullptr);
        EXPECT_EQ(outcome.error->code(), 477);
    }
    EXPECT_EQ(live.service.requestCount(), 1u);
}

}  // namespace
}  // namespace quillfern::faults
