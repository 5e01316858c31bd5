// An example host app: it reports its download once and prints what the
// library tells it.
#include <quillfern/DownloadTracker.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>

namespace {

// The handler's arguments, as text.
std::string describe(const std::any& result, const quillfern::ErrorPtr& error) {
    std::string text = "result: ";
    if (const auto* message = std::any_cast<std::string>(&result)) {
        text += *message;
    } else {
        text += "(none)";
    }
    text += "\nerror: ";
    if (error) {
        text += "domain \"" + error->domain() + "\", code " + std::to_string(error->code()) +
                ", description \"" + error->localizedDescription() + "\"";
    } else {
        text += "(none)";
    }
    return text;
}

}  // namespace

int main() {
    std::mutex mutex;
    std::condition_variable answered;
    bool done = false;
    std::string outcome;

    // The handler runs once: on this thread before logDownload returns when
    // the download was tracked before, otherwise later on the library's
    // network thread.
    quillfern::DownloadTracker::sharedManager().logDownload(
        [&](std::any result, quillfern::ErrorPtr error) {
            std::string text = describe(result, error);
            std::lock_guard lock(mutex);
            outcome = std::move(text);
            done = true;
            answered.notify_all();
        });

    // The request gives up after 60 s without progress; wait a little longer.
    std::unique_lock lock(mutex);
    if (!answered.wait_for(lock, std::chrono::seconds(90), [&] { return done; })) {
        std::fputs("HostApp: the handler was not called\n", stderr);
        return 1;
    }
    std::printf("%s\n", outcome.c_str());
    return 0;
}
