#include "block_calls.h"

#include <dlfcn.h>

#include <atomic>

namespace {

std::atomic<int> copies{0};
std::atomic<int> releases{0};

template <typename Function>
Function next(const char* name) {
    return reinterpret_cast<Function>(dlsym(RTLD_NEXT, name));
}

}  // namespace

// These definitions come first in the program's symbol lookup, so the face's
// calls reach them; they forward to the runtime that would have been found.
extern "C" void* _Block_copy(const void* block) {
    static const auto runtimeCopy = next<void* (*)(const void*)>("_Block_copy");
    ++copies;
    return runtimeCopy(block);
}

extern "C" void _Block_release(const void* block) {
    static const auto runtimeRelease = next<void (*)(const void*)>("_Block_release");
    ++releases;
    runtimeRelease(block);
}

namespace qftest {

void resetBlockCalls() {
    copies = 0;
    releases = 0;
}

BlockCalls blockCalls() {
    return {copies.load(), releases.load()};
}

}  // namespace qftest
