// A minimal host app: reports its download and prints what it was told.
#include <quillfern/DownloadTracker.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>

int main() {
    // Guards done and line, which the handler may write from another thread.
    std::mutex mutex;
    std::condition_variable answered;
    bool done = false;
    std::string line;

    quillfern::DownloadTracker::sharedManager().logDownload(
        [&](std::any result, quillfern::ErrorPtr error) {
            std::string text = "result=";
            // The pointer form of any_cast gives null for an empty or different value instead of
            // throwing.
            if (const auto* message = std::any_cast<std::string>(&result)) {
                text += *message;
            } else {
                text += "(none)";
            }
            if (error) {
                text += "\nerror.domain=" + error->domain() +
                        "\nerror.code=" + std::to_string(error->code()) +
                        "\nerror.description=" + error->localizedDescription();
            } else {
                text += "\nerror=(none)";
            }
            std::lock_guard lock(mutex);
            line = text;
            done = true;
            answered.notify_all();
        });

    // Locked only after logDownload returns: an already-tracked answer runs the handler on this
    // thread, and holding the mutex then would deadlock. The predicate below sees an answer that
    // came before the wait.
    std::unique_lock lock(mutex);
    if (!answered.wait_for(lock, std::chrono::seconds(90), [&] { return done; })) {
        std::puts("no answer");
        return 3;
    }
    std::puts(line.c_str());
    return 0;
}
