// The storage floor of the service benchmarks: the rows the load generator's
// reports make, committed durably through the service's store in batches of
// 64 (as many as 64 connections supply to one group commit), back to back
// from one committer, for a set time. Prints one JSON line.
//
// The DeviceIds are the ones bench/service/reports.lua sends, from 4 load
// threads T each counting N from 1, a batch taking its rows from every thread
// in turn: N scrambled, T, a hash of LABEL, then N, in the 8-4-4-4-12 form.
// Their key order scatters each batch over the table's index, as real
// DeviceIds do; ids that ascend with each batch would only append to the
// index and commit fewer pages than the service does.
//
//   quillfern_bench_store_floor DATABASE_URL SECONDS LABEL
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <exception>
#include <string>
#include <vector>

#include "store/store.h"

namespace {

constexpr int kBatch = 64;
constexpr int kLoadThreads = 4;  // wrk -t4 in run_service_bench.sh

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: quillfern_bench_store_floor DATABASE_URL SECONDS LABEL\n");
        return 2;
    }
    using namespace quillfern::service;
    using std::chrono::steady_clock;
    try {
        const std::string label = argv[3];
        unsigned labelHash = 0;  // the same as in reports.lua
        for (const char c : label) {
            labelHash = (labelHash * 31 + static_cast<unsigned char>(c)) % 65536;
        }
        const auto length = std::chrono::duration<double>(std::stod(argv[2]));
        std::unique_ptr<Store> store = openStore(argv[1]);
        std::vector<DeviceUpdate> batch(kBatch);
        long long rows = 0;
        const auto start = steady_clock::now();
        auto now = start;
        while (now - start < length) {
            const auto at = std::chrono::time_point_cast<std::chrono::microseconds>(Clock::now());
            for (int i = 0; i < kBatch; ++i) {
                const long long row = rows + i;
                const unsigned long long sent = row / kLoadThreads + 1;
                char id[64];
                std::snprintf(id, sizeof id, "%08llX-%04llX-%04X-8000-%012llX",
                              (sent * 2654435761ULL) % 4294967296ULL, row % kLoadThreads + 1,
                              labelHash, sent);
                batch[i].latest = {
                    "org.quillfern.bench-host", "Bench Host", "Version: 2.4", id, "", "12"};
                batch[i].firstAt = at;
                batch[i].lastAt = at;
            }
            // In key order, as a group commit writes them.
            std::sort(batch.begin(), batch.end(), [](const DeviceUpdate& a, const DeviceUpdate& b) {
                return a.latest.deviceId < b.latest.deviceId;
            });
            store->commit(batch);
            rows += kBatch;
            now = steady_clock::now();
        }
        const double seconds = std::chrono::duration<double>(now - start).count();
        std::printf("{\"label\":\"%s\",\"rows\":%lld,\"seconds\":%.3f,\"rate\":%.1f}\n",
                    label.c_str(), rows, seconds, static_cast<double>(rows) / seconds);
        return 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "quillfern_bench_store_floor: %s\n", e.what());
        return 1;
    }
}
