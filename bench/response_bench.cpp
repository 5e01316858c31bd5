// How long interpreting the service's answer takes, by body size, next to one
// pass over the same bytes (memchr), and the most memory it holds at once.
//
// Peak memory is counted by this program's own operator new and delete
// (which the library's static objects use too), around one extra
// interpretation outside the timed loop.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "platform/services.h"

namespace {

std::atomic<bool> counting{false};
std::atomic<std::int64_t> liveBytes{0};
std::atomic<std::int64_t> peakBytes{0};

void noteAllocated(void* pointer) {
    if (pointer == nullptr || !counting.load(std::memory_order_relaxed)) {
        return;
    }
    const auto size = static_cast<std::int64_t>(::malloc_usable_size(pointer));
    const std::int64_t now = liveBytes.fetch_add(size, std::memory_order_relaxed) + size;
    std::int64_t peak = peakBytes.load(std::memory_order_relaxed);
    while (now > peak && !peakBytes.compare_exchange_weak(peak, now, std::memory_order_relaxed)) {
    }
}

void noteFreed(void* pointer) {
    if (pointer == nullptr || !counting.load(std::memory_order_relaxed)) {
        return;
    }
    liveBytes.fetch_sub(static_cast<std::int64_t>(::malloc_usable_size(pointer)),
                        std::memory_order_relaxed);
}

}  // namespace

// Replacement allocation functions over malloc and free, as the standard
// allows; the compiler cannot see that they pair up.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

void* operator new(std::size_t size) {
    void* pointer = std::malloc(size == 0 ? 1 : size);
    if (pointer == nullptr) {
        throw std::bad_alloc();
    }
    noteAllocated(pointer);
    return pointer;
}
void* operator new[](std::size_t size) {
    return ::operator new(size);
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    void* pointer = std::malloc(size == 0 ? 1 : size);
    noteAllocated(pointer);
    return pointer;
}
void* operator new[](std::size_t size, const std::nothrow_t& tag) noexcept {
    return ::operator new(size, tag);
}
void operator delete(void* pointer) noexcept {
    noteFreed(pointer);
    std::free(pointer);
}
void operator delete[](void* pointer) noexcept {
    ::operator delete(pointer);
}
void operator delete(void* pointer, std::size_t) noexcept {
    ::operator delete(pointer);
}
void operator delete[](void* pointer, std::size_t) noexcept {
    ::operator delete(pointer);
}

#pragma GCC diagnostic pop

namespace {

namespace platform = quillfern::platform;

// A JSON object of about `size` bytes: a status and a list of records, the
// shape a service's answer grows by.
std::string bodyOfSize(std::size_t size) {
    std::string body = R"({"status":"ok","tracked":true,"items":[)";
    for (int i = 0; body.size() + 80 < size; ++i) {
        if (i > 0) {
            body += ',';
        }
        const std::string id = std::to_string(i);
        body += R"({"id":)";
        body += id;
        body += R"(,"name":"record-)";
        body += id;
        body += R"(","score":0.5,"tags":["a","b"],"ok":true})";
    }
    // Blanks make up the rest, before the closing brackets.
    if (body.size() + 2 < size) {
        body.append(size - 2 - body.size(), ' ');
    }
    body += "]}";
    return body;
}

std::int64_t peakOfOneInterpretation(const platform::Data& data) {
    quillfern::ErrorPtr error;
    liveBytes = 0;
    peakBytes = 0;
    counting = true;
    auto result = platform::jsonSerialization()->JSONObjectWithData(data, 0, error);
    counting = false;
    benchmark::DoNotOptimize(result);
    return peakBytes.load();
}

void BM_Interpret(benchmark::State& state) {
    const std::string text = bodyOfSize(static_cast<std::size_t>(state.range(0)));
    const platform::Data data(text.begin(), text.end());
    auto reader = platform::jsonSerialization();
    for (auto _ : state) {
        quillfern::ErrorPtr error;
        auto result = reader->JSONObjectWithData(data, 0, error);
        if (!result) {
            state.SkipWithError("the body was refused");
            break;
        }
        benchmark::DoNotOptimize(result);
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(data.size()));
    state.counters["body_bytes"] = static_cast<double>(data.size());
    state.counters["peak_bytes"] = static_cast<double>(peakOfOneInterpretation(data));
}

void BM_InterpretFloor(benchmark::State& state) {
    const std::string text = bodyOfSize(static_cast<std::size_t>(state.range(0)));
    const platform::Data data(text.begin(), text.end());
    for (auto _ : state) {
        // One pass: look for a byte that is not there.
        const void* found = std::memchr(data.data(), '\x01', data.size());
        benchmark::DoNotOptimize(found);
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(data.size()));
    state.counters["body_bytes"] = static_cast<double>(data.size());
    state.counters["peak_bytes"] = 0;
}

constexpr std::int64_t kSizes[] = {1 << 10, 1 << 20, 16 << 20};

void sizes(benchmark::internal::Benchmark* b) {
    for (std::int64_t size : kSizes) {
        b->Arg(size);
    }
}

BENCHMARK(BM_Interpret)->Name("response/library")->Apply(sizes);
BENCHMARK(BM_InterpretFloor)->Name("response/floor")->Apply(sizes);

}  // namespace

BENCHMARK_MAIN();
