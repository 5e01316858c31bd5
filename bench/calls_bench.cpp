// What one logDownload call costs the calling thread, next to its floor.
//
// Already tracked (flag set): the production services as a host gets them,
// the flag stored in the standard user defaults file. Floor: one stat of
// that file plus one lookup in an in-memory map of its entries.
//
// Flag clear: the production bundle, device, JSON writer and URL session; the
// user defaults read a real file without the flag and drop writes, so the
// flag stays clear however many reports the local service accepts. Each
// request really goes out to the local HTTPS service on the session thread;
// a repetition waits for all of its answers before the next one starts (not
// timed). Floor: reading the files the report comes from once each.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <quillfern/DownloadTracker.h>

#include "download_check/download_check_request.h"
#include "download_check/download_report.h"
#include "platform/linux/linux_device.h"
#include "platform/plist/file_user_defaults.h"
#include "platform/services.h"
#include "seams/services_override.h"
#include "support/bench_support.h"
#include "tracker/launch_flag.h"

namespace {

using quillfern::CompletionHandler;
using quillfern::DownloadTracker;
using quillfern::ErrorPtr;
namespace platform = quillfern::platform;
namespace linux_impl = quillfern::platform::linux_impl;
namespace plist_impl = quillfern::platform::plist_impl;
namespace download_check = quillfern::download_check;
namespace bench = quillfern::bench;

// Entries a host keeps in its own defaults, beside the launch flag.
const std::array<const char*, 4> kHostKeys = {"HasSeenOnboarding", "PrefersDarkMode", "SyncEnabled",
                                              "CrashReportsAllowed"};

struct Setup {
    std::string launchKey;
    std::filesystem::path defaultsFile;             // flag set (the production store)
    std::shared_ptr<platform::UserDefaults> clear;  // a real store without the flag
};

Setup& setup() {
    static Setup instance;
    return instance;
}

// ---- 1. Already tracked ----

void BM_AlreadyTracked(benchmark::State& state) {
    DownloadTracker& tracker = DownloadTracker::sharedManager();
    std::int64_t answered = 0;
    for (auto _ : state) {
        tracker.logDownload([&answered](std::any, ErrorPtr error) {
            if (error && error->code() == 477) {
                ++answered;
            }
        });
    }
    if (answered != state.iterations()) {
        state.SkipWithError("a call was not answered with the already-tracked error");
    }
}

void BM_AlreadyTrackedFloor(benchmark::State& state) {
    // What any store that notices outside changes must do: ask the file
    // system whether the file changed, then look the key up.
    std::map<std::string, bool> entries;
    for (const char* key : kHostKeys) {
        entries.emplace(key, true);
    }
    entries.emplace(setup().launchKey, true);
    const std::string path = setup().defaultsFile.string();
    const std::string& key = setup().launchKey;
    for (auto _ : state) {
        struct stat info {};
        benchmark::DoNotOptimize(::stat(path.c_str(), &info));
        benchmark::DoNotOptimize(info);
        auto it = entries.find(key);
        benchmark::DoNotOptimize(it);
    }
}

// ---- 2. Flag clear ----

// Installs the flag-clear store for one benchmark run and waits, after the
// timed loop, for every request that run started.
class FlagClearRun {
  public:
    FlagClearRun()
        : installed_(platform::Services{
              [] { return std::make_shared<bench::ClearFlagDefaults>(setup().clear); },
              {},
              {},
              {},
              {},
              {}}) {}

    ~FlagClearRun() { (void)drain(); }

    CompletionHandler handler() {
        issued_.fetch_add(1, std::memory_order_relaxed);
        return [this](std::any result, ErrorPtr error) {
            const auto* text = std::any_cast<std::string>(&result);
            std::lock_guard lock(mutex_);
            if (!error && text != nullptr && text->find("SUCCESS") != std::string::npos) {
                ++succeeded_;
            }
            ++answered_;
            done_.notify_all();
        };
    }

    platform::DataTaskCompletion taskCompletion() {
        issued_.fetch_add(1, std::memory_order_relaxed);
        return [this](platform::DataPtr body, platform::URLResponsePtr, ErrorPtr error) {
            std::lock_guard lock(mutex_);
            if (body && !error) {
                ++succeeded_;
            }
            ++answered_;
            done_.notify_all();
        };
    }

    // Waits for every answer; false when they do not all come in a minute.
    bool drain() {
        std::unique_lock lock(mutex_);
        return done_.wait_for(lock, std::chrono::seconds(60),
                              [&] { return answered_ >= issued_.load(); });
    }

    void finish(benchmark::State& state) {
        if (!drain()) {
            state.SkipWithError("answers did not all arrive");
            return;
        }
        std::lock_guard lock(mutex_);
        if (succeeded_ != answered_) {
            state.SkipWithError("the local service did not accept every report");
        }
    }

  private:
    platform::ScopedServicesOverride installed_;
    std::atomic<std::int64_t> issued_{0};
    std::mutex mutex_;
    std::condition_variable done_;
    std::int64_t answered_ = 0;
    std::int64_t succeeded_ = 0;
};

void BM_FlagClearCall(benchmark::State& state) {
    DownloadTracker& tracker = DownloadTracker::sharedManager();
    FlagClearRun run;
    for (auto _ : state) {
        tracker.logDownload(run.handler());
    }
    run.finish(state);
}

void BM_FlagClearStepFlagRead(benchmark::State& state) {
    DownloadTracker& tracker = DownloadTracker::sharedManager();
    FlagClearRun run;
    for (auto _ : state) {
        benchmark::DoNotOptimize(quillfern::tracker::isAppLaunched(tracker));
    }
}

void BM_FlagClearStepReport(benchmark::State& state) {
    FlagClearRun run;
    for (auto _ : state) {
        download_check::DownloadReport report = download_check::getDownloadReport();
        benchmark::DoNotOptimize(report);
    }
}

void BM_FlagClearStepEncode(benchmark::State& state) {
    FlagClearRun run;
    const download_check::DownloadReport report = download_check::getDownloadReport();
    for (auto _ : state) {
        auto request =
            download_check::makeDownloadCheckRequest(report, download_check::endpointText());
        benchmark::DoNotOptimize(request);
    }
}

void BM_FlagClearStepHandOff(benchmark::State& state) {
    FlagClearRun run;
    const auto request = download_check::makeDownloadCheckRequest(
        download_check::getDownloadReport(), download_check::endpointText());
    if (!request) {
        state.SkipWithError("no request could be made");
        return;
    }
    // One request per iteration, made before the clock starts.
    std::vector<platform::URLRequest> requests(static_cast<std::size_t>(state.max_iterations),
                                               *request);
    std::size_t next = 0;
    for (auto _ : state) {
        std::shared_ptr<platform::URLSession> session = platform::sharedSession();
        session->dataTask(std::move(requests[next++]), run.taskCompletion())->resume();
    }
    run.finish(state);
}

// Reads a whole file, as a reader that keeps nothing must.
void readOnce(const char* path) {
    std::array<char, 16 * 1024> buffer;
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return;
    }
    struct stat info {};
    benchmark::DoNotOptimize(::fstat(fd, &info));
    while (::read(fd, buffer.data(), buffer.size()) > 0) {
    }
    benchmark::DoNotOptimize(buffer);
    ::close(fd);
}

void BM_FlagClearFloor(benchmark::State& state) {
    const std::string infoPlist = (bench::executableDirectory() / "Info.plist").string();
    const linux_impl::DevicePaths device;
    for (auto _ : state) {
        readOnce(infoPlist.c_str());
        readOnce(device.machineId.c_str());
        readOnce(device.osRelease.c_str());
        readOnce(device.machineInfo.c_str());
    }
}

// The flag-clear benchmarks send a real request per iteration: a fixed count
// keeps each repetition bounded.
constexpr int kFlagClearIterations = 2000;

BENCHMARK(BM_AlreadyTracked)->Name("already_tracked/library")->Threads(1);
BENCHMARK(BM_AlreadyTracked)->Name("already_tracked/library")->Threads(8);
BENCHMARK(BM_AlreadyTrackedFloor)->Name("already_tracked/floor")->Threads(1);
BENCHMARK(BM_AlreadyTrackedFloor)->Name("already_tracked/floor")->Threads(8);
BENCHMARK(BM_FlagClearCall)->Name("flag_clear/library")->Iterations(kFlagClearIterations);
BENCHMARK(BM_FlagClearStepFlagRead)
    ->Name("flag_clear/step/flag_read")
    ->Iterations(kFlagClearIterations);
BENCHMARK(BM_FlagClearStepReport)->Name("flag_clear/step/report")->Iterations(kFlagClearIterations);
BENCHMARK(BM_FlagClearStepEncode)->Name("flag_clear/step/encode")->Iterations(kFlagClearIterations);
BENCHMARK(BM_FlagClearStepHandOff)
    ->Name("flag_clear/step/hand_off")
    ->Iterations(kFlagClearIterations);
BENCHMARK(BM_FlagClearFloor)->Name("flag_clear/floor")->Iterations(kFlagClearIterations);

void prepare() {
    bench::requireEnv("SSL_CERT_FILE");
    bench::useFreshConfigHome();
    Setup& s = setup();
    s.launchKey = quillfern::tracker::launchKeyForBundle();

    // The production store: the host's entries and the flag.
    std::shared_ptr<platform::UserDefaults> defaults = platform::standardUserDefaults();
    for (const char* key : kHostKeys) {
        defaults->setBool(true, key);
    }
    defaults->setBool(true, s.launchKey);
    if (!defaults->synchronize()) {
        std::fprintf(stderr, "calls bench: cannot write the standard user defaults\n");
        std::exit(1);
    }
    auto* file = dynamic_cast<plist_impl::FileUserDefaults*>(defaults.get());
    if (file == nullptr || !file->path()) {
        std::fprintf(stderr, "calls bench: the standard user defaults have no file\n");
        std::exit(1);
    }
    s.defaultsFile = *file->path();

    // The flag-clear store: the same host entries, no flag.
    auto clear =
        std::make_shared<plist_impl::FileUserDefaults>(bench::scratchDirectory() / "clear.plist");
    for (const char* key : kHostKeys) {
        clear->setBool(true, key);
    }
    (void)clear->synchronize();
    s.clear = clear;

    // A store rereads a file changed in the last second; both files settle
    // before anything is timed.
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    prepare();
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
