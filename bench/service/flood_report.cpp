// The flood rows of the benchmark table, from the raw files of
// bench/service/run_flood_bench.sh.
#include <fstream>
#include <string>
#include <vector>

#include "report_table.h"

namespace quillfern::bench {

namespace {

const std::string kGroup =
    "7. Tracking service, honest reports while another address floods it (SQLite)";
constexpr double kGoalRatio = 2.0;

// The honest client's runs of one kind: its latencies pooled over the runs.
struct Honest {
    std::size_t runs = 0;
    long long answered = 0;
    long long refused = 0;  // answers other than 2xx, and failed requests
    double rate = std::nan("");
    double p50 = std::nan("");  // µs
    double p99 = std::nan("");
};

double percentileOf(std::vector<double>& values, double share) {
    if (values.empty()) {
        return std::nan("");
    }
    std::sort(values.begin(), values.end());
    return values[static_cast<std::size_t>(share * static_cast<double>(values.size() - 1))];
}

Honest honestOf(const fs::path& raw, const std::string& kind) {
    Honest honest;
    std::vector<double> rates;
    for (const json& line : readJsonLines(raw / ("service_flood_" + kind + ".jsonl"))) {
        ++honest.runs;
        honest.answered += line.value("answered", 0LL);
        honest.refused +=
            line.value("limited", 0LL) + line.value("other", 0LL) + line.value("failures", 0LL);
        rates.push_back(line.value("rate", std::nan("")));
    }
    honest.rate = median(rates);
    std::vector<double> samples;
    std::ifstream in(raw / ("service_flood_" + kind + ".samples"));
    for (double micros = 0; in >> micros;) {
        samples.push_back(micros);
    }
    honest.p50 = percentileOf(samples, 0.50);
    honest.p99 = percentileOf(samples, 0.99);
    return honest;
}

std::string honestNote(const Honest& honest) {
    return std::to_string(honest.answered) + " reports in " + std::to_string(honest.runs) +
           " runs at " + significant(honest.rate) + "/s over 4 connections from 127.0.0.2; " +
           (honest.refused == 0 ? std::string("none refused or failed")
                                : std::to_string(honest.refused) + " refused or failed");
}

}  // namespace

void floodFigures(const fs::path& raw, Table& table) {
    const Honest quiet = honestOf(raw, "quiet");
    if (quiet.runs == 0) {
        return;  // the flood group did not run
    }
    const Honest during = honestOf(raw, "during");
    table.add({kGroup, "honest reports p50 / p99, no flood",
               duration(quiet.p50 * 1e3) + " / " + duration(quiet.p99 * 1e3), "", "", "", "",
               honestNote(quiet)});
    const double ratio = ratioOf(during.p99, quiet.p99);
    table.add({kGroup, "honest reports p99 during the flood", duration(during.p99 * 1e3),
               duration(quiet.p99 * 1e3), ratioText(ratio), "<= 2x the p99 without a flood",
               metText(!std::isnan(ratio) && ratio <= kGoalRatio && during.refused == 0),
               "floor: the p99 without a flood; p50 " + duration(during.p50 * 1e3) + "; " +
                   honestNote(during)});

    long long limited = 0, ok = 0, other = 0, failures = 0;
    std::vector<double> rates;
    for (const json& line : readJsonLines(raw / "service_flood_flood.jsonl")) {
        limited += line.value("limited", 0LL);
        ok += line.value("ok", 0LL);
        other += line.value("other", 0LL);
        failures += line.value("failures", 0LL);
        rates.push_back(line.value("rate", std::nan("")));
    }
    table.add({kGroup, "the flood: answers 429", std::to_string(limited), "", "", "", "",
               "random DeviceIds at " + significant(median(rates)) +
                   "/s (target 5000/s) over 16 connections from 127.0.0.3, under --rate-limit "
                   "100:200; " +
                   std::to_string(ok) + " stored, " + std::to_string(other) + " other answers, " +
                   std::to_string(failures) + " failed requests"});
}

}  // namespace quillfern::bench
