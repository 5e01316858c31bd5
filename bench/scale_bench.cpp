// Many overlapping flag-clear reports against the local HTTPS service.
//
//   quillfern_bench_scale library N           N logDownload calls, back to back
//   quillfern_bench_scale multi N BODYFILE    the same POSTs through one libcurl
//                                             multi handle with the session's
//                                             connection limit, a handle reused
//                                             per slot (the floor)
//   quillfern_bench_scale multi-fresh N BODYFILE  the same, a new handle per POST
//   quillfern_bench_scale multi-all N BODYFILE  the same, all N handles added at once
//   quillfern_bench_scale threads N BODYFILE  one thread and one easy handle per POST
//   quillfern_bench_scale library-waiting N   memory held by N tasks that wait
//   quillfern_bench_scale multi-waiting N BODYFILE  ... by N pending easy handles
//
// Prints one JSON object. Every run starts with one exchange that opens the
// first connection (not counted); then the clock and the peak-memory mark are
// reset. The flag stays clear: the user defaults read a real file without
// the flag and drop writes.
//
// The waiting runs send to a loopback listener that never accepts, so that
// every connection slot is taken by an exchange that cannot progress and the
// N tasks after them only wait; they report the heap growth per waiting task.
#include <curl/curl.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <quillfern/DownloadTracker.h>
#include <nlohmann/json.hpp>

#include "download_check/download_check_request.h"
#include "platform/curl/curl_url_session.h"
#include "platform/plist/file_user_defaults.h"
#include "seams/services_override.h"
#include "support/bench_support.h"
#include "support/curl_floor.h"

namespace {

namespace bench = quillfern::bench;
namespace platform = quillfern::platform;
namespace curl_impl = quillfern::platform::curl_impl;
namespace plist_impl = quillfern::platform::plist_impl;
namespace download_check = quillfern::download_check;
using quillfern::DownloadTracker;
using quillfern::ErrorPtr;

// The session's own limit of exchanges at once per host.
const long kConnectionLimit = curl_impl::CurlURLSession::Options{}.maxConnectionsPerHost;

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "scale: %s\n", what);
    std::exit(1);
}

// Resets the peak resident size of this process to its current size.
void resetPeakMemory() {
    std::ofstream("/proc/self/clear_refs") << "5";
}

// CPU time used so far by the calling thread, and by the whole process.
std::int64_t cpuNs(int who) {
    rusage usage{};
    ::getrusage(who, &usage);
    return (static_cast<std::int64_t>(usage.ru_utime.tv_sec) + usage.ru_stime.tv_sec) *
               1'000'000'000 +
           (static_cast<std::int64_t>(usage.ru_utime.tv_usec) + usage.ru_stime.tv_usec) * 1000;
}

// CPU figures of one run: the host's thread and every other thread.
class CpuMeter {
  public:
    CpuMeter() : thread_(cpuNs(RUSAGE_THREAD)), process_(cpuNs(RUSAGE_SELF)) {}
    void record(nlohmann::json& out) const {
        const std::int64_t thread = cpuNs(RUSAGE_THREAD) - thread_;
        out["host_thread_cpu_ns"] = thread;
        // The two clocks tick apart; a few microseconds below zero mean none.
        out["other_threads_cpu_ns"] =
            std::max<std::int64_t>(0, cpuNs(RUSAGE_SELF) - process_ - thread);
    }

  private:
    std::int64_t thread_;
    std::int64_t process_;
};

// Completion times by request, and the highest thread count seen meanwhile.
class Tally {
  public:
    explicit Tally(std::size_t count) : start_(count), done_(count) {}

    void started(std::size_t i) { start_[i] = bench::nowNs(); }
    void finished(std::size_t i, bool ok) {
        done_[i] = bench::nowNs();
        std::lock_guard lock(mutex_);
        ++answered_;
        if (ok) {
            ++succeeded_;
        }
        if (answered_ == done_.size()) {
            allDone_.notify_all();
        }
    }
    void sampleThreads() {
        const int now = bench::threadCount();
        int seen = peakThreads_.load(std::memory_order_relaxed);
        while (now > seen && !peakThreads_.compare_exchange_weak(seen, now)) {
        }
    }
    // Waits for every answer, sampling the thread count each millisecond.
    void waitAll() {
        std::unique_lock lock(mutex_);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
        while (answered_ < done_.size()) {
            if (std::chrono::steady_clock::now() > deadline) {
                fail("answers did not all arrive within two minutes");
            }
            allDone_.wait_for(lock, std::chrono::milliseconds(1));
            lock.unlock();
            sampleThreads();
            lock.lock();
        }
    }

    nlohmann::json summary(int threadsBefore, long rssBeforeKb) {
        std::vector<double> latency;
        latency.reserve(done_.size());
        std::int64_t first = start_.front();
        std::int64_t last = 0;
        for (std::size_t i = 0; i < done_.size(); ++i) {
            latency.push_back(static_cast<double>(done_[i] - start_[i]));
            first = std::min(first, start_[i]);
            last = std::max(last, done_[i]);
        }
        nlohmann::json out;
        out["n"] = done_.size();
        out["succeeded"] = succeeded_;
        out["wall_ns"] = last - first;
        out["rps"] = static_cast<double>(done_.size()) * 1e9 / static_cast<double>(last - first);
        out["latency_p50_ns"] = bench::percentile(latency, 0.5);
        out["latency_p90_ns"] = bench::percentile(latency, 0.9);
        out["latency_p99_ns"] = bench::percentile(latency, 0.99);
        out["latency_max_ns"] = bench::percentile(latency, 1.0);
        out["threads_before"] = threadsBefore;
        out["threads_peak"] = peakThreads_.load();
        out["peak_rss_growth_kb"] = bench::procStatusKb("VmHWM") - rssBeforeKb;
        return out;
    }

  private:
    std::vector<std::int64_t> start_;
    std::vector<std::int64_t> done_;
    std::mutex mutex_;
    std::condition_variable allDone_;
    std::size_t answered_ = 0;
    std::size_t succeeded_ = 0;
    std::atomic<int> peakThreads_{0};
};

bool isSuccess(const std::any& result, const ErrorPtr& error) {
    const auto* text = std::any_cast<std::string>(&result);
    return !error && text != nullptr && text->find("SUCCESS") != std::string::npos;
}

// The flag-clear store, installed for the process's lifetime.
std::unique_ptr<platform::ScopedServicesOverride> keepFlagClear(
    std::shared_ptr<platform::URLSession> session = nullptr) {
    auto store =
        std::make_shared<plist_impl::FileUserDefaults>(bench::scratchDirectory() / "clear.plist");
    store->setBool(true, "HasSeenOnboarding");
    platform::Services services;
    services.standardUserDefaults = [store] {
        return std::make_shared<bench::ClearFlagDefaults>(store);
    };
    if (session) {
        services.sharedSession = [session] { return session; };
    }
    return std::make_unique<platform::ScopedServicesOverride>(std::move(services));
}

// One call that must succeed; opens the first connection.
void warmUpLibrary() {
    std::mutex mutex;
    std::condition_variable done;
    bool answered = false;
    bool ok = false;
    DownloadTracker::sharedManager().logDownload([&](std::any result, ErrorPtr error) {
        std::lock_guard lock(mutex);
        ok = isSuccess(result, error);
        answered = true;
        done.notify_all();
    });
    std::unique_lock lock(mutex);
    if (!done.wait_for(lock, std::chrono::seconds(30), [&] { return answered; }) || !ok) {
        fail("the warm-up report was not accepted");
    }
}

int runLibrary(std::size_t n) {
    bench::useFreshConfigHome();
    auto installed = keepFlagClear();
    DownloadTracker& tracker = DownloadTracker::sharedManager();
    warmUpLibrary();

    Tally tally(n);
    const int threadsBefore = bench::threadCount();
    tally.sampleThreads();
    const long rssBefore = bench::procStatusKb("VmRSS");
    resetPeakMemory();
    const CpuMeter cpu;
    const std::int64_t issueStart = bench::nowNs();
    for (std::size_t i = 0; i < n; ++i) {
        tally.started(i);
        tracker.logDownload([&tally, i](std::any result, ErrorPtr error) {
            tally.finished(i, isSuccess(result, error));
        });
        if (i % 256 == 0) {
            tally.sampleThreads();
        }
    }
    const std::int64_t issueNs = bench::nowNs() - issueStart;
    tally.waitAll();
    nlohmann::json out = tally.summary(threadsBefore, rssBefore);
    out["mode"] = "library";
    out["issue_ns"] = issueNs;
    out["threads_after"] = bench::threadCount();
    cpu.record(out);
    std::printf("%s\n", out.dump().c_str());
    return 0;
}

struct EasyTransfer {
    CURL* easy = nullptr;
    bench::CurlSink sink;
    std::size_t index = 0;
};

// How the multi runs are fed.
enum class Feed {
    // At most the connection limit in the multi; a finished handle is reused
    // for the next request (the floor: the least work per request).
    ReuseHandles,
    // The same, with a new easy handle for every request.
    FreshHandles,
    // All N handles added at the start; libcurl queues them itself.
    AllAtOnce,
};

// The same POSTs straight through one multi handle with the session's
// connection limit.
int runMulti(std::size_t n, const std::string& body, Feed feed) {
    const bool window = feed != Feed::AllAtOnce;
    const std::string url = download_check::endpointText();
    curl_global_init(CURL_GLOBAL_DEFAULT);
    CURLM* multi = curl_multi_init();
    curl_multi_setopt(multi, CURLMOPT_MAX_HOST_CONNECTIONS, kConnectionLimit);
    curl_slist* headers = bench::downloadCheckHeaders();

    // CURLOPT_PRIVATE leads from a finished handle back to its transfer.
    auto add = [&](EasyTransfer& transfer) {
        transfer.easy = curl_easy_init();
        bench::configureDownloadCheck(transfer.easy, url, body, headers, &transfer.sink);
        curl_easy_setopt(transfer.easy, CURLOPT_PRIVATE, static_cast<void*>(&transfer));
        curl_multi_add_handle(multi, transfer.easy);
    };

    // Runs the multi handle until `count` requests have finished; `next` is
    // the first request not yet given a handle.
    std::size_t next = 0;
    auto drive = [&](std::size_t count, Tally* tally) {
        std::size_t finished = 0;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
        auto lastSample = std::chrono::steady_clock::now();
        while (finished < count) {
            int running = 0;
            curl_multi_perform(multi, &running);
            int left = 0;
            while (CURLMsg* message = curl_multi_info_read(multi, &left)) {
                if (message->msg != CURLMSG_DONE) {
                    continue;
                }
                CURL* easy = message->easy_handle;
                const CURLcode result = message->data.result;
                EasyTransfer* transfer = nullptr;
                curl_easy_getinfo(easy, CURLINFO_PRIVATE, &transfer);
                const bool ok = result == CURLE_OK && transfer->sink.body == "{}";
                if (tally != nullptr) {
                    tally->finished(transfer->index, ok);
                } else if (!ok) {
                    fail("the warm-up POST was not accepted");
                }
                curl_multi_remove_handle(multi, easy);
                ++finished;
                if (tally != nullptr && feed == Feed::ReuseHandles && next < count) {
                    // The same handle, its connection and options, for the next request.
                    transfer->index = next++;
                    transfer->sink.body.clear();
                    curl_multi_add_handle(multi, easy);
                } else {
                    curl_easy_cleanup(easy);
                    transfer->easy = nullptr;
                    if (tally != nullptr && feed == Feed::FreshHandles && next < count) {
                        transfer->index = next++;
                        transfer->sink.body.clear();
                        add(*transfer);
                    }
                }
            }
            if (finished >= count) {
                break;
            }
            if (std::chrono::steady_clock::now() > deadline) {
                fail("transfers did not all finish within two minutes");
            }
            if (tally != nullptr &&
                std::chrono::steady_clock::now() - lastSample > std::chrono::milliseconds(1)) {
                tally->sampleThreads();
                lastSample = std::chrono::steady_clock::now();
            }
            curl_multi_poll(multi, nullptr, 0, 100, nullptr);
        }
    };

    EasyTransfer warm;
    add(warm);
    drive(1, nullptr);

    const std::size_t handles =
        window ? std::min(n, static_cast<std::size_t>(kConnectionLimit)) : n;
    std::vector<EasyTransfer> transfers(handles);
    Tally tally(n);
    const int threadsBefore = bench::threadCount();
    tally.sampleThreads();
    const long rssBefore = bench::procStatusKb("VmRSS");
    resetPeakMemory();
    const CpuMeter cpu;
    const std::int64_t issueStart = bench::nowNs();
    // Every request is handed over now; the ones without a handle yet wait
    // in this loop's queue (the counter `next`).
    for (std::size_t i = 0; i < n; ++i) {
        tally.started(i);
    }
    for (std::size_t i = 0; i < handles; ++i) {
        transfers[i].index = next++;
        add(transfers[i]);
    }
    const std::int64_t issueNs = bench::nowNs() - issueStart;
    drive(n, &tally);
    nlohmann::json out = tally.summary(threadsBefore, rssBefore);
    out["mode"] = feed == Feed::ReuseHandles   ? "multi"
                  : feed == Feed::FreshHandles ? "multi-fresh"
                                               : "multi-all";
    out["issue_ns"] = issueNs;
    out["threads_after"] = bench::threadCount();
    cpu.record(out);
    std::printf("%s\n", out.dump().c_str());
    curl_slist_free_all(headers);
    curl_multi_cleanup(multi);
    return 0;
}

int runThreads(std::size_t n, const std::string& body) {
    const std::string url = download_check::endpointText();
    curl_global_init(CURL_GLOBAL_DEFAULT);
    curl_slist* headers = bench::downloadCheckHeaders();
    auto post = [&]() -> bool {
        CURL* easy = curl_easy_init();
        bench::CurlSink sink;
        bench::configureDownloadCheck(easy, url, body, headers, &sink);
        const bool ok = curl_easy_perform(easy) == CURLE_OK && sink.body == "{}";
        curl_easy_cleanup(easy);
        return ok;
    };
    if (!post()) {
        fail("the warm-up POST was not accepted");
    }

    Tally tally(n);
    std::vector<std::thread> threads;
    threads.reserve(n);
    const int threadsBefore = bench::threadCount();
    tally.sampleThreads();
    const long rssBefore = bench::procStatusKb("VmRSS");
    resetPeakMemory();
    const CpuMeter cpu;
    const std::int64_t issueStart = bench::nowNs();
    for (std::size_t i = 0; i < n; ++i) {
        tally.started(i);
        try {
            threads.emplace_back([&tally, &post, i] { tally.finished(i, post()); });
        } catch (const std::system_error&) {
            fail("could not start a thread per request");
        }
        if (i % 64 == 0) {
            tally.sampleThreads();
        }
    }
    const std::int64_t issueNs = bench::nowNs() - issueStart;
    tally.waitAll();
    for (auto& thread : threads) {
        thread.join();
    }
    nlohmann::json out = tally.summary(threadsBefore, rssBefore);
    out["mode"] = "threads";
    out["issue_ns"] = issueNs;
    out["threads_after"] = bench::threadCount();
    cpu.record(out);
    std::printf("%s\n", out.dump().c_str());
    curl_slist_free_all(headers);
    return 0;
}

// A loopback listener that never accepts: connections complete in the
// kernel, and then nothing answers.
int silentListener(std::uint16_t& port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        ::listen(fd, 128) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        fail("cannot make a loopback listener");
    }
    port = ntohs(address.sin_port);
    return fd;
}

// "localhost:PORT" of the endpoint, for a connect-to entry.
std::string endpointAuthority() {
    std::string text = download_check::endpointText();
    const std::string scheme = "https://";
    text = text.substr(scheme.size());
    return text.substr(0, text.find('/'));
}

void settle() {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
}

int runLibraryWaiting(std::size_t n) {
    bench::useFreshConfigHome();
    std::uint16_t port = 0;
    const int listener = silentListener(port);
    curl_impl::CurlURLSession::Options options =
        curl_impl::CurlURLSession::Options::fromEnvironment();
    std::string authority = endpointAuthority();
    if (authority.find(':') == std::string::npos) {
        authority += ":443";
    }
    options.connectTo.push_back(authority + ":127.0.0.1:" + std::to_string(port));
    auto session = std::make_shared<curl_impl::CurlURLSession>(options);
    auto installed = keepFlagClear(session);
    DownloadTracker& tracker = DownloadTracker::sharedManager();
    auto ignore = [](std::any, ErrorPtr) {};

    // Every slot taken by an exchange that cannot progress.
    for (long i = 0; i < options.maxConnectionsPerHost; ++i) {
        tracker.logDownload(ignore);
    }
    settle();
    const std::int64_t heapBefore = bench::heapInUse();
    const long rssBefore = bench::procStatusKb("VmRSS");
    for (std::size_t i = 0; i < n; ++i) {
        tracker.logDownload(ignore);
    }
    settle();
    nlohmann::json out;
    out["mode"] = "library-waiting";
    out["n"] = n;
    out["heap_growth_bytes"] = bench::heapInUse() - heapBefore;
    out["rss_growth_kb"] = bench::procStatusKb("VmRSS") - rssBefore;
    out["threads"] = bench::threadCount();
    std::printf("%s\n", out.dump().c_str());
    std::fflush(stdout);
    ::close(listener);
    // The stuck exchanges would wait for their time-out; nothing more is
    // measured, so the process ends here.
    bench::removeScratch();
    std::_Exit(0);
}

int runMultiWaiting(std::size_t n, const std::string& body) {
    std::uint16_t port = 0;
    const int listener = silentListener(port);
    const std::string url = download_check::endpointText();
    std::string authority = endpointAuthority();
    if (authority.find(':') == std::string::npos) {
        authority += ":443";
    }
    curl_global_init(CURL_GLOBAL_DEFAULT);
    curl_slist* connectTo =
        curl_slist_append(nullptr, (authority + ":127.0.0.1:" + std::to_string(port)).c_str());
    CURLM* multi = curl_multi_init();
    curl_multi_setopt(multi, CURLMOPT_MAX_HOST_CONNECTIONS, kConnectionLimit);
    curl_slist* headers = bench::downloadCheckHeaders();
    std::vector<EasyTransfer> transfers(static_cast<std::size_t>(kConnectionLimit) + n);
    auto add = [&](EasyTransfer& transfer) {
        transfer.easy = curl_easy_init();
        bench::configureDownloadCheck(transfer.easy, url, body, headers, &transfer.sink);
        curl_easy_setopt(transfer.easy, CURLOPT_CONNECT_TO, connectTo);
        curl_multi_add_handle(multi, transfer.easy);
    };
    auto pump = [&] {
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
        while (std::chrono::steady_clock::now() < until) {
            int running = 0;
            curl_multi_perform(multi, &running);
            curl_multi_poll(multi, nullptr, 0, 10, nullptr);
        }
    };
    for (long i = 0; i < kConnectionLimit; ++i) {
        add(transfers[static_cast<std::size_t>(i)]);
    }
    pump();
    const std::int64_t heapBefore = bench::heapInUse();
    const long rssBefore = bench::procStatusKb("VmRSS");
    for (std::size_t i = 0; i < n; ++i) {
        add(transfers[static_cast<std::size_t>(kConnectionLimit) + i]);
    }
    pump();
    nlohmann::json out;
    out["mode"] = "multi-waiting";
    out["n"] = n;
    out["heap_growth_bytes"] = bench::heapInUse() - heapBefore;
    out["rss_growth_kb"] = bench::procStatusKb("VmRSS") - rssBefore;
    out["threads"] = bench::threadCount();
    std::printf("%s\n", out.dump().c_str());
    std::fflush(stdout);
    ::close(listener);
    std::_Exit(0);
}

void raiseFileLimit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0) {
        limit.rlim_cur = limit.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &limit);
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr,
                     "usage: quillfern_bench_scale library|library-waiting N | "
                     "multi|multi-fresh|multi-all|threads|multi-waiting N BODYFILE\n");
        return 2;
    }
    bench::requireEnv("SSL_CERT_FILE");
    raiseFileLimit();
    const std::string mode = argv[1];
    const auto n = static_cast<std::size_t>(std::strtoul(argv[2], nullptr, 10));
    if (n == 0) {
        fail("N must be at least 1");
    }
    if (mode == "library") {
        return runLibrary(n);
    }
    if (mode == "library-waiting") {
        return runLibraryWaiting(n);
    }
    if (argc < 4) {
        fail("this mode needs the body file");
    }
    const std::string body = bench::readWholeFile(argv[3]);
    if (mode == "multi") {
        return runMulti(n, body, Feed::ReuseHandles);
    }
    if (mode == "multi-fresh") {
        return runMulti(n, body, Feed::FreshHandles);
    }
    if (mode == "multi-all") {
        return runMulti(n, body, Feed::AllAtOnce);
    }
    if (mode == "threads") {
        return runThreads(n, body);
    }
    if (mode == "multi-waiting") {
        return runMultiWaiting(n, body);
    }
    fail("unknown mode");
}
