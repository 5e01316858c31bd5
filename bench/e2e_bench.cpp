// One report end to end over loopback HTTPS, from logDownload to the handler,
// and the same POST straight through libcurl's easy interface.
//
//   quillfern_bench_e2e body                 the request body this host sends
//   quillfern_bench_e2e library WARM         first call of the process, then WARM calls
//   quillfern_bench_e2e library-nostore WARM the same, flag writes dropped
//   quillfern_bench_e2e easy WARM BODYFILE   first POST of the process, then WARM more
//
// Prints one JSON object: first_ns, warm_ns[] and, for the library, the time
// each reset of the flag took (a durable write of the defaults file, the same
// work the library does before it calls the handler).
//
// "library" runs the production services untouched; the flag is cleared
// between calls (not timed), so every call is a real report that ends with
// the flag stored. "library-nostore" reads the real store but drops writes,
// which leaves the exchange alone.
#include <curl/curl.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include <quillfern/DownloadTracker.h>
#include <nlohmann/json.hpp>

#include "download_check/download_check_request.h"
#include "download_check/download_report.h"
#include "platform/services.h"
#include "seams/services_override.h"
#include "support/bench_support.h"
#include "support/curl_floor.h"
#include "tracker/launch_flag.h"

namespace {

namespace bench = quillfern::bench;
namespace platform = quillfern::platform;
namespace download_check = quillfern::download_check;
using quillfern::DownloadTracker;
using quillfern::ErrorPtr;

[[noreturn]] void usage() {
    std::fprintf(stderr,
                 "usage: quillfern_bench_e2e body | library WARM | library-nostore WARM | "
                 "easy WARM BODYFILE\n");
    std::exit(2);
}

// Waits for one handler call and keeps the time it came.
class OneAnswer {
  public:
    quillfern::CompletionHandler handler() {
        return [this](std::any result, ErrorPtr error) {
            const std::int64_t at = bench::nowNs();
            const auto* text = std::any_cast<std::string>(&result);
            std::lock_guard lock(mutex_);
            at_ = at;
            succeeded_ = !error && text != nullptr && text->find("SUCCESS") != std::string::npos;
            answered_ = true;
            done_.notify_all();
        };
    }

    // The time of the answer; exits when it failed or did not come.
    std::int64_t wait() {
        std::unique_lock lock(mutex_);
        if (!done_.wait_for(lock, std::chrono::seconds(70), [&] { return answered_; })) {
            std::fprintf(stderr, "e2e: no answer within the time-out\n");
            std::exit(1);
        }
        if (!succeeded_) {
            std::fprintf(stderr, "e2e: the report was not accepted\n");
            std::exit(1);
        }
        answered_ = false;
        return at_;
    }

  private:
    std::mutex mutex_;
    std::condition_variable done_;
    bool answered_ = false;
    bool succeeded_ = false;
    std::int64_t at_ = 0;
};

int printBody() {
    bench::useFreshConfigHome();
    auto request = download_check::makeDownloadCheckRequest(download_check::getDownloadReport(),
                                                            download_check::endpointText());
    if (!request || !request->httpBody) {
        std::fprintf(stderr, "e2e: no request could be made\n");
        return 1;
    }
    std::fwrite(request->httpBody->data(), 1, request->httpBody->size(), stdout);
    return 0;
}

int runLibrary(int warm, bool dropWrites) {
    bench::requireEnv("SSL_CERT_FILE");
    bench::useFreshConfigHome();
    std::unique_ptr<platform::ScopedServicesOverride> clearFlag;
    if (dropWrites) {
        auto store = platform::standardUserDefaults();
        clearFlag = std::make_unique<platform::ScopedServicesOverride>(platform::Services{
            [store] { return std::make_shared<bench::ClearFlagDefaults>(store); },
            {},
            {},
            {},
            {},
            {}});
    }

    OneAnswer answer;
    nlohmann::json out;
    out["mode"] = dropWrites ? "library-nostore" : "library";

    const std::int64_t start = bench::nowNs();
    DownloadTracker::sharedManager().logDownload(answer.handler());
    const std::int64_t returned = bench::nowNs();
    const std::int64_t firstAnswer = answer.wait();
    out["first_ns"] = firstAnswer - start;
    out["first_return_ns"] = returned - start;
    // Calls whose logDownload returned before their answer reached the handler.
    int returnedFirst = returned < firstAnswer ? 1 : 0;

    const std::string key = quillfern::tracker::launchKeyForBundle();
    std::vector<std::int64_t> warmNs;
    std::vector<std::int64_t> resetNs;
    std::vector<std::int64_t> returnNs;
    for (int i = 0; i < warm; ++i) {
        if (!dropWrites) {
            const std::int64_t resetStart = bench::nowNs();
            auto defaults = platform::standardUserDefaults();
            defaults->setBool(false, key);
            (void)defaults->synchronize();
            resetNs.push_back(bench::nowNs() - resetStart);
        }
        const std::int64_t t0 = bench::nowNs();
        DownloadTracker::sharedManager().logDownload(answer.handler());
        const std::int64_t back = bench::nowNs();
        const std::int64_t answered = answer.wait();
        returnNs.push_back(back - t0);
        warmNs.push_back(answered - t0);
        returnedFirst += back < answered ? 1 : 0;
    }
    out["calls"] = warm + 1;
    out["returned_before_answer"] = returnedFirst;
    out["warm_ns"] = warmNs;
    out["warm_return_ns"] = returnNs;
    out["flag_write_ns"] = resetNs;
    std::printf("%s\n", out.dump().c_str());
    return 0;
}

int runEasy(int warm, const std::string& bodyFile) {
    bench::requireEnv("SSL_CERT_FILE");
    const std::string body = bench::readWholeFile(bodyFile);
    const std::string url = download_check::endpointText();
    nlohmann::json out;
    out["mode"] = "easy";

    const std::int64_t start = bench::nowNs();
    curl_global_init(CURL_GLOBAL_DEFAULT);
    CURL* easy = curl_easy_init();
    curl_slist* headers = bench::downloadCheckHeaders();
    bench::CurlSink sink;
    bench::configureDownloadCheck(easy, url, body, headers, &sink);
    auto perform = [&] {
        sink.body.clear();
        const CURLcode result = curl_easy_perform(easy);
        if (result != CURLE_OK || sink.body != "{}") {
            std::fprintf(stderr, "e2e easy: %s\n", curl_easy_strerror(result));
            std::exit(1);
        }
    };
    perform();
    out["first_ns"] = bench::nowNs() - start;

    std::vector<std::int64_t> warmNs;
    for (int i = 0; i < warm; ++i) {
        const std::int64_t t0 = bench::nowNs();
        perform();
        warmNs.push_back(bench::nowNs() - t0);
    }
    out["warm_ns"] = warmNs;
    long connects = 0;
    curl_easy_getinfo(easy, CURLINFO_NUM_CONNECTS, &connects);
    out["connects_last"] = connects;
    curl_slist_free_all(headers);
    curl_easy_cleanup(easy);
    std::printf("%s\n", out.dump().c_str());
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        usage();
    }
    const std::string mode = argv[1];
    if (mode == "body") {
        return printBody();
    }
    if (argc < 3) {
        usage();
    }
    const int warm = std::atoi(argv[2]);
    if (mode == "library") {
        return runLibrary(warm, false);
    }
    if (mode == "library-nostore") {
        return runLibrary(warm, true);
    }
    if (mode == "easy" && argc >= 4) {
        return runEasy(warm, argv[3]);
    }
    usage();
}
