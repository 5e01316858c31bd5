// A host that loads libQuillfern with dlopen, reports, and unloads the
// library with dlclose while its completion is running on the library's
// thread; then it opens the library again and calls it once more.
//
//   unload_host LIBRARY
//
// It links nothing of the library. Exit status 0: the process lived through
// the unload and the library went on; other values say which step failed.
#include <dlfcn.h>
#include <quillfern/quillfern.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>

namespace {

using namespace std::chrono_literals;
using LogDownload = void (*)(quillfern_completion_fn, void*, void (*)(void*));

// Bounded waits: a fault must not hang the test.
constexpr auto kWait = 60s;

struct Call {
    std::mutex mutex;
    std::condition_variable changed;
    bool completionRunning = false;
    bool unloaded = false;
    bool completed = false;
    bool released = false;
    bool result = false;
    bool error = false;

    template <typename Predicate>
    bool waitFor(Predicate predicate) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, kWait, predicate);
    }

    // Notifies under the lock: a waiter that sees the flag may return and
    // let the Call go (the statics at exit) only after the notify is done.
    void set(bool Call::*flag) {
        std::lock_guard lock(mutex);
        this->*flag = true;
        changed.notify_all();
    }
};

// Runs on the library's thread and stays there until the library has been
// unloaded: when it returns, the thread goes back into the library's code.
void completionThatOutlivesTheUnload(void* context, const char* result, quillfern_error* error) {
    auto* call = static_cast<Call*>(context);
    {
        std::lock_guard lock(call->mutex);
        call->result = result != nullptr;
        call->error = error != nullptr;
    }
    call->set(&Call::completionRunning);
    call->waitFor([&] { return call->unloaded; });
    call->set(&Call::completed);
}

void completionRecording(void* context, const char* result, quillfern_error* error) {
    auto* call = static_cast<Call*>(context);
    {
        std::lock_guard lock(call->mutex);
        call->result = result != nullptr;
        call->error = error != nullptr;
    }
    call->set(&Call::completed);
}

void release(void* context) {
    static_cast<Call*>(context)->set(&Call::released);
}

LogDownload open(const char* path, void*& handle) {
    handle = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        std::fprintf(stderr, "unload_host: dlopen: %s\n", dlerror());
        return nullptr;
    }
    auto* symbol = dlsym(handle, "quillfern_log_download");
    if (symbol == nullptr) {
        std::fprintf(stderr, "unload_host: dlsym: %s\n", dlerror());
        return nullptr;
    }
    return reinterpret_cast<LogDownload>(symbol);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: unload_host LIBRARY\n");
        return 2;
    }
    void* handle = nullptr;
    LogDownload logDownload = open(argv[1], handle);
    if (logDownload == nullptr) {
        return 3;
    }
    // Static: the library may still hold it when main returns.
    static Call first;
    logDownload(&completionThatOutlivesTheUnload, &first, &release);
    if (!first.waitFor([] { return first.completionRunning; })) {
        std::fprintf(stderr, "unload_host: the completion never ran\n");
        return 4;
    }
    if (dlclose(handle) != 0) {
        std::fprintf(stderr, "unload_host: dlclose: %s\n", dlerror());
        return 5;
    }
    first.set(&Call::unloaded);
    // release_context runs in the library's code after the completion returned.
    if (!first.waitFor([] { return first.released; })) {
        std::fprintf(stderr, "unload_host: the context was never released\n");
        return 6;
    }
    std::printf("first call: completed, result %d, error %d\n", first.result, first.error);

    // Opened again, the library answers as before.
    logDownload = open(argv[1], handle);
    if (logDownload == nullptr) {
        return 7;
    }
    static Call second;
    logDownload(&completionRecording, &second, &release);
    if (!second.waitFor([] { return second.released; }) || !second.completed) {
        std::fprintf(stderr, "unload_host: the second call got no completion\n");
        return 8;
    }
    std::printf("second call: completed, result %d, error %d\n", second.result, second.error);
    dlclose(handle);
    return 0;
}
