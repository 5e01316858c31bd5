// Ending a set of threads that wait on one condition variable for work.
#pragma once

#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace quillfern::service {

// Sets `stopping` under `mutex`, wakes every thread waiting on `wake` and
// joins them. Each thread is expected to finish what is queued before it
// returns; joining twice is harmless.
inline void stopAndJoin(std::mutex& mutex, bool& stopping, std::condition_variable& wake,
                        std::vector<std::thread>& threads) {
    {
        std::lock_guard lock(mutex);
        stopping = true;
    }
    wake.notify_all();
    for (auto& thread : threads) {
        if (thread.joinable()) {
            thread.join();
        }
    }
}

}  // namespace quillfern::service
