// The storage floor of the service benchmarks: the rows the load generator's
// reports make, committed durably through the service's store in batches of
// 64 (as many as 64 connections supply to one group commit), back to back
// from one committer, for a set time. Prints one JSON line.
//
//   quillfern_bench_store_floor DATABASE_URL SECONDS LABEL
#include <chrono>
#include <cstdio>
#include <exception>
#include <string>
#include <vector>

#include "store/store.h"

namespace {

constexpr int kBatch = 64;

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
        const auto length = std::chrono::duration<double>(std::stod(argv[2]));
        std::unique_ptr<Store> store = openStore(argv[1]);
        std::vector<DeviceUpdate> batch(kBatch);
        long long rows = 0;
        const auto start = steady_clock::now();
        auto now = start;
        while (now - start < length) {
            const auto at = std::chrono::time_point_cast<std::chrono::microseconds>(Clock::now());
            for (int i = 0; i < kBatch; ++i) {
                // Keys in order, as a group commit writes them.
                char id[64];
                std::snprintf(id, sizeof id, "%s-%012lld", label.c_str(), rows + i);
                batch[i].latest = {
                    "org.quillfern.bench-host", "Bench Host", "Version: 2.4", id, "", "12"};
                batch[i].firstAt = at;
                batch[i].lastAt = at;
            }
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
