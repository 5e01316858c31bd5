// The URL session on libcurl: the public session object, its data tasks,
// and the session thread with its exit and fork handling. The thread's work
// is the engine's (engine.h); one exchange is a transfer (transfer.h).
//
// Threads: every exchange of a session runs on one thread of its own, started
// by the first resumed task, that drives a libcurl multi handle and runs the
// completions. Callers only hand resumed tasks over (under the session's
// mutex) and wake the thread with curl_multi_wakeup.
//
// Exit: libcurl is initialised once, and an atexit handler registered right
// after that stops every session thread before the global cleanups of OpenSSL
// and the C++ runtime run (atexit handlers run in reverse order). libcurl's
// own global cleanup is never called, so it can never run under a transfer.
//
// Fork: pthread_atfork handlers hold every session still between libcurl
// calls while the process forks; in the child the parent's thread, multi
// handle and connections are left untouched (their sockets are shared with
// the parent) and the next resumed task starts a fresh thread.
#include "platform/curl/curl_url_session.h"

#include <curl/curl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <utility>

#include "platform/curl/engine.h"
#include "platform/curl/transfer.h"

namespace quillfern::platform::curl_impl {
namespace {

// How long exit waits for a completion that is running on the session thread.
constexpr auto kExitWaitForCompletion = std::chrono::seconds(2);
// The name of a session thread in top -H, gdb and crash reports (at most 15
// characters).
constexpr const char* kThreadName = "quillfern-url";

// Process-wide state. Never destroyed: session threads may still use it
// while the process exits.
struct Globals {
    std::mutex mutex;
    std::vector<std::weak_ptr<CurlURLSession::Core>> cores;
    // Held by the fork handlers between prepare and parent/child.
    std::vector<std::shared_ptr<CurlURLSession::Core>> forking;
    // Completions of tasks cut off by exit: kept, never run nor destroyed,
    // since what they hold may already be gone.
    std::mutex cutOffMutex;
    std::vector<DataTaskCompletion> cutOff;
};

Globals& globals() {
    static auto* instance = new Globals;
    return *instance;
}

void keepCutOff(DataTaskCompletion completion) {
    if (!completion) {
        return;
    }
    Globals& g = globals();
    std::lock_guard lock(g.cutOffMutex);
    try {
        g.cutOff.push_back(std::move(completion));
    } catch (...) {
        // Out of memory while exiting: the completion is dropped instead.
    }
}

// Takes the completion over and lets it go.
void dropCompletion(DataTaskCompletion) {}  // NOLINT(performance-unnecessary-value-param)

}  // namespace

class CurlURLSession::Core : public std::enable_shared_from_this<CurlURLSession::Core> {
  public:
    explicit Core(Options options) : options_(std::move(options)), pid_(getpid()) {}

    ~Core() {
        // Reached only once no thread runs for this core in this process.
        if (thread_ && thread_->joinable()) {
            leftovers_.threads.push_back(thread_.release());
        }
    }

    Core(const Core&) = delete;
    Core& operator=(const Core&) = delete;

    void submit(std::unique_ptr<Transfer> transfer) {
        std::lock_guard lock(mutex_);
        if (closed_) {
            if (exiting_) {
                keepCutOff(std::move(transfer->completion));
            }
            return;
        }
        if (pid_ != getpid()) {
            // Forked without the fork handlers having run.
            forgetParentLocked();
        }
        incoming_.push_back(std::move(transfer));
        if (engine_ == nullptr) {
            startThreadLocked();
        } else if (!wakePending_) {
            wakePending_ = true;
            curl_multi_wakeup(engine_->multi());
        }
    }

    std::thread::id threadId() {
        std::lock_guard lock(mutex_);
        return pid_ == getpid() ? threadId_ : std::thread::id();
    }

    // The session object is going away: stop the thread, drop every task.
    void shutdown() {
        std::unique_lock lock(mutex_);
        closed_ = true;
        auto pending = std::move(incoming_);
        std::unique_ptr<std::thread> thread;
        if (pid_ == getpid() && engine_ != nullptr) {
            stopRequested_ = true;
            curl_multi_wakeup(engine_->multi());
            thread = std::move(thread_);
        }
        lock.unlock();
        if (thread) {
            if (thread->get_id() == std::this_thread::get_id()) {
                // Destroyed from one of its own completions: the thread ends
                // once that completion returns.
                thread->detach();
            } else {
                thread->join();
            }
        }
    }

    // The process is exiting: stop the thread without running completions.
    void stopForExit() {
        std::unique_lock lock(mutex_);
        exiting_ = true;
        closed_ = true;
        for (auto& transfer : incoming_) {
            keepCutOff(std::move(transfer->completion));
        }
        incoming_.clear();
        if (pid_ != getpid() || engine_ == nullptr || !thread_) {
            return;
        }
        stopRequested_ = true;
        curl_multi_wakeup(engine_->multi());
        if (threadId_ == std::this_thread::get_id()) {
            // exit() called from a completion: this thread is the one exiting.
            return;
        }
        if (!finished_.wait_for(lock, kExitWaitForCompletion, [&] { return threadDone_; })) {
            if (inCompletion_) {
                // A completion that does not return must not hold up the exit;
                // its thread will touch nothing once it does.
                abandonedAtExit_ = true;
                leftovers_.threads.push_back(thread_.release());
                return;
            }
            finished_.wait(lock, [&] { return threadDone_; });
        }
        auto thread = std::move(thread_);
        lock.unlock();
        thread->join();
    }

    // Fork handlers: hold the session between libcurl calls while forking.
    void prepareFork() {
        mutex_.lock();
        curlMutex_.lock();
    }

    void afterForkInParent() {
        curlMutex_.unlock();
        mutex_.unlock();
    }

    void afterForkInChild() {
        forgetParentLocked();
        curlMutex_.unlock();
        mutex_.unlock();
    }

  private:
    // Leaves the parent's thread, multi handle, connections and tasks alone:
    // they belong to the parent. The next task starts anew.
    void forgetParentLocked() {
        if (thread_) {
            leftovers_.threads.push_back(thread_.release());
        }
        if (engine_ != nullptr) {
            leftovers_.engines.push_back(engine_);
            engine_ = nullptr;
        }
        for (auto& transfer : incoming_) {
            leftovers_.transfers.push_back(transfer.release());
        }
        incoming_.clear();
        threadId_ = std::thread::id();
        stopRequested_ = false;
        threadDone_ = false;
        wakePending_ = false;
        inCompletion_ = false;
        pid_ = getpid();
    }

    void startThreadLocked() {
        auto engine = std::make_unique<Engine>(options_);
        if (engine->multi() == nullptr) {
            // Tasks wait until a later resume manages to start the thread.
            return;
        }
        // The thread starts with every signal blocked, so that the host's
        // signals are never delivered to it.
        sigset_t all;
        sigset_t previous;
        sigfillset(&all);
        pthread_sigmask(SIG_SETMASK, &all, &previous);
        try {
            thread_ = std::make_unique<std::thread>(&Core::run, this, shared_from_this(),
                                                    engine.get(), pid_);
        } catch (...) {
            pthread_sigmask(SIG_SETMASK, &previous, nullptr);
            return;
        }
        pthread_sigmask(SIG_SETMASK, &previous, nullptr);
        engine_ = engine.release();
        threadId_ = thread_->get_id();
        threadDone_ = false;
        stopRequested_ = false;
        wakePending_ = false;
    }

    // The session thread. `self` keeps the core alive while it runs.
    void run(const std::shared_ptr<Core>& self, Engine* engine, pid_t pid) {
        (void)self;
        pthread_setname_np(pthread_self(), kThreadName);
        std::unique_ptr<Engine> owned(engine);
        for (;;) {
            std::deque<std::unique_ptr<Transfer>> fresh;
            {
                std::lock_guard lock(mutex_);
                if (pid_ != pid) {
                    static_cast<void>(
                        owned.release());  // in a forked child: the engine is the parent's
                    return;
                }
                if (stopRequested_) {
                    break;
                }
                fresh.swap(incoming_);
                wakePending_ = false;
            }
            std::vector<Delivery> deliveries;
            int wait = 0;
            {
                std::lock_guard curl(curlMutex_);
                for (auto& transfer : fresh) {
                    engine->enqueue(std::move(transfer));
                }
                engine->perform();
                deliveries = engine->takeDeliveries();
                wait = engine->pollTimeout();
            }
            if (!deliver(deliveries, pid)) {
                static_cast<void>(owned.release());
                return;
            }
            // Sleeps until a socket is ready, a timer is due or a resume wakes it;
            // after completions, looks again at once (they may have taken a while).
            if (deliveries.empty()) {
                curl_multi_poll(engine->multi(), nullptr, 0, wait, nullptr);
            }
        }
        bool exiting;
        {
            std::lock_guard lock(mutex_);
            if (abandonedAtExit_) {
                static_cast<void>(owned.release());
                return;
            }
            exiting = exiting_;
            engine_ = nullptr;
        }
        {
            std::lock_guard curl(curlMutex_);
            engine->close(exiting ? &keepCutOff : &dropCompletion);
            owned.reset();
        }
        {
            std::lock_guard lock(mutex_);
            threadDone_ = true;
        }
        finished_.notify_all();
    }

    // Runs completions, one by one, unless the session is stopping. False
    // when the process turned out to be a forked child.
    bool deliver(std::vector<Delivery>& deliveries, pid_t pid) {
        for (auto& delivery : deliveries) {
            {
                std::lock_guard lock(mutex_);
                if (stopRequested_) {
                    if (exiting_) {
                        keepCutOff(std::move(delivery.completion));
                    }
                    continue;
                }
                inCompletion_ = true;
            }
            try {
                delivery.completion(std::move(delivery.body), std::move(delivery.response),
                                    std::move(delivery.error));
            } catch (...) {
                // The completion's own failure ends with it; the session goes on.
            }
            // Released right after it ran, as Foundation's URL session does.
            delivery.completion = nullptr;
            std::lock_guard lock(mutex_);
            inCompletion_ = false;
            if (pid_ != pid) {
                return false;
            }
        }
        return true;
    }

    const Options options_;
    std::mutex mutex_;
    // Held by the session thread while it is inside libcurl (not while it
    // sleeps), and by the fork handlers.
    std::mutex curlMutex_;
    std::condition_variable finished_;
    std::deque<std::unique_ptr<Transfer>> incoming_;
    Engine* engine_ = nullptr;
    std::unique_ptr<std::thread> thread_;
    std::thread::id threadId_;
    pid_t pid_;
    bool wakePending_ = false;
    bool stopRequested_ = false;
    bool threadDone_ = false;
    bool inCompletion_ = false;
    bool closed_ = false;
    bool exiting_ = false;
    bool abandonedAtExit_ = false;
    // What a fork or an exit left behind; kept so that nothing of it is
    // destroyed while it may still be in use.
    struct {
        std::vector<std::thread*> threads;
        std::vector<Engine*> engines;
        std::vector<Transfer*> transfers;
    } leftovers_;
};

namespace {

std::vector<std::shared_ptr<CurlURLSession::Core>> liveCores(Globals& g) {
    std::vector<std::shared_ptr<CurlURLSession::Core>> cores;
    for (const auto& weak : g.cores) {
        if (auto core = weak.lock()) {
            cores.push_back(std::move(core));
        }
    }
    return cores;
}

void stopSessionsForExit() {
    Globals& g = globals();
    std::vector<std::shared_ptr<CurlURLSession::Core>> cores;
    {
        std::lock_guard lock(g.mutex);
        cores = liveCores(g);
    }
    for (auto& core : cores) {
        core->stopForExit();
    }
    // The cores stay referenced: nothing of a session is destroyed at exit.
    static auto* kept = new std::vector<std::shared_ptr<CurlURLSession::Core>>;
    kept->insert(kept->end(), cores.begin(), cores.end());
}

void prepareFork() {
    Globals& g = globals();
    g.mutex.lock();
    g.forking = liveCores(g);
    for (auto& core : g.forking) {
        core->prepareFork();
    }
    g.cutOffMutex.lock();
}

// Lets the sessions go on, in the parent or in the new child.
void afterFork(bool inChild) {
    Globals& g = globals();
    g.cutOffMutex.unlock();
    for (auto& core : g.forking) {
        if (inChild) {
            core->afterForkInChild();
        } else {
            core->afterForkInParent();
        }
    }
    auto held = std::move(g.forking);
    g.forking.clear();
    g.mutex.unlock();
}

void ensureCurlGlobal() {
    static std::once_flag once;
    std::call_once(once, [] {
        curl_global_init(CURL_GLOBAL_DEFAULT);
        // Registered after libcurl (and through it OpenSSL) registered theirs,
        // so it runs before them.
        std::atexit([] { stopSessionsForExit(); });
        pthread_atfork([] { prepareFork(); }, [] { afterFork(false); }, [] { afterFork(true); });
    });
}

}  // namespace

CurlURLSession::Options CurlURLSession::Options::fromEnvironment() {
    Options options;
    auto variable = [](const char* name) -> std::optional<std::string> {
        const char* value = std::getenv(name);  // NOLINT(concurrency-mt-unsafe)
        if (value == nullptr || *value == '\0') {
            return std::nullopt;
        }
        return std::string(value);
    };
    options.caFile = variable("SSL_CERT_FILE");
    options.caDirectory = variable("SSL_CERT_DIR");
    return options;
}

CurlURLSession::CurlURLSession(Options options) {
    ensureCurlGlobal();
    core_ = std::make_shared<Core>(std::move(options));
    Globals& g = globals();
    std::lock_guard lock(g.mutex);
    g.cores.erase(std::remove_if(g.cores.begin(), g.cores.end(),
                                 [](const auto& weak) { return weak.expired(); }),
                  g.cores.end());
    g.cores.push_back(core_);
}

CurlURLSession::~CurlURLSession() {
    core_->shutdown();
}

namespace {

class CurlDataTask : public URLSessionDataTask {
  public:
    CurlDataTask(std::shared_ptr<CurlURLSession::Core> core, URLRequest request,
                 DataTaskCompletion completion)
        : core_(std::move(core)),
          transfer_(std::make_unique<Transfer>(std::move(request), std::move(completion))) {}

    void resume() override;

  private:
    std::shared_ptr<CurlURLSession::Core> core_;
    std::mutex mutex_;
    std::unique_ptr<Transfer> transfer_;
};

}  // namespace

std::shared_ptr<URLSessionDataTask> CurlURLSession::dataTask(URLRequest request,
                                                             DataTaskCompletion completion) {
    return std::make_shared<CurlDataTask>(core_, std::move(request), std::move(completion));
}

std::thread::id CurlURLSession::sessionThreadId() const {
    return core_->threadId();
}

namespace {

void CurlDataTask::resume() {
    std::unique_ptr<Transfer> transfer;
    {
        std::lock_guard lock(mutex_);
        transfer = std::move(transfer_);
    }
    if (!transfer) {
        return;  // already resumed
    }
    try {
        core_->submit(std::move(transfer));
    } catch (...) {
        // Out of memory: the task cannot start.
    }
}

}  // namespace

}  // namespace quillfern::platform::curl_impl
