// Stress: many threads, many overlapping attempts, and a soak of the whole
// road, with the library's real layers where the behaviour depends on them.
//
// Counts are divided by QUILLFERN_STRESS_DIVISOR (1 in a plain build, 10
// under ThreadSanitizer, whose bookkeeping makes every synchronised step
// many times dearer); the soak runs for QUILLFERN_SOAK_SECONDS seconds from
// the environment (default 3; 60 for the full soak).
#include <quillfern/DownloadTracker.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <set>
#include <thread>
#include <vector>

#include "faults/live_platform.h"
#include "support/doubles.h"
#include "tracker/completion.h"

#ifndef QUILLFERN_STRESS_DIVISOR
#define QUILLFERN_STRESS_DIVISOR 1
#endif

namespace quillfern::faults {
namespace {

using testing::RecordedRequest;
using testing::ScriptedAnswer;
using namespace std::chrono_literals;

constexpr std::size_t kMiB = 1024 * 1024;

#if defined(__SANITIZE_ADDRESS__)
// Freed memory stays in AddressSanitizer's quarantine (256 MiB by default)
// before it is used again, each thread keeps allocator caches of its own, and
// the shadow of all of it is resident too: a million calls from 32 threads
// grow resident memory by some 450 MiB without anything being leaked. Leaks
// are measured by the allocator's own count of bytes in use instead; this
// bound only catches a runaway.
constexpr std::size_t kResidentSlack = 1024 * kMiB;
#else
constexpr std::size_t kResidentSlack = 64 * kMiB;
#endif

std::size_t grownBy(std::size_t before, std::size_t after) {
    return after > before ? after - before : 0;
}

TEST(Stress, AMillionAlreadyTrackedCallsFromThirtyTwoThreads) {
    testing::FakePlatform platform;
    platform.bundle->identifier = kBundleId;
    platform.defaults->set(kLaunchKey, true);
    DownloadTracker& tracker = DownloadTracker::sharedManager();

    constexpr std::size_t kThreads = 32;
    constexpr std::size_t kCalls = 1'000'000 / QUILLFERN_STRESS_DIVISOR;
    std::vector<std::atomic<std::uint8_t>> calls(kCalls);
    std::atomic<std::size_t> wrongAnswers{0};

    // Calls [from, to) spread over the threads; each handler counts itself.
    auto run = [&](std::size_t from, std::size_t to) {
        std::vector<std::thread> threads;
        for (std::size_t t = 0; t < kThreads; ++t) {
            threads.emplace_back([&, t] {
                for (std::size_t i = from + t; i < to; i += kThreads) {
                    tracker.logDownload([&, i](std::any result, ErrorPtr error) {
                        calls[i].fetch_add(1, std::memory_order_relaxed);
                        if (result.has_value() || !error || error->code() != 477) {
                            wrongAnswers.fetch_add(1, std::memory_order_relaxed);
                        }
                    });
                }
            });
        }
        for (auto& thread : threads) {
            thread.join();
        }
    };

    // A tenth first, so that every cache and pool has reached its size.
    run(0, kCalls / 10);
    const std::size_t heapBefore = heapBytesInUse();
    const std::size_t residentBefore = residentBytes();
    run(kCalls / 10, kCalls);
    const std::size_t heapAfter = heapBytesInUse();
    const std::size_t residentAfter = residentBytes();

    std::size_t notOnce = 0;
    for (const auto& count : calls) {
        notOnce += count.load() != 1 ? 1 : 0;
    }
    EXPECT_EQ(notOnce, 0u);
    EXPECT_EQ(wrongAnswers.load(), 0u);
    EXPECT_EQ(platform.session->tasksCreated(), 0);
    // Nothing per call is kept: a leak of even 16 bytes a call would show as
    // more than 14 MiB here.
    EXPECT_LT(grownBy(heapBefore, heapAfter), 4 * kMiB)
        << heapBefore << " -> " << heapAfter << " bytes in use";
    EXPECT_LT(grownBy(residentBefore, residentAfter), kResidentSlack)
        << residentBefore << " -> " << residentAfter << " bytes resident";
}

TEST(Stress, TenThousandOverlappingAttemptsWithTheFlagClear) {
    LivePlatform live;
    // Refused answers: the flag stays clear, so every call starts an attempt.
    live.service.setHandler(
        [](const RecordedRequest&) { return ScriptedAnswer::text(200, "not now", "text/plain"); });
    DownloadTracker& tracker = DownloadTracker::sharedManager();
    // One attempt first, so that the session thread is running.
    OutcomeLog warmUp;
    tracker.logDownload(warmUp.handler());
    ASSERT_TRUE(warmUp.waitFor(1));
    const std::size_t threadsBefore = threadCount();

    constexpr std::size_t kCallers = 16;
    constexpr std::size_t kAttempts = 10'000 / QUILLFERN_STRESS_DIVISOR;
    OutcomeLog log(live.defaults);
    std::vector<CompletionHandler> handlers;
    for (std::size_t i = 0; i < kAttempts; ++i) {
        handlers.push_back(log.handler());
    }
    std::atomic<bool> go{false};
    std::vector<std::thread> callers;
    for (std::size_t t = 0; t < kCallers; ++t) {
        callers.emplace_back([&, t] {
            while (!go.load()) {
                std::this_thread::yield();
            }
            for (std::size_t i = t; i < kAttempts; i += kCallers) {
                tracker.logDownload(std::move(handlers[i]));
            }
        });
    }
    go = true;
    for (auto& caller : callers) {
        caller.join();
    }
    std::size_t peakThreads = threadCount();
    // Bounded by the wait for each answer, not by a deadline on the whole.
    while (!log.waitFor(kAttempts, 100ms)) {
        peakThreads = std::max(peakThreads, threadCount());
        ASSERT_TRUE(log.waitFor(log.count() + 1, kAnswerWait)) << log.count() << " answered";
    }
    ASSERT_TRUE(log.waitUntilReleased());

    EXPECT_EQ(log.callsPerHandler(), std::vector<int>(kAttempts, 1));
    std::set<std::thread::id> threads;
    std::size_t failures = 0;
    for (const Outcome& outcome : log.outcomes()) {
        threads.insert(outcome.thread);
        failures += outcome.text == tracker::kFailureMessage && outcome.error &&
                            outcome.error->code() == 3840
                        ? 1
                        : 0;
    }
    EXPECT_EQ(failures, kAttempts);
    // Every answer came on the one session thread, and no thread was added
    // but the service's own for new connections (at most 6 per host).
    EXPECT_EQ(threads, std::set<std::thread::id>{live.session->sessionThreadId()});
    EXPECT_LE(peakThreads, threadsBefore + kCallers + 6);
    EXPECT_LE(threadCount(), threadsBefore + 6);
    EXPECT_EQ(live.service.requestCount(), kAttempts + 1);
    EXPECT_LE(live.service.maxOpenConnections(), 6);
    EXPECT_FALSE(live.flagInFile());
    EXPECT_TRUE(live.otherEntriesKept());
}

double soakSeconds() {
    const char* text = std::getenv("QUILLFERN_SOAK_SECONDS");
    const double seconds = text != nullptr ? std::atof(text) : 0.0;
    return seconds > 0.0 ? seconds : 3.0;
}

TEST(Stress, SoakOfReportTrackResetAndReportAgain) {
    // The service runs in a process of its own: it keeps every request it
    // got, which must not count as this process's growth.
    ExternalService service(QUILLFERN_TRACKING_SERVICE_PROGRAM, endpointHostAndPort().first);
    LivePlatformOptions options;
    options.caFile = service.caFile();
    options.connectTo = "127.0.0.1:" + std::to_string(service.port());
    LivePlatform live(options);
    DownloadTracker& tracker = DownloadTracker::sharedManager();
    const std::string reset = plistWith(otherEntries());
    const auto entriesWithoutFlag = entriesOf(reset);

    // One round: a report that is accepted, an already-tracked call, and a
    // reset by someone else (the file replaced without the flag).
    std::size_t rounds = 0;
    auto round = [&] {
        OutcomeLog log(live.defaults);
        tracker.logDownload(log.handler());
        ASSERT_TRUE(log.waitFor(1));
        tracker.logDownload(log.handler());
        ASSERT_EQ(log.count(), 2u);
        ASSERT_TRUE(log.waitUntilReleased());
        const std::vector<Outcome> outcomes = log.outcomes();
        ASSERT_EQ(outcomes[0].text, tracker::kSuccessMessage);
        ASSERT_NE(outcomes[1].error, nullptr);
        ASSERT_EQ(outcomes[1].error->code(), 477);
        auto entries = entriesInFile(live.defaultsPath);
        ASSERT_TRUE(entries.has_value());
        ASSERT_EQ(entries->erase(kLaunchKey), 1u);
        ASSERT_EQ(entries, entriesWithoutFlag);
        const std::string next = live.defaultsPath + ".reset";
        writeFile(next, reset);
        ASSERT_EQ(std::rename(next.c_str(), live.defaultsPath.c_str()), 0);
        ++rounds;
    };

    round();
    ASSERT_FALSE(::testing::Test::HasFatalFailure());
    const std::size_t fdsBefore = openFileDescriptors();
    const std::size_t threadsBefore = threadCount();
    const std::size_t heapBefore = heapBytesInUse();
    const std::size_t residentBefore = residentBytes();

    const auto end = std::chrono::steady_clock::now() +
                     std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                         std::chrono::duration<double>(soakSeconds()));
    while (std::chrono::steady_clock::now() < end) {
        round();
        ASSERT_FALSE(::testing::Test::HasFatalFailure()) << "in round " << rounds;
    }
    ::testing::Test::RecordProperty("rounds", static_cast<int>(rounds));
    ::testing::Test::RecordProperty("heapGrowthBytes",
                                    static_cast<int>(grownBy(heapBefore, heapBytesInUse())));
    ::testing::Test::RecordProperty("residentGrowthBytes",
                                    static_cast<int>(grownBy(residentBefore, residentBytes())));

    EXPECT_EQ(service.requestCount(), rounds);
    EXPECT_EQ(live.service.requestCount(), 0u);
    // A connection the session replaced may briefly hold one descriptor more.
    EXPECT_LE(openFileDescriptors(), fdsBefore + 2);
    EXPECT_LE(threadCount(), threadsBefore + 1);
    EXPECT_EQ(zombieThreads(), 0u);
    EXPECT_LT(grownBy(heapBefore, heapBytesInUse()), 4 * kMiB);
    EXPECT_LT(grownBy(residentBefore, residentBytes()), kResidentSlack);
}

}  // namespace
}  // namespace quillfern::faults
