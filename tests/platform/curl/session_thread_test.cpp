// The URL session's thread: tasks, completions and signals, and the
// session across exit and fork.
#include <gtest/gtest.h>

#include "platform/curl/url_session_fixture.h"
#include "support/cases.h"

namespace quillfern::url_session_tests {
namespace {

using testing::PrintTo;

// ---- Tasks, threads and completions ----

TEST_F(URLSessionTest, TaskDoesNothingUntilResumedAndRunsOnce) {
    auto session = mappedSession();
    Completions completions;
    auto task = session->dataTask(makeRequest(serviceURL("/once")), completions.completion());
    // Never resumed: a request for /never or a second outcome would show that creating a task is
    // enough to start it.
    auto idle = session->dataTask(makeRequest(serviceURL("/never")), completions.completion());
    // A default-constructed id stands for no thread, so the session may start its thread only when
    // a task is resumed.
    EXPECT_EQ(session->sessionThreadId(), std::thread::id()) << "no thread before a resume";
    task->resume();
    // The second resume must have no effect; otherwise /once would be requested, or its completion
    // called, twice.
    task->resume();
    ASSERT_TRUE(completions.waitFor(1));
    // A later exchange on the same thread proves that nothing else was queued.
    fetch(*session, makeRequest(serviceURL("/later")));
    EXPECT_EQ(completions.outcomes().size(), 1u);
    auto requests = service_.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].path, "/once");
    EXPECT_EQ(requests[1].path, "/later");
}

TEST_F(URLSessionTest, ThousandTasksFromSixteenThreadsAnsweredOnceEach) {
    constexpr int kThreads = 16;
    // The division rounds down to 62, and the added one gives 63 per thread, so 16 threads make
    // 1,008 tasks.
    constexpr int kPerThread = 1000 / kThreads + 1;  // 1,008 tasks
    constexpr int kTasks = kThreads * kPerThread;
    service_.setHandler(
        [](const RecordedRequest& request) { return ScriptedAnswer::text(200, request.path); });
    auto session = mappedSession();

    // Only calls is atomic. The body and thread id are plain fields, written before the atomic
    // counters are raised and read by the test after it has seen the final count.
    struct Record {
        std::atomic<int> calls{0};
        std::string body;
        std::thread::id thread;
    };
    // Created at full size, because an atomic member can't be moved and the completions write to
    // their slots while other tasks are still being started.
    std::vector<Record> records(kTasks);
    std::atomic<int> answered{0};
    std::mutex mutex;
    std::condition_variable allAnswered;

    std::set<std::thread::id> callers;
    std::mutex callersMutex;
    // Holds the threads back until all are created, so that they compete for the session's first
    // resume, the one that has to start its thread.
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            {
                std::lock_guard lock(callersMutex);
                callers.insert(std::this_thread::get_id());
            }
            while (!go.load()) {
                std::this_thread::yield();
            }
            for (int i = 0; i < kPerThread; ++i) {
                // Gives each task its own slot and path: thread 2 with i = 5 gets 2 * 63 + 5 =
                // 131, so its answer must be "/task/131".
                const int index = t * kPerThread + i;
                session
                    ->dataTask(makeRequest(serviceURL("/task/" + std::to_string(index))),
                               [&, index](DataPtr body, URLResponsePtr, ErrorPtr) {
                                   Record& record = records[index];
                                   record.body = textOf(body);
                                   record.thread = std::this_thread::get_id();
                                   record.calls.fetch_add(1);
                                   // fetch_add returns the value before the addition, so only the
                                   // completion that finds 1,007 notifies. It takes the mutex
                                   // first, so the notice can't fall between the waiter's check of
                                   // the count and its going to sleep.
                                   if (answered.fetch_add(1) + 1 == kTasks) {
                                       std::lock_guard lock(mutex);
                                       allAnswered.notify_all();
                                   }
                               })
                    ->resume();
            }
        });
    }
    go = true;
    for (auto& thread : threads) {
        thread.join();
    }
    {
        std::unique_lock lock(mutex);
        ASSERT_TRUE(allAnswered.wait_for(lock, 120s, [&] { return answered.load() == kTasks; }))
            << answered.load() << " answered";
    }
    // One more exchange after all: a second call of any completion would have
    // come before it.
    fetch(*session, makeRequest(serviceURL("/last")));

    const std::thread::id sessionThread = session->sessionThreadId();
    EXPECT_NE(sessionThread, std::thread::id());
    // No completion may run on a thread that called resume; the loop below then ties every
    // completion to the one session thread.
    EXPECT_EQ(callers.count(sessionThread), 0u);
    for (int i = 0; i < kTasks; ++i) {
        ASSERT_EQ(records[i].calls.load(), 1) << "task " << i;
        ASSERT_EQ(records[i].body, "/task/" + std::to_string(i));
        ASSERT_EQ(records[i].thread, sessionThread);
    }
    // Reused connections, never more than six to the host at once.
    EXPECT_LE(service_.maxOpenConnections(), 6);
    // This counts connections over the whole test, not just those open together, so 1,009
    // exchanges over at most six prove the reuse.
    EXPECT_LE(service_.connectionsAccepted(), 6);
}

TEST_F(URLSessionTest, WaitingForAConnectionDoesNotCountAsIdle) {
    // Twelve tasks, six connections: the second six wait 2 s for the first
    // six, then 2 s for their own answers, 4 s in all against a 3 s timeout.
    service_.setHandler(
        [](const RecordedRequest&) { return delayed(ScriptedAnswer::text(200, "{}"), 2s); });
    auto session = mappedSession();
    Completions completions;
    for (int i = 0; i < 12; ++i) {
        session
            ->dataTask(
                makeRequest(serviceURL("/slot/" + std::to_string(i)), "GET", std::nullopt, 3.0),
                completions.completion())
            ->resume();
    }
    ASSERT_TRUE(completions.waitFor(12));
    for (const auto& outcome : completions.outcomes()) {
        EXPECT_EQ(outcome.error, nullptr) << outcome.error->localizedDescription();
        EXPECT_EQ(textOf(outcome.body), "{}");
    }
    // With more than six connections no task would have to wait, and the test would prove nothing
    // about waiting.
    EXPECT_LE(service_.maxOpenConnections(), 6);
}

TEST_F(URLSessionTest, TaskStartedFromACompletion) {
    auto session = mappedSession();
    Completions completions;
    auto inner = completions.completion();
    session
        ->dataTask(makeRequest(serviceURL("/outer")),
                   [&, inner, outer = completions.completion()](
                       DataPtr body, URLResponsePtr response, ErrorPtr error) {
                       // This resume is called on the session thread itself, so it has to queue
                       // the task and return; blocking until the thread took it up would never
                       // end.
                       session->dataTask(makeRequest(serviceURL("/inner")), inner)->resume();
                       outer(std::move(body), std::move(response), std::move(error));
                   })
        ->resume();
    ASSERT_TRUE(completions.waitFor(2));
    // The outer outcome comes first: the inner completion needs the same thread, which is busy
    // until this one has returned.
    auto outcomes = completions.outcomes();
    EXPECT_EQ(outcomes[0].error, nullptr);
    EXPECT_EQ(outcomes[1].error, nullptr);
    EXPECT_EQ(outcomes[0].thread, outcomes[1].thread);
    auto requests = service_.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[1].path, "/inner");
}

TEST_F(URLSessionTest, SessionThreadBlocksEverySignal) {
    auto session = mappedSession();
    sigset_t callerBefore;
    // With a null new set the call changes nothing and only reads the current mask, whatever the
    // first argument says.
    pthread_sigmask(SIG_SETMASK, nullptr, &callerBefore);
    // Filled on the session thread before done reports the outcome, so it can be read once waitFor
    // has returned.
    std::optional<sigset_t> sessionMask;
    Completions completions;
    auto done = completions.completion();
    session
        ->dataTask(makeRequest(serviceURL("/")),
                   [&, done](DataPtr body, URLResponsePtr response, ErrorPtr error) {
                       sigset_t mask;
                       pthread_sigmask(SIG_SETMASK, nullptr, &mask);
                       sessionMask = mask;
                       done(std::move(body), std::move(response), std::move(error));
                   })
        ->resume();
    ASSERT_TRUE(completions.waitFor(1));
    ASSERT_TRUE(sessionMask.has_value());
    for (int signal : {SIGINT, SIGTERM, SIGHUP, SIGPIPE, SIGALRM, SIGCHLD, SIGUSR1, SIGUSR2}) {
        EXPECT_EQ(sigismember(&*sessionMask, signal), 1) << "signal " << signal;
    }
    sigset_t callerAfter;
    pthread_sigmask(SIG_SETMASK, nullptr, &callerAfter);
    // A new thread inherits its creator's mask, so blocking signals in the caller around the start
    // is a usual way to set it. This loop checks that the caller has its own mask back; sigset_t
    // has no comparison, hence signal by signal.
    for (int signal = 1; signal < SIGRTMIN; ++signal) {
        EXPECT_EQ(sigismember(&callerAfter, signal), sigismember(&callerBefore, signal))
            << "the caller's mask changed for signal " << signal;
    }
}

TEST_F(URLSessionTest, ThrowingCompletionLeavesTheSessionRunning) {
    auto session = mappedSession();
    std::mutex mutex;
    std::condition_variable changed;
    int thrown = 0;
    for (int i = 0; i < 3; ++i) {
        session
            ->dataTask(makeRequest(serviceURL("/throw")),
                       [&](DataPtr, URLResponsePtr, ErrorPtr) {
                           {
                               std::lock_guard lock(mutex);
                               ++thrown;
                           }
                           changed.notify_all();
                           throw std::runtime_error("host fault");
                       })
            ->resume();
    }
    {
        std::unique_lock lock(mutex);
        ASSERT_TRUE(changed.wait_for(lock, kAnswerWait, [&] { return thrown == 3; }));
    }
    // Needs a live session thread, so it shows that three exceptions in a row did not end it. It
    // also runs after the last throwing completion has finished with the mutex and the condition
    // variable.
    Outcome outcome = fetch(*session, makeRequest(serviceURL("/after")));
    EXPECT_EQ(outcome.error, nullptr);
    EXPECT_EQ(textOf(outcome.body), "{}");
}

TEST_F(URLSessionTest, DestroyingTheSessionEndsItsTasksWithoutCompletions) {
    service_.setHandler([](const RecordedRequest&) { return ScriptedAnswer::stalled(); });
    // Declared outside the block so that it outlives the session: a completion called during the
    // destructor would still be recorded, and fail the check at the end.
    Completions completions;
    {
        auto session = mappedSession();
        for (int i = 0; i < 10; ++i) {
            session->dataTask(makeRequest(serviceURL("/stall")), completions.completion())
                ->resume();
        }
        // Six, not ten, because the session opens at most six connections to the host and no
        // stalled one comes free. The session is thus destroyed with six tasks running and four
        // still waiting.
        ASSERT_TRUE(service_.waitForRequests(6));
    }
    EXPECT_TRUE(completions.outcomes().empty());
}

// ---- Processes: exit and fork ----

std::map<std::string, std::optional<std::string>> helperEnvironment(
    const TrackingService& service) {
    auto environment = kNoProxy;
    environment["SSL_CERT_FILE"] = service.caFile();
    // The fork test's child starts a thread in a process that had several;
    // ThreadSanitizer supports that when told to.
    const char* tsan = std::getenv("TSAN_OPTIONS");
    // Appended to the options already set, with a colon between, so those keep their effect. When
    // none are set the value is ":die_after_fork=0".
    environment["TSAN_OPTIONS"] = std::string(tsan ? tsan : "") + ":die_after_fork=0";
    return environment;
}

// Whether `count` requests whose path starts with `prefix` arrive in time.
bool waitForPaths(const TrackingService& service, const std::string& prefix, std::size_t count,
                  std::chrono::milliseconds timeout = 20s) {
    // The steady clock keeps the limit right even if the system time is changed during the wait.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        auto requests = service.requests();
        if (static_cast<std::size_t>(std::count_if(
                requests.begin(), requests.end(),
                [&](const auto& r) { return r.path.starts_with(prefix); })) >= count) {
            return true;
        }
        // Checked after the count, so the requests are looked at once even with a timeout of 0 ms,
        // which the exit test relies on.
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(10ms);
    }
}

struct ExitCase {
    const char* name;
    // The helper's command.
    const char* command;
};

// URLSessionTest is already a gtest fixture, so only the parameter interface is added;
// TestWithParam would bring in a second Test base.
class ExitTest : public URLSessionTest, public ::testing::WithParamInterface<ExitCase> {};

TEST_P(ExitTest, EndsPromptlyWithTasksInFlight) {
    service_.setHandler([&](const RecordedRequest& request) {
        if (request.path.starts_with("/chain/")) {
            return ScriptedAnswer::text(200, "next");
        }
        // The result of the wait is not used: after 20 s the probe is answered anyway, and the
        // last check of the test reports the missing /stall/ requests.
        if (request.path == "/probe") {
            // Answered once the six connections to 127.0.0.1 hold a request each.
            waitForPaths(service_, "/stall/", 6);
            return ScriptedAnswer::text(200, "probe");
        }
        // Keeps the session thread busy reading while the process exits.
        return trickled(ScriptedAnswer::text(200, std::string(1'000'000, 't')), 1ms);
    });
    // The bound only stops a hang; exit itself takes milliseconds.
    auto result = testing::runProcess(QUILLFERN_URL_SESSION_HELPER,
                                      {GetParam().command, std::to_string(service_.port())},
                                      helperEnvironment(service_), 60s);
    EXPECT_FALSE(result.timedOut);
    // Checked apart from the exit code, so that a crash while the process shuts down shows which
    // signal ended it.
    EXPECT_EQ(result.signal, std::nullopt) << result.err;
    EXPECT_EQ(result.exitCode, 0) << result.err;
    // The process has ended by now, so one look without waiting is enough. It guards against a
    // pass in which the helper left before its tasks had started.
    EXPECT_TRUE(waitForPaths(service_, "/stall/", 6, 0ms)) << "the tasks were in flight at exit";
}

INSTANTIATE_TEST_SUITE_P(Exit, ExitTest,
                         ::testing::Values(ExitCase{.name = "ExitReturn", .command = "exit-return"},
                                           ExitCase{.name = "ExitCall", .command = "exit-call"},
                                           ExitCase{.name = "ExitInCompletion",
                                                    .command = "exit-in-completion"},
                                           ExitCase{.name = "ExitWhileCompletionHangs",
                                                    .command = "exit-while-completion-hangs"}),
                         testing::CaseName());

TEST_F(URLSessionTest, ChildAfterForkGetsItsAnswer) {
    service_.setHandler([&](const RecordedRequest& request) {
        // Polls up to 200 times at 50 ms, about 10 s, for the child's request. If none comes,
        // /slow is answered all the same, so the helper isn't held for good and the checks below
        // report what is missing.
        if (request.path == "/slow") {
            // The parent's exchange stays open until the child has been served.
            for (int i = 0; i < 200; ++i) {
                auto requests = service_.requests();
                if (std::any_of(requests.begin(), requests.end(),
                                [](const auto& r) { return r.path == "/child"; })) {
                    break;
                }
                std::this_thread::sleep_for(50ms);
            }
        }
        // Answers with the path less its slash, so "/child" gets "child" and each exchange has a
        // body of its own.
        return ScriptedAnswer::text(200, request.path.substr(1));
    });
    auto result =
        testing::runProcess(QUILLFERN_URL_SESSION_HELPER, {"fork", std::to_string(service_.port())},
                            helperEnvironment(service_), 120s);
    EXPECT_FALSE(result.timedOut);
    EXPECT_EQ(result.exitCode, 0) << result.err;

    // Maps each path to the connection that carried it; a path asked for twice would keep only its
    // last connection.
    std::map<std::string, int> connectionOf;
    for (const auto& request : service_.requests()) {
        connectionOf[request.path] = request.connection;
    }
    // Checked before the lookups, since operator[] would quietly add a path that is not there with
    // connection 0.
    ASSERT_EQ(connectionOf.size(), 4u);
    // The child opened a connection of its own; the parent's one still served
    // the parent afterwards.
    EXPECT_NE(connectionOf["/child"], connectionOf["/first"]);
    // The parent's /slow exchange is held open for the child's request, so a shared connection
    // would mix two processes' data in one TLS stream.
    EXPECT_NE(connectionOf["/child"], connectionOf["/slow"]);
    // If the child had shut down the connection it inherited, it would have ended it for the
    // parent too, and /after would have needed a new one.
    EXPECT_EQ(connectionOf["/after"], connectionOf["/first"]);
}

}  // namespace
}  // namespace quillfern::url_session_tests
