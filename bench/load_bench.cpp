// The cost of bringing the library into a process that did not link it:
// dlopen plus the first sharedManager(), next to dlopen of the libraries it
// depends on (the floor: what loading it must at least do).
//
//   quillfern_bench_load library PATH   dlopen PATH, then sharedManager()
//   quillfern_bench_load deps LIB...    dlopen each LIB
//
// Prints one JSON object: the time taken and the threads of the process
// before and after.
#include <dlfcn.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string>

#include <quillfern/DownloadTracker.h>

namespace {

int threadCount() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("Threads:", 0) == 0) {
            return std::stoi(line.substr(8));
        }
    }
    return -1;
}

std::int64_t nowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: quillfern_bench_load library PATH | deps LIB...\n");
        return 2;
    }
    const std::string mode = argv[1];
    const int threadsBefore = threadCount();
    const std::int64_t start = nowNs();
    if (mode == "library") {
        void* handle = ::dlopen(argv[2], RTLD_NOW | RTLD_LOCAL);
        if (handle == nullptr) {
            std::fprintf(stderr, "load: %s\n", ::dlerror());
            return 1;
        }
        using SharedManager = quillfern::DownloadTracker& (*)();
        void* symbol = ::dlsym(handle, "_ZN9quillfern15DownloadTracker13sharedManagerEv");
        if (symbol == nullptr) {
            std::fprintf(stderr, "load: %s\n", ::dlerror());
            return 1;
        }
        auto sharedManager = reinterpret_cast<SharedManager>(symbol);
        quillfern::DownloadTracker& tracker = sharedManager();
        if (&tracker != &sharedManager()) {
            std::fprintf(stderr, "load: two shared instances\n");
            return 1;
        }
    } else if (mode == "deps") {
        for (int i = 2; i < argc; ++i) {
            if (::dlopen(argv[i], RTLD_NOW | RTLD_LOCAL) == nullptr) {
                std::fprintf(stderr, "load: %s\n", ::dlerror());
                return 1;
            }
        }
    } else {
        std::fprintf(stderr, "load: unknown mode %s\n", mode.c_str());
        return 2;
    }
    const std::int64_t elapsed = nowNs() - start;
    std::printf("{\"mode\":\"%s\",\"ns\":%lld,\"threads_before\":%d,\"threads_after\":%d}\n",
                mode.c_str(), static_cast<long long>(elapsed), threadsBefore, threadCount());
    return 0;
}
