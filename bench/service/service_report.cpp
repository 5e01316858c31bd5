// The tracking service's rows of the benchmark table, from the raw lines of
// bench/service/run_service_bench.sh.
#include <map>
#include <string>
#include <vector>

#include "report_table.h"

namespace quillfern::bench {

namespace {

const std::string kGroup = "7. Tracking service, 64 keep-alive TLS 1.3 connections (wrk)";
// The limits are also written out in the goal texts of the rows below (0.5x and 1.25x), so change
// both together.
constexpr double kGoalRatio = 0.5;
constexpr double kFlatGrowth = 1.25;

// One element per JSON line in each vector, with runs counting the lines, while errors is summed
// over all of them.
struct Runs {
    std::vector<double> rate;
    std::vector<double> p50;  // µs
    std::vector<double> p99;
    long long errors = 0;  // answers other than 2xx, failed reads, writes, connects, timeouts
    std::size_t runs = 0;
};

Runs readRuns(const fs::path& path) {
    Runs runs;
    for (const json& line : readJsonLines(path)) {
        runs.rate.push_back(line.value("rate", std::nan("")));
        runs.p50.push_back(line.value("p50_us", std::nan("")));
        runs.p99.push_back(line.value("p99_us", std::nan("")));
        for (const char* kind :
             {"connect_errors", "read_errors", "write_errors", "status_errors", "timeouts"}) {
            // A counter missing from the line adds zero.
            runs.errors += line.value(kind, 0LL);
        }
        ++runs.runs;
    }
    return runs;
}

// A rate is NaN when there were no runs to take a median of, and the table then shows n/a.
std::string perSecond(double rate) {
    return std::isnan(rate) ? "n/a" : significant(rate) + "/s";
}

std::string errorNote(const Runs& runs) {
    return runs.errors == 0 ? "no failed request"
                            : std::to_string(runs.errors) + " failed requests (503s included)";
}

}  // namespace

// Adds the rows in table order: the request floor, three rows per store, memory, then scaling. The
// nginx runs act as the switch: without them nothing is added, even if other result files exist.
void serviceFigures(const fs::path& raw, Table& table) {
    const Runs nginx = readRuns(raw / "service_nginx.jsonl");
    if (nginx.runs == 0) {
        return;  // the service's group did not run
    }
    const double request = median(nginx.rate);
    table.add({kGroup, "request floor: nginx answering {} to the same requests", perSecond(request),
               "", "", "", "", std::to_string(nginx.runs) + " runs; " + errorNote(nginx)});

    // The key picks the result files and the value is the printed name. A map iterates in key
    // order, so the PostgreSQL rows come before the SQLite ones.
    const std::map<std::string, std::string> names = {{"sqlite", "SQLite"},
                                                      {"postgres", "PostgreSQL"}};
    for (const auto& [store, name] : names) {
        const Runs floorRuns = readRuns(raw / ("service_floor_" + store + ".jsonl"));
        const double storage = median(floorRuns.rate);
        table.add({kGroup, "storage floor: " + name + ", rows committed in batches of 64",
                   perSecond(storage), "", "", "", "",
                   "through the service's store, one committer, durable commits"});

        const Runs service = readRuns(raw / ("service_" + store + ".jsonl"));
        // The service has to do both jobs, so the slower floor bounds it. With 40000 requests/s
        // and 20000 rows/s the bound is 20000, and the 0.5 goal asks for 10000 reports/s. Without
        // a storage figure the request floor stands alone.
        const double lower = std::isnan(storage) ? request : std::min(request, storage);
        const double rate = median(service.rate);
        const double ratio = ratioOf(rate, lower);
        table.add({kGroup, "reports/s, " + name + ", each report a new device", perSecond(rate),
                   perSecond(lower), ratioText(ratio), ">= 0.5x the lower floor",
                   metText(!std::isnan(ratio) && ratio >= kGoalRatio && service.errors == 0),
                   std::to_string(service.runs) + " runs; " + errorNote(service)});

        const Runs paced = readRuns(raw / ("service_" + store + "_paced.jsonl"));
        // The percentiles are in microseconds, and the factor 1e3 turns them into nanoseconds for
        // duration().
        table.add({kGroup, "latency p50 / p99 at about half that rate, " + name,
                   duration(median(paced.p50) * 1e3) + " / " + duration(median(paced.p99) * 1e3),
                   "", "", "", "",
                   "at " + perSecond(median(paced.rate)) + "; " + errorNote(paced)});
    }

    // Flat: each connection from 288 to 512 costs what one from 64 to 288 did.
    if (auto memory = readJson(raw / "service_memory.json")) {
        // The file holds kilobytes, turned into bytes here. A missing figure becomes NaN and
        // carries through the arithmetic, so the flatness goal is then not met.
        const double before = memory->value("rss_before_kb", std::nan("")) * 1024;
        const double at64 = memory->value("rss_64_kb", std::nan("")) * 1024;
        const double at288 = memory->value("rss_288_kb", std::nan("")) * 1024;
        const double at512 = memory->value("rss_512_kb", std::nan("")) * 1024;
        // Taking differences cancels the memory the process uses whatever the load. With 30000,
        // 38960 and 48816 kB at 64, 288 and 512 connections, the steps are 8960 / 224 = 40 kB and
        // 9856 / 224 = 44 kB each, a growth of 1.1, within the limit.
        const double lowerHalf = (at288 - at64) / (288 - 64);
        const double upperHalf = (at512 - at288) / (512 - 288);
        const double growth = ratioOf(upperHalf, lowerHalf);
        table.add({kGroup, "resident memory per idle connection, 288 to 512", bytes(upperHalf),
                   bytes(lowerHalf), ratioText(growth), "flat: <= 1.25x the 64 to 288 figure",
                   metText(!std::isnan(growth) && growth <= kFlatGrowth),
                   "floor column: per connection from 64 to 288; RSS " + bytes(before) + " warm, " +
                       bytes(at64) + " / " + bytes(at288) + " / " + bytes(at512) +
                       " with 64 / 288 / 512 idle connections (Asio's TLS stream keeps two "
                       "17 KiB record buffers per connection)"});
    }

    // Instances on one PostgreSQL database: the sum of the instances' rates
    // in one run, medians over runs.
    double single = std::nan("");
    // Has to start at one instance, since that pass sets the baseline the later rows are compared
    // with.
    for (int instances = 1; instances <= 4; ++instances) {
        std::vector<double> totals;
        long long errors = 0;
        // Run files are numbered from 1 and the first missing number ends the search, so a gap
        // hides the runs after it.
        for (int run = 1;; ++run) {
            const fs::path path = raw / ("service_scale_" + std::to_string(instances) + "_" +
                                         std::to_string(run) + ".jsonl");
            if (!fs::exists(path)) {
                break;
            }
            const Runs one = readRuns(path);
            double total = 0;
            // Each line here is one instance of the same run, so the rates are added rather than
            // put through a median: 9000, 8000 and 10000 make 27000 for that run.
            for (double rate : one.rate) {
                total += rate;
            }
            totals.push_back(total);
            errors += one.errors;
        }
        // With no run files the median is NaN, and the row is still added, showing n/a and 0 runs.
        const double total = median(totals);
        if (instances == 1) {
            single = total;
        }
        // The single instance is its own baseline, so its floor and ratio columns stay blank.
        table.add({kGroup,
                   "PostgreSQL, " + std::to_string(instances) + " instance" +
                       (instances == 1 ? "" : "s") + " on one database, 64 connections each",
                   perSecond(total), instances == 1 ? "" : perSecond(single),
                   instances == 1 ? "" : ratioText(ratioOf(total, single)), "", "",
                   std::to_string(totals.size()) + " runs; " +
                       (errors == 0 ? std::string("no failed request")
                                    : std::to_string(errors) + " failed requests")});
    }
}

}  // namespace quillfern::bench
