// The tracker's guard in front of the download check, with platform doubles.
#include <quillfern/DownloadTracker.h>

#include <gtest/gtest.h>

#include <set>
#include <thread>
#include <vector>

#include "support/cases.h"
#include "support/doubles.h"
#include "tracker/launch_flag.h"
#include "tracker/tracker_access.h"

namespace quillfern {
namespace {

using testing::PrintTo;

using testing::FakePlatform;
using testing::textOf;

// What a handler call left behind. The defaults tell "not called" apart: count stays 0, and a
// default-constructed thread id equals that of no running thread.
struct Call {
    int count = 0;
    std::any result;
    ErrorPtr error;
    std::thread::id thread;
};

// gtest builds a new fixture, and so new doubles, for each test, while the tracker is one shared
// instance that outlives them. Members initialise in declaration order, so platform must stay
// above tracker for the doubles to exist before sharedManager() is called.
class TrackerTest : public ::testing::Test {
  protected:
    FakePlatform platform;
    DownloadTracker& tracker = DownloadTracker::sharedManager();

    // Writes past the tracker, under the key as it is at this moment. A test that changes the
    // bundle identifier must do so first, or the flag lands under the old key.
    void setFlag(bool value) { platform.defaults->set(key(), value); }
    // Builds the key without asking the tracker, so a tracker that used another key would miss the
    // flag and fail these tests. Identifier "org.example.app" gives "org.example.appAppLaunched";
    // none gives "BundleIdAppLaunched".
    std::string key() const {
        return platform.bundle->identifier.value_or("BundleId") + "AppLaunched";
    }
};

TEST_F(TrackerTest, SetFlagIsAnsweredOnTheCallingThreadBeforeReturnWithTheAlreadyTrackedError) {
    platform.bundle->identifier = "org.example.app";
    setFlag(true);
    Call call;
    tracker.logDownload([&](std::any result, ErrorPtr error) {
        ++call.count;
        call.result = std::move(result);
        call.error = std::move(error);
        call.thread = std::this_thread::get_id();
    });
    // Checked right after return: the handler has already run, once.
    ASSERT_EQ(call.count, 1);
    EXPECT_EQ(call.thread, std::this_thread::get_id());
    EXPECT_FALSE(call.result.has_value());
    // Fatal, because the lines below dereference the error.
    ASSERT_NE(call.error, nullptr);
    EXPECT_EQ(call.error->domain(), "");
    EXPECT_EQ(call.error->code(), 477);
    ASSERT_EQ(call.error->userInfo().size(), 1u);
    EXPECT_EQ(textOf(call.error->userInfo().at(std::string(NSLocalizedDescriptionKey))),
              "Download already tracked for this app");
    EXPECT_EQ(call.error->localizedDescription(), "Download already tracked for this app");
    // No task and no device: the guard answers before any of the download check's work starts.
    EXPECT_EQ(platform.session->tasksCreated(), 0);
    EXPECT_EQ(platform.devicesMade, 0);
}

TEST_F(TrackerTest, EachAlreadyTrackedAnswerIsANewErrorObject) {
    setFlag(true);
    ErrorPtr first, second;
    tracker.logDownload([&](std::any, ErrorPtr error) { first = std::move(error); });
    tracker.logDownload([&](std::any, ErrorPtr error) { second = std::move(error); });
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    // Both errors are still held here, so different addresses mean two objects. Had the first been
    // released, its address could have been used again.
    EXPECT_NE(first.get(), second.get());
}

TEST_F(TrackerTest, ClearFlagHandsTheHandlerToTheDownloadCheckAndDoesNotCallItOnTheCallingThread) {
    platform.bundle->identifier = "org.example.app";
    // Atomic because the handler runs on another thread. handlerThread can stay plain: it is
    // written before the increment, so a read that sees 1 also sees the id.
    std::atomic<int> calls{0};
    std::thread::id handlerThread;
    tracker.logDownload([&](std::any, ErrorPtr) {
        handlerThread = std::this_thread::get_id();
        ++calls;
    });
    // Checked without waiting: the task has to exist by the time logDownload returns, even though
    // its answer comes later.
    EXPECT_EQ(platform.session->tasksCreated(), 1);
    // The handler refers to locals of this test, so it must have finished before they are read or
    // go out of scope.
    ASSERT_TRUE(platform.session->waitForCompletions(1));
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(handlerThread, platform.session->callbackThreadId());
    EXPECT_NE(handlerThread, std::this_thread::get_id());
}

TEST_F(TrackerTest, TheFlagIsReadAfreshOnEveryCall) {
    // Counts code 477 only, so answers that come from the download check do not mix with the
    // guard's.
    int alreadyTracked = 0;
    auto handler = [&](std::any, ErrorPtr error) {
        if (error && error->code() == 477) {
            ++alreadyTracked;
        }
    };
    setFlag(true);
    tracker.logDownload(handler);
    EXPECT_EQ(alreadyTracked, 1);

    // Removes the entry instead of storing false. The last call below covers a stored false; both
    // must count as clear and create a task.
    platform.defaults->set(key(), std::nullopt);  // removed by someone else
    tracker.logDownload(handler);
    EXPECT_EQ(platform.session->tasksCreated(), 1);

    setFlag(true);
    tracker.logDownload(handler);
    EXPECT_EQ(alreadyTracked, 2);

    setFlag(false);  // set to false by someone else
    tracker.logDownload(handler);
    EXPECT_EQ(platform.session->tasksCreated(), 2);
    // One read for each of the four calls: true, missing, true, false. A tracker that remembered
    // an earlier answer would read less often.
    EXPECT_EQ(platform.defaults->reads(), 4);
    ASSERT_TRUE(platform.session->waitForCompletions(2));
}

TEST_F(TrackerTest, AnEmptyHandlerIsAllowedOnBothPaths) {
    setFlag(true);
    tracker.logDownload(nullptr);
    setFlag(false);
    tracker.logDownload(CompletionHandler());
    // The one task belongs to the second call, so a report goes out even when nobody waits for its
    // answer.
    EXPECT_EQ(platform.session->tasksCreated(), 1);
    ASSERT_TRUE(platform.session->waitForCompletions(1));
}

TEST_F(TrackerTest, AHandlerThatThrowsDoesNotLeaveLogDownload) {
    setFlag(true);
    int calls = 0;
    // With the flag set the handler runs inside logDownload on this thread, so an exception that
    // was not caught there would reach the caller.
    EXPECT_NO_THROW(tracker.logDownload([&](std::any, ErrorPtr) {
        ++calls;
        throw std::runtime_error("host fault");
    }));
    // Shows that the handler did run; without this, the check above would also pass if it had
    // never been called.
    EXPECT_EQ(calls, 1);
}

// ---- DO_NOT_TRACK

struct DoNotTrackCase {
    const char* name;
    std::optional<std::string> value;  // nothing: not set
    bool turnsTrackingOff;
};

// TrackerTest already derives from ::testing::Test, so only the parameter interface is added;
// TestWithParam would bring in a second Test base.
class DoNotTrackTest : public TrackerTest, public ::testing::WithParamInterface<DoNotTrackCase> {};

// Any value but "" and "0" turns tracking off: the handler runs once on the
// calling thread before logDownload returns, with the documented error, and
// nothing is sent, read or stored. Otherwise the call reports as usual.
TEST_P(DoNotTrackTest, OnlyTheEmptyTextAndZeroLeaveTrackingOn) {
    platform.environment->set("DO_NOT_TRACK", GetParam().value);
    // The launch flag is left unset in every case, so the variable alone decides which half of the
    // test applies.
    Call call;
    tracker.logDownload([&](std::any result, ErrorPtr error) {
        ++call.count;
        call.result = std::move(result);
        call.error = std::move(error);
        call.thread = std::this_thread::get_id();
    });
    if (!GetParam().turnsTrackingOff) {
        // Reported: answered later, on the session's thread.
        EXPECT_EQ(platform.session->tasksCreated(), 1);
        // The handler fills call from the session's thread, and its fields are plain, so they may
        // be read only after this wait.
        ASSERT_TRUE(platform.session->waitForCompletions(1));
        EXPECT_EQ(call.count, 1);
        EXPECT_EQ(call.thread, platform.session->callbackThreadId());
        return;
    }
    ASSERT_EQ(call.count, 1);
    EXPECT_EQ(call.thread, std::this_thread::get_id());
    EXPECT_FALSE(call.result.has_value());
    ASSERT_NE(call.error, nullptr);
    EXPECT_EQ(call.error->domain(), "QuillfernErrorDomain");
    EXPECT_EQ(call.error->code(), 1);
    ASSERT_EQ(call.error->userInfo().size(), 1u);
    EXPECT_EQ(call.error->localizedDescription(),
              "Download tracking is turned off (DO_NOT_TRACK is set)");
    EXPECT_EQ(platform.session->tasksCreated(), 0);
    EXPECT_EQ(platform.devicesMade, 0);
    // Zero reads means the opt-out is decided before the flag is looked at. Checked ahead of the
    // get below, so the test's own lookup cannot enter the count.
    EXPECT_EQ(platform.defaults->reads(), 0);
    EXPECT_EQ(platform.defaults->get(key()), std::nullopt);
}

// A comparison by number would take "00" for zero, and one that trims would take "0 " for "0";
// those rows fail either.
INSTANTIATE_TEST_SUITE_P(
    Values, DoNotTrackTest,
    ::testing::Values(
        DoNotTrackCase{.name = "Unset", .value = std::nullopt, .turnsTrackingOff = false},
        DoNotTrackCase{.name = "Empty", .value = "", .turnsTrackingOff = false},
        DoNotTrackCase{.name = "Zero", .value = "0", .turnsTrackingOff = false},
        DoNotTrackCase{.name = "One", .value = "1", .turnsTrackingOff = true},
        DoNotTrackCase{.name = "Word", .value = "true", .turnsTrackingOff = true},
        // Only the exact text "0" leaves tracking on.
        DoNotTrackCase{.name = "DoubleZero", .value = "00", .turnsTrackingOff = true},
        DoNotTrackCase{.name = "ZeroWithSpace", .value = "0 ", .turnsTrackingOff = true},
        DoNotTrackCase{.name = "Space", .value = " ", .turnsTrackingOff = true}),
    testing::CaseName());

// The variable is read at every call and comes before the flag: a set flag
// is answered with the opt-out while it holds, and with the already-tracked
// error once it is gone; a clear flag reports again once it is gone.
TEST_F(TrackerTest, DoNotTrackIsReadAtEveryCallAndComesBeforeTheFlag) {
    // The first three answers arrive on this thread, so the vector needs no lock when it is
    // compared. The fourth is added from the session's thread, after that comparison.
    std::vector<std::int64_t> codes;
    auto handler = [&](std::any, ErrorPtr error) { codes.push_back(error ? error->code() : 0); };
    platform.environment->set("DO_NOT_TRACK", "1");
    tracker.logDownload(handler);
    setFlag(true);
    tracker.logDownload(handler);
    platform.environment->set("DO_NOT_TRACK", std::nullopt);
    tracker.logDownload(handler);
    // Opt-out with the flag clear gives 1, opt-out with the flag set still gives 1, and the set
    // flag alone gives 477.
    EXPECT_EQ(codes, (std::vector<std::int64_t>{1, 1, 477}));
    EXPECT_EQ(platform.environment->reads(), 3);

    setFlag(false);
    tracker.logDownload(handler);
    EXPECT_EQ(platform.session->tasksCreated(), 1);
    ASSERT_TRUE(platform.session->waitForCompletions(1));
}

struct KeyCase {
    const char* name;
    std::optional<std::string> identifier;
    std::string expectedKey;
};

// Stands apart from TrackerTest, whose key() repeats the rule under test; here the expected keys
// are spelled out.
class LaunchKeyTest : public ::testing::TestWithParam<KeyCase> {};

TEST_P(LaunchKeyTest, KeyFollowsTheBundleIdentifier) {
    FakePlatform platform;
    platform.bundle->identifier = GetParam().identifier;
    DownloadTracker& tracker = DownloadTracker::sharedManager();
    EXPECT_EQ(detail::TrackerAccess::getAppLaunchKey(tracker), GetParam().expectedKey);

    // The flag is read and written under that key, and only under it.
    EXPECT_FALSE(tracker::isAppLaunched(tracker));
    tracker::setAppLaunched(tracker);
    EXPECT_EQ(platform.defaults->get(GetParam().expectedKey), true);
    EXPECT_EQ(platform.defaults->synchronizeCalls(), 1);
    // Reads back through the tracker, so the read and the write must agree on the key.
    EXPECT_TRUE(tracker::isAppLaunched(tracker));
    // Setting it again keeps true and synchronises again.
    tracker::setAppLaunched(tracker);
    EXPECT_EQ(platform.defaults->get(GetParam().expectedKey), true);
    EXPECT_EQ(platform.defaults->synchronizeCalls(), 2);
}

// Only a missing identifier falls back to "BundleId"; an empty one is kept and leaves the bare
// suffix. The unusual one shows that spaces and quotes pass through unescaped.
INSTANTIATE_TEST_SUITE_P(
    Keys, LaunchKeyTest,
    ::testing::Values(
        KeyCase{.name = "identifier",
                .identifier = "com.example.app",
                .expectedKey = "com.example.appAppLaunched"},
        KeyCase{.name = "none", .identifier = std::nullopt, .expectedKey = "BundleIdAppLaunched"},
        KeyCase{.name = "empty", .identifier = "", .expectedKey = "AppLaunched"},
        KeyCase{.name = "unusual", .identifier = "x y\"z", .expectedKey = "x y\"zAppLaunched"}),
    testing::CaseName());

TEST(SharedManagerTest, EveryThreadGetsTheOneInstance) {
    constexpr int kThreads = 32;
    // Sized up front so that each thread writes a slot of its own and no lock is needed; the joins
    // make the writes visible here.
    std::vector<DownloadTracker*> seen(kThreads);
    std::vector<std::thread> threads;
    // Holds the threads back until all have been created, so that their calls overlap instead of
    // running one after another.
    std::atomic<bool> go{false};
    for (int i = 0; i < kThreads; ++i) {
        // i is captured by value because the loop goes on changing it while the threads run.
        threads.emplace_back([&, i] {
            while (!go) {
                std::this_thread::yield();
            }
            seen[i] = &DownloadTracker::sharedManager();
        });
    }
    go = true;
    for (auto& t : threads) {
        t.join();
    }
    std::set<DownloadTracker*> distinct(seen.begin(), seen.end());
    EXPECT_EQ(distinct.size(), 1u);
    EXPECT_EQ(*distinct.begin(), &DownloadTracker::sharedManager());
    // The owner is the only holder of the shared instance while no attempt runs.
    EXPECT_EQ(detail::TrackerAccess::sharedOwner().get(), &DownloadTracker::sharedManager());
    // A count of 1 needs sharedOwner() to give access to the owner itself, since a returned copy
    // would be a second holder. An attempt still running from an earlier test in the same process
    // would raise it too.
    EXPECT_EQ(detail::TrackerAccess::sharedOwner().use_count(), 1);
}

}  // namespace
}  // namespace quillfern
