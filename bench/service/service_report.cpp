// The tracking service's rows of the benchmark table, from the raw lines of
// bench/service/run_service_bench.sh.
#include <map>
#include <string>
#include <vector>

#include "report_table.h"

namespace quillfern::bench {

namespace {

// Turns the raw JSON files of the service benchmarks into rows of the report table, in two groups:
// throughput, latency, memory and scaling in serviceFigures, /healthz latency in healthFigures.
// Samples are collected per run and reduced to medians, then set against a floor or a one-instance
// figure, and judged where a goal exists. NaN stands for a figure that was not measured; it passes
// through the arithmetic and fails the goals. Rows appear in the order they are added. Both
// functions first look for their baseline (nginx, or the idle situation) and add nothing without
// it.
const std::string kGroup = "7. Tracking service, 64 keep-alive TLS 1.3 connections (wrk)";
// The three goals are also spelled out in the rows' goal texts ("0.5x", "1.25x", "3x"), so a
// changed constant needs its text changed with it.
constexpr double kGoalRatio = 0.5;
constexpr double kFlatGrowth = 1.25;
constexpr double kScaleGoal = 3.0;

// Samples of one raw file: index i of the three vectors comes from the same JSON line, while
// errors are summed over the lines.
struct Runs {
    std::vector<double> rate;
    std::vector<double> p50;  // µs
    std::vector<double> p99;
    long long errors = 0;  // answers other than 2xx, failed reads, writes, connects, timeouts
    std::size_t runs = 0;
};

// A missing figure becomes NaN, not 0, so that it cannot pass for a measured value; a missing
// error count adds nothing. In the scaling files a line is one instance's result, so there `runs`
// counts instances.
Runs readRuns(const fs::path& path) {
    Runs runs;
    for (const json& line : readJsonLines(path)) {
        runs.rate.push_back(line.value("rate", std::nan("")));
        runs.p50.push_back(line.value("p50_us", std::nan("")));
        runs.p99.push_back(line.value("p99_us", std::nan("")));
        for (const char* kind :
             {"connect_errors", "read_errors", "write_errors", "status_errors", "timeouts"}) {
            runs.errors += line.value(kind, 0LL);
        }
        ++runs.runs;
    }
    return runs;
}

std::string perSecond(double rate) {
    return std::isnan(rate) ? "n/a" : significant(rate) + "/s";
}

std::string errorNote(const Runs& runs) {
    return runs.errors == 0 ? "no failed request"
                            : std::to_string(runs.errors) + " failed requests (503s included)";
}

// 1 to 4 instances on one database: the sum of the instances' rates in one
// run and what the run used (run_service_bench.sh's *.use.json), medians over
// the runs.
struct Scale {
    std::size_t runs = 0;
    long long errors = 0;
    // The figures start as NaN, which scaleNote and scaleLimit take as "not measured".
    double total = std::nan("");        // reports/s
    double dbCores = std::nan("");      // the database's CPU seconds per second
    double flushes = std::nan("");      // WAL flushes per second
    // A share from 0 to 1; the notes multiply it by 100.
    double machineIdle = std::nan("");  // the machine's idle share
    double cores = std::nan("");
};

// Reads the runs numbered from 1 until the first missing .jsonl file, so a gap ends the series:
// with runs 1, 2 and 4 present, run 4 is not read. For label "scale" and 4 instances the first
// stem is service_scale_4_1.
Scale scaleOf(const fs::path& raw, const std::string& label, int instances) {
    Scale scale;
    std::vector<double> totals, dbCores, flushes, idle, cores;
    for (int run = 1;; ++run) {
        const std::string stem =
            "service_" + label + "_" + std::to_string(instances) + "_" + std::to_string(run);
        if (!fs::exists(raw / (stem + ".jsonl"))) {
            break;
        }
        const Runs one = readRuns(raw / (stem + ".jsonl"));
        // The instances ran side by side, so their rates add up to the run's throughput; the
        // median is taken later, over these sums.
        double total = 0;
        for (double rate : one.rate) {
            total += rate;
        }
        totals.push_back(total);
        scale.errors += one.errors;
        ++scale.runs;
        // The use file is optional: a run without one still counts towards the total, but not
        // towards the resource medians.
        if (const auto use = readJson(raw / (stem + ".use.json"))) {
            // The file holds amounts for the whole run, so dividing by its length gives rates: 45
            // CPU seconds over 30 s are 1.5 cores.
            const double seconds = use->value("seconds", std::nan(""));
            dbCores.push_back(use->value("db_cpu_s", std::nan("")) / seconds);
            flushes.push_back(use->value("wal_flushes", std::nan("")) / seconds);
            idle.push_back(use->value("machine_idle", std::nan("")));
            cores.push_back(use->value("cores", std::nan("")));
        }
    }
    if (scale.runs > 0) {
        scale.total = median(totals);
    }
    // Checked apart from the run count, because runs may exist without use files; the four vectors
    // are filled together, so one check covers them.
    if (!dbCores.empty()) {
        scale.dbCores = median(dbCores);
        scale.flushes = median(flushes);
        scale.machineIdle = median(idle);
        scale.cores = median(cores);
    }
    return scale;
}

// The per-core and per-flush figures divide medians by medians. With 30000 reports/s, 2.5 database
// cores and 600 flushes/s, that is 12000 reports/s per core and 50 reports per flush.
std::string scaleNote(const Scale& scale, int instances) {
    std::string note = std::to_string(scale.runs) + " runs; " +
                       (scale.errors == 0 ? std::string("no failed request")
                                          : std::to_string(scale.errors) + " failed requests");
    note += "; " + perSecond(scale.total / instances) + " per instance";
    if (!std::isnan(scale.dbCores)) {
        note += "; database " + fixed(scale.dbCores, 2) + " cores, " +
                perSecond(scale.total / scale.dbCores) + " per database core; " +
                significant(scale.flushes) + " WAL flushes/s (" +
                fixed(scale.total / scale.flushes, 1) + " reports each); machine " +
                fixed(100 * scale.machineIdle, 0) + "% idle of " + fixed(scale.cores, 0) + " cores";
    }
    return note;
}

// What stopped 4 instances short of 3x, from what the runs used: each limit
// the figures show.
std::string scaleLimit(const Scale& one, const Scale& four) {
    // Has to come first: comparisons with NaN are false, so unmeasured runs would otherwise find
    // no limit and be blamed on locks.
    if (std::isnan(four.dbCores)) {
        return "not measured";
    }
    std::vector<std::string> limits;
    // A machine with fewer than 8 cores is named as such and its idle share is not looked at; the
    // two texts exclude each other, while the checks below can add to either.
    if (four.cores < 8) {
        limits.push_back("too few cores (" + fixed(four.cores, 0) +
                         ") for the database, 4 instances and their load generators");
    } else if (four.machineIdle < 0.1) {
        limits.push_back("too few free cores: the machine was " +
                         fixed(100 * (1 - four.machineIdle), 0) +
                         "% busy during the 4-instance runs (the database, the instances, their "
                         "load generators and whatever else ran)");
    }
    // Flushes that grow by less than 30% count as a ceiling: from 500/s, 600/s is below 650 and is
    // listed, 700/s is not.
    if (four.flushes < 1.3 * one.flushes) {
        limits.push_back("WAL fsync: " + significant(one.flushes) + " flushes/s with 1 instance, " +
                         significant(four.flushes) +
                         " with 4, so that more instances only put more commits in each flush");
    }
    // The database alone uses more than half the machine, such as over 8 of 16 cores.
    if (four.dbCores > 0.5 * four.cores) {
        limits.push_back("the database's CPU (" + fixed(four.dbCores, 1) + " cores)");
    }
    // A conclusion by elimination; no lock wait is measured here.
    if (limits.empty()) {
        return "waits in the database (locks) rather than CPU or fsync";
    }
    std::string text;
    for (const std::string& limit : limits) {
        text += (text.empty() ? "" : "; ") + limit;
    }
    return text;
}

}  // namespace

// The nginx file decides whether the group ran at all: without it the storage, memory and scaling
// files are not read either.
void serviceFigures(const fs::path& raw, Table& table) {
    const Runs nginx = readRuns(raw / "service_nginx.jsonl");
    if (nginx.runs == 0) {
        return;  // the service's group did not run
    }
    const double request = median(nginx.rate);
    table.add({kGroup, "request floor: nginx answering {} to the same requests", perSecond(request),
               "", "", "", "", std::to_string(nginx.runs) + " runs; " + errorNote(nginx)});

    // Maps the part used in file names to the name shown. The map iterates in key order, so
    // PostgreSQL's rows come before SQLite's.
    const std::map<std::string, std::string> names = {{"sqlite", "SQLite"},
                                                      {"postgres", "PostgreSQL"}};
    for (const auto& [store, name] : names) {
        const Runs floorRuns = readRuns(raw / ("service_floor_" + store + ".jsonl"));
        const double storage = median(floorRuns.rate);
        table.add({kGroup, "storage floor: " + name + ", rows committed in batches of 64",
                   perSecond(storage), "", "", "", "",
                   "through the service's store, one committer, durable commits"});

        const Runs service = readRuns(raw / ("service_" + store + ".jsonl"));
        // The slower floor bounds the service. With 100000/s for requests and 40000/s for storage,
        // the lower floor is 40000/s and the goal 20000/s; without a storage figure the request
        // floor is used.
        const double lower = std::isnan(storage) ? request : std::min(request, storage);
        const double rate = median(service.rate);
        const double ratio = ratioOf(rate, lower);
        // A single failed request misses the goal, whatever the rate.
        table.add({kGroup, "reports/s, " + name + ", each report a new device", perSecond(rate),
                   perSecond(lower), ratioText(ratio), ">= 0.5x the lower floor",
                   metText(!std::isnan(ratio) && ratio >= kGoalRatio && service.errors == 0),
                   std::to_string(service.runs) + " runs; " + errorNote(service)});

        const Runs paced = readRuns(raw / ("service_" + store + "_paced.jsonl"));
        // The samples are in µs and duration() is given nanoseconds, hence the factor 1e3.
        table.add({kGroup, "latency p50 / p99 at about half that rate, " + name,
                   duration(median(paced.p50) * 1e3) + " / " + duration(median(paced.p99) * 1e3),
                   "", "", "", "",
                   "at " + perSecond(median(paced.rate)) + "; " + errorNote(paced)});
    }

    // Flat: each connection from 288 to 512 costs what one from 64 to 288 did.
    if (auto memory = readJson(raw / "service_memory.json")) {
        const double before = memory->value("rss_before_kb", std::nan("")) * 1024;
        const double at64 = memory->value("rss_64_kb", std::nan("")) * 1024;
        const double at288 = memory->value("rss_288_kb", std::nan("")) * 1024;
        const double at512 = memory->value("rss_512_kb", std::nan("")) * 1024;
        // Differences cancel the memory the process holds anyway. Both steps span 224 connections:
        // growth of 8960 KiB and then 10080 KiB is 40 and 45 KiB per connection, a ratio of 1.125,
        // which meets the goal.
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
    // in one run, medians over runs, with what the runs used.
    const Scale single = scaleOf(raw, "scale", 1);
    // Kept beyond the loop for the goal row; its run count stays 0 when there are no 4-instance
    // files.
    Scale four;
    // A count without runs still gets its row, showing "n/a" and 0 runs.
    for (int instances = 1; instances <= 4; ++instances) {
        const Scale scale = scaleOf(raw, "scale", instances);
        if (instances == 4) {
            four = scale;
        }
        table.add({kGroup,
                   "PostgreSQL, " + std::to_string(instances) + " instance" +
                       (instances == 1 ? "" : "s") + " on one database, 64 connections each",
                   perSecond(scale.total), instances == 1 ? "" : perSecond(single.total),
                   instances == 1 ? "" : ratioText(ratioOf(scale.total, single.total)), "", "",
                   scaleNote(scale, instances)});
    }
    // The goal is judged when both ends were measured. Rates of 10000/s and 26000/s give 2.6, so
    // the note then names the limits.
    if (single.runs > 0 && four.runs > 0) {
        const double ratio = ratioOf(four.total, single.total);
        const bool met = !std::isnan(ratio) && ratio >= kScaleGoal;
        table.add({kGroup, "PostgreSQL, 4 instances to 1", perSecond(four.total),
                   perSecond(single.total), ratioText(ratio), ">= 3x", metText(met),
                   met ? "" : "under 3x: " + scaleLimit(single, four)});
    }
    for (int instances : {1, 4}) {
        const Scale plain = scaleOf(raw, "scale", instances);
        const Scale sync = scaleOf(raw, "scale_sync", instances);
        // Unlike the plain scaling rows, a standby row is left out when it has no runs.
        if (sync.runs == 0) {
            continue;
        }
        table.add({kGroup,
                   "PostgreSQL with a synchronous standby, " + std::to_string(instances) +
                       " instance" + (instances == 1 ? "" : "s"),
                   perSecond(sync.total), perSecond(plain.total),
                   ratioText(ratioOf(sync.total, plain.total)), "", "",
                   "floor column: the same without a standby; " + scaleNote(sync, instances)});
    }
}

// /healthz on the admin listener (run_health_bench.sh): each situation's
// p50 and p99 are medians over the runs, its max the largest; the floor is the
// idle p99 of the same run.
void healthFigures(const fs::path& raw, Table& table) {
    struct Situation {
        std::vector<double> p50, p99;
        double max = std::nan("");
        double answers = 0, bytes = 0, seconds = 0;  // the other connection's
        bool exportEnded = false;
        std::size_t runs = 0;
        long long requests = 0;
    };
    std::map<std::string, Situation> situations;
    for (const json& line : readJsonLines(raw / "service_health.jsonl")) {
        // Creates the entry on first sight; a line without a situation lands under the empty key,
        // which no row reads.
        Situation& s = situations[line.value("situation", "")];
        s.p50.push_back(line.value("p50_us", std::nan("")));
        s.p99.push_back(line.value("p99_us", std::nan("")));
        const double max = line.value("max_us", std::nan(""));
        // The first run must replace the NaN, since std::max(NaN, x) returns NaN.
        s.max = std::isnan(s.max) ? max : std::max(s.max, max);
        s.answers += line.value("background_answers", 0.0);
        s.bytes += line.value("background_bytes", 0.0);
        s.seconds += line.value("background_seconds", 0.0);
        // Sticky: one run whose export ended early marks the whole situation.
        s.exportEnded = s.exportEnded || line.value("export_ended", false);
        s.requests = line.value("requests", 0LL);
        ++s.runs;
    }
    if (situations.count("idle") == 0) {
        return;  // the group did not run
    }
    const std::string group =
        "8. Tracking service, /healthz on the admin listener, 2 million installs";
    // In µs, like the samples: 50 ms.
    constexpr double kGoalUs = 50e3;
    const double floor = median(situations["idle"].p99);
    // A list, because the map's key order would put the export before the idle row.
    const std::vector<std::pair<std::string, std::string>> rows = {
        {"idle", "idle"},
        {"stats", "beside /api/stats back to back (all apps, one app in turn)"},
        {"export", "beside a slow /api/installs.csv reader"}};
    for (const auto& [key, name] : rows) {
        const auto found = situations.find(key);
        if (found == situations.end()) {
            continue;
        }
        const Situation& s = found->second;
        const double p99 = median(s.p99);
        std::string note = std::to_string(s.runs) + " runs of " + std::to_string(s.requests) +
                           " requests, 2 ms apart, on one kept-alive TLS connection";
        if (key == "stats") {
            // Time and answers are pooled over the runs: 12 s for 400 answers is 30 ms each.
            note += "; meanwhile " + std::to_string(static_cast<long long>(s.answers)) +
                    " stats answers, " + duration(s.seconds / s.answers * 1e9) + " each";
        } else if (key == "export") {
            note += "; the export read at " + bytes(s.bytes / s.seconds) +
                    "/s through a 4 KiB receive buffer" +
                    (s.exportEnded ? ", and it ended before the timing did" : ", still unfinished");
        }
        // An export that ended early fails the goal even with a low p99, because part of the
        // timing then ran without the load it is meant to show.
        table.add({group, "/healthz p50 / p99 / max, " + name,
                   duration(median(s.p50) * 1e3) + " / " + duration(p99 * 1e3) + " / " +
                       duration(s.max * 1e3),
                   key == "idle" ? "" : duration(floor * 1e3),
                   key == "idle" ? "" : ratioText(ratioOf(p99, floor)), "p99 < 50 ms",
                   metText(!std::isnan(p99) && p99 < kGoalUs && !s.exportEnded), note});
    }
}

}  // namespace quillfern::bench
