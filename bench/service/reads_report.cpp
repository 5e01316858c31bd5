// The reads group's rows of the benchmark table, from the raw lines of
// bench/service/run_reads_bench.sh.
#include <map>
#include <string>
#include <vector>

#include "report_table.h"

namespace quillfern::bench {

namespace {

const std::string kGroup = "9. Tracking service reads, 1,000 apps over 3 years";
constexpr double kStatsGoalUs = 50'000;  // p99 at 10 million devices
constexpr double kGrowthGoal = 2.0;      // p99 at 10 million / at 10 thousand
constexpr double kReportsGoal = 0.9;     // reports/s during an export / without
constexpr double kWalGoal = 64.0 * 1024 * 1024;

// The keys are the store names in the raw lines, the values those shown in the table. The map is
// ordered by key, so PostgreSQL's rows come before SQLite's.
const std::map<std::string, std::string> kStores = {{"sqlite", "SQLite"},
                                                    {"postgres", "PostgreSQL"}};

// Integer division cuts the remainder off: 10,000 gives "10 thousand", 1,500,000 gives "1
// million", and 999 stays "999".
std::string sizeName(long long size) {
    if (size >= 1'000'000) {
        return std::to_string(size / 1'000'000) + " million";
    }
    if (size >= 1'000) {
        return std::to_string(size / 1'000) + " thousand";
    }
    return std::to_string(size);
}

}  // namespace

void readsFigures(const fs::path& raw, Table& table) {
    const std::vector<json> floors = readJsonLines(raw / "reads_floor.jsonl");
    if (floors.empty()) {
        return;  // the reads group did not run
    }
    // "store:size:kind" -> p50, p99 (µs) through the service.
    // A run that got no answer within its time has no figures.
    std::map<std::string, std::pair<double, double>> stats;
    // Labels such as "sqlite:10000:app" are the keys looked up below; when a label occurs twice,
    // the later line wins. NaN stands for a figure that is missing.
    for (const json& line : readJsonLines(raw / "reads_stats.jsonl")) {
        const bool answered = line.value("requests", 0LL) > 0;
        stats[line.value("label", "")] = {
            answered ? line.value("p50_us", std::nan("")) : std::nan(""),
            answered ? line.value("p99_us", std::nan("")) : std::nan("")};
    }
    for (const auto& [store, name] : kStores) {
        // p99 at the smallest size, per kind, for the growth goal.
        std::map<std::string, double> smallest;
        long long largest = 0;
        double largestBytes = std::nan("");
        // Relies on a store's lines standing in ascending order of size, since the first one with
        // figures sets the base for growth.
        for (const json& floor : floors) {
            if (floor.value("store", "") != store) {
                continue;
            }
            const long long size = floor.value("size", 0LL);
            const std::string at = store + ":" + std::to_string(size);
            // kind is the end of the stats label, what the wording in the table, and prefix the
            // start of the floor's keys, as in "app_p99_us" and "days_rows".
            for (const auto& [kind, what, prefix] :
                 {std::tuple{"app", "one app (bundleId=)", "app"},
                  std::tuple{"days", "every app over 30 days (from, to)", "days"}}) {
                const auto found = stats.find(at + ":" + kind);
                // A floor without a matching stats line gets no row, though its size still counts
                // towards largest below.
                if (found == stats.end()) {
                    continue;
                }
                const auto [p50, p99] = found->second;
                // Filled once per kind, so later and larger sizes are all compared with the first.
                // A NaN stored here stays, and the goal then counts as missed.
                if (!smallest.contains(kind)) {
                    smallest[kind] = p99;
                }
                const double floorP99 = floor.value(std::string(prefix) + "_p99_us", std::nan(""));
                // The goal is judged at 10 million devices and above only; smaller sizes leave
                // both goal cells empty.
                const bool atTop = size >= 10'000'000;
                const double growth = ratioOf(p99, smallest[kind]);
                // The raw figures are microseconds and duration() is given nanoseconds, hence the
                // factor 1e3. For the goal, a p99 of 30,000 µs against 20,000 at the smallest size
                // is a growth of 1.5 and passes both limits; 45,000 against 20,000 is 2.25 and
                // fails on growth alone.
                table.add(
                    {kGroup,
                     "stats p50 / p99, " + name + ", " + what + ", " + sizeName(size) + " devices",
                     duration(p50 * 1e3) + " / " + duration(p99 * 1e3),
                     duration(floor.value(std::string(prefix) + "_p50_us", std::nan("")) * 1e3) +
                         " / " + duration(floorP99 * 1e3),
                     ratioText(ratioOf(p99, floorP99)),
                     atTop ? "p99 < 50 ms and <= 2x its value at 10 thousand" : "",
                     atTop ? metText(!std::isnan(growth) && p99 < kStatsGoalUs &&
                                     growth <= kGrowthGoal)
                           : "",
                     "floor: the " +
                         std::to_string(floor.value(std::string(prefix) + "_rows", 0LL)) +
                         " summary rows of the answer read with the database's own "
                         "client; one keep-alive connection (wrk)" +
                         (atTop ? "; p99 " + ratioText(growth) + " of 10 thousand's" : "")});
            }
            // Remembers the size of the database together with its device count, for the rows
            // after this loop.
            if (size > largest) {
                largest = size;
                largestBytes = floor.value("bytes", std::nan(""));
            }
        }
        // Sizes that were left out still get a row, so that a gap in the table explains itself.
        for (const json& line : readJsonLines(raw / "reads_skipped.jsonl")) {
            if (line.value("store", "") == store) {
                table.add({kGroup,
                           "stats, " + name + ", " + sizeName(line.value("size", 0LL)) + " devices",
                           "not run", "", "", "", "",
                           "about " + bytes(line.value("needed", std::nan(""))) +
                               " of disk needed, " + bytes(line.value("free", std::nan(""))) +
                               " free: left out so that at least 4 GiB stay free"});
            }
        }
        // Zero means the store has no floor lines, and the division below would have nothing to
        // divide by. With 10,000,000 devices the divisor is 10, so 5 GB come out as 500 MB per
        // million.
        if (largest > 0) {
            table.add({kGroup, "database size, " + name + ", " + sizeName(largest) + " devices",
                       bytes(largestBytes), "", "", "", "",
                       bytes(largestBytes / (static_cast<double>(largest) / 1e6)) +
                           " per million devices, summaries and indexes included"});
        }
        // The all-time answer for every app, at the largest size.
        std::vector<double> seconds;
        double answerBytes = std::nan("");
        for (const json& line : readJsonLines(raw / "reads_all.jsonl")) {
            // Only runs at the store's largest size count, so the median never mixes sizes. The
            // answer's size is that of the last matching line.
            if (line.value("store", "") == store && line.value("size", 0LL) == largest) {
                seconds.push_back(line.value("seconds", std::nan("")));
                answerBytes = line.value("bytes", std::nan(""));
            }
        }
        if (!seconds.empty()) {
            table.add(
                {kGroup,
                 "stats, " + name + ", every app, all time, " + sizeName(largest) + " devices",
                 duration(median(seconds) * 1e9), "", "", "", "",
                 bytes(answerBytes) + " of JSON; median of " + std::to_string(seconds.size()) +
                     " requests; no goal"});
        }
        // One row for each export line of this store; the rate is rows divided by seconds, and
        // seconds become nanoseconds by 1e9.
        for (const json& line : readJsonLines(raw / "reads_export.jsonl")) {
            if (line.value("store", "") != store) {
                continue;
            }
            const double rows = line.value("rows", std::nan(""));
            const double time = line.value("seconds", std::nan(""));
            table.add({kGroup, "CSV export, " + name + ", " + sizeName(rows) + " devices",
                       significant(rows / time) + " rows/s", "", "", "", "",
                       bytes(line.value("bytes", std::nan(""))) + " in " + duration(time * 1e9) +
                           ", one client reading as fast as it can"});
        }
        std::vector<json> alone;
        for (const json& line : readJsonLines(raw / "reads_reports_alone.jsonl")) {
            // These labels are matched by how they begin, unlike the "store" field used above.
            // That is enough because neither store name is the start of the other.
            if (line.value("label", "").rfind(store, 0) == 0) {
                alone.push_back(line);
            }
        }
        std::vector<json> during;
        for (const json& line : readJsonLines(raw / "reads_reports_export.jsonl")) {
            if (line.value("label", "").rfind(store, 0) == 0) {
                during.push_back(line);
            }
        }
        // The row is a comparison, so it is left out unless both kinds of run have been recorded.
        if (!alone.empty() && !during.empty()) {
            double without = 0;
            std::string runs;
            for (const json& line : alone) {
                // Adds each run's share of the mean: 9,000 and 11,000 give 4,500 + 5,500 = 10,000.
                // One line without a rate makes the whole mean NaN.
                without += line.value("rate", std::nan("")) / static_cast<double>(alone.size());
                runs += (runs.empty() ? "" : " and ") +
                        significant(line.value("rate", std::nan(""))) + "/s";
            }
            // Only the last run during an export is used. With 9,500 against a mean of 10,000 the
            // ratio is 0.95, which meets the goal of 0.9.
            const double with = during.back().value("rate", std::nan(""));
            const double ratio = ratioOf(with, without);
            table.add({kGroup, "reports/s during a slow export (4 MB/s), " + name,
                       significant(with) + "/s", significant(without) + "/s", ratioText(ratio),
                       ">= 0.9x without an export",
                       metText(!std::isnan(ratio) && ratio >= kReportsGoal),
                       "floor column: the same load without an export, the mean of a run "
                       "before and one after (" +
                           runs +
                           "); 64 connections, a new device each report, 1 million devices "
                           "stored"});
        }
    }
    // Stands outside the loop over the stores because only SQLite has this file; without the raw
    // file there is no row.
    if (auto wal = readJson(raw / "reads_wal.json")) {
        const double largest = wal->value("largest", std::nan(""));
        const double after = wal->value("after", std::nan(""));
        // Both sizes have to stay within 67,108,864 bytes. A missing one is NaN, for which the
        // comparison is false, so it cannot count as met.
        table.add(
            {kGroup, "SQLite WAL file, largest during the slow export under load / after",
             bytes(largest) + " / " + bytes(after), "", "", "<= 64 MiB",
             metText(largest <= kWalGoal && after <= kWalGoal),
             "sampled every 50 ms while the export ran; after: once the next load run ended"});
    }
}

}  // namespace quillfern::bench
