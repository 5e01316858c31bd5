// Gathers the raw figures of one `./run bench` into one table: each figure's
// median over repeated runs, the floor measured in the same run, their ratio
// and the goal. Prints the table and writes it as Markdown, with the data of
// the latency-by-N plot.
//
//   quillfern_bench_report RAW_DIR OUT_MARKDOWN OUT_PLOT_DATA
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "report_table.h"

namespace {

using namespace quillfern::bench;

// ---- Google Benchmark output ----

// Medians (in ns, wall-clock) and counters of the runs in one output file.
class BenchmarkFile {
  public:
    // A file that readJson cannot supply leaves entries_ empty, so later lookups give NaN or 0
    // repetitions. The table then still gets its rows, with the goals marked as not met, instead
    // of the program stopping.
    explicit BenchmarkFile(const fs::path& path) {
        auto data = readJson(path);
        if (!data) {
            return;
        }
        context_ = (*data)["context"];
        // Google Benchmark writes one entry per repetition and, when there are at least two
        // repetitions, extra aggregate entries for mean, median and so on. Just the medians are
        // kept, so a benchmark that ran with a single repetition has no entry here and reads as
        // NaN.
        for (const json& entry : (*data)["benchmarks"]) {
            if (entry.value("run_type", "") != "aggregate" ||
                entry.value("aggregate_name", "") != "median") {
                continue;
            }
            // The key is run_name, not name: in an aggregate, name carries a "_median" suffix,
            // while run_name stays as the benchmark was registered, such as
            // "already_tracked/library/threads:8". The lookups below build exactly that text.
            entries_[entry.value("run_name", "")] = entry;
        }
    }

    // Median wall-clock time of one run in nanoseconds. An unknown run, a run marked with an error
    // (SkipWithError in the benchmark) and a time that is not a number give NaN, which callers
    // must test for before they judge a goal.
    double ns(const std::string& runName) const {
        auto it = entries_.find(runName);
        if (it == entries_.end() || it->second.value("error_occurred", false)) {
            return std::nan("");
        }
        const json& time = it->second["real_time"];
        return time.is_number() ? toNs(time.get<double>(), it->second.value("time_unit", "ns"))
                                : std::nan("");
    }

    double counter(const std::string& runName, const std::string& name) const {
        auto it = entries_.find(runName);
        // The key must be known to exist before it is indexed: the entry is const here, and
        // operator[] on a const json object may not be used with an absent key.
        if (it == entries_.end() || !it->second.contains(name) || !it->second[name].is_number()) {
            return std::nan("");
        }
        return it->second[name].get<double>();
    }

    int repetitions(const std::string& runName) const {
        auto it = entries_.find(runName);
        return it == entries_.end() ? 0 : it->second.value("repetitions", 0);
    }

  private:
    // Google Benchmark stores times in the unit each benchmark was registered with. For example
    // 2.5 with "us" becomes 2500. A unit not listed here is passed through as if it were
    // nanoseconds.
    static double toNs(double value, const std::string& unit) {
        if (unit == "us") {
            return value * 1e3;
        }
        if (unit == "ms") {
            return value * 1e6;
        }
        if (unit == "s") {
            return value * 1e9;
        }
        return value;
    }

    json context_;
    // Run name to its median entry. A second entry with the same run name replaces the first.
    std::map<std::string, json> entries_;
};

// ---- Groups ----

void alreadyTracked(const fs::path& raw, Table& table) {
    BenchmarkFile calls(raw / "calls.json");
    for (int threads : {1, 8}) {
        // Google Benchmark appends this suffix for benchmarks registered with Threads(), even for
        // one thread. The counts in the loop must be ones that calls_bench.cpp registers.
        const std::string suffix = "/threads:" + std::to_string(threads);
        // With several threads Google Benchmark divides by the calls of all of
        // them; each thread waits `threads` times that for one call.
        const double value = calls.ns("already_tracked/library" + suffix) * threads;
        const double floor = calls.ns("already_tracked/floor" + suffix) * threads;
        const double ratio = ratioOf(value, floor);
        table.add({"1. Already tracked (flag set)",
                   "logDownload per call, " + std::to_string(threads) +
                       (threads == 1 ? " thread" : " threads at once"),
                   duration(value), duration(floor), ratioText(ratio), "<= 3x",
                   std::isnan(ratio) ? "no" : metText(ratio <= 3.0),
                   std::string(threads == 1 ? "" : "per call as each thread sees it; ") +
                       "floor: stat of the defaults file + map lookup; " +
                       std::to_string(calls.repetitions("already_tracked/library" + suffix)) +
                       " repetitions"});
    }
}

// Compares a whole flag-clear call with its floor, then breaks the call into the steps that were
// timed by separate benchmarks. Just the first row has a goal; the step rows leave the goal text
// empty, which keeps them out of the count in main.
void flagClear(const fs::path& raw, Table& table) {
    BenchmarkFile calls(raw / "calls.json");
    // Part of the run name because those benchmarks fix their iteration count. It must change
    // together with kFlagClearIterations in calls_bench.cpp, or each lookup in this function
    // misses and gives NaN.
    const std::string iterations = "/iterations:2000";
    const double whole = calls.ns("flag_clear/library" + iterations);
    const double floor = calls.ns("flag_clear/floor" + iterations);
    const double ratio = ratioOf(whole, floor);
    const std::string group = "2. Flag clear, calling thread";
    table.add({group, "logDownload until it returns", duration(whole), duration(floor),
               ratioText(ratio), "<= 2x", std::isnan(ratio) ? "no" : metText(ratio <= 2.0),
               "floor: Info.plist, machine-id, os-release, machine-info read once each"});
    // The first part completes the name "flag_clear/step/..." and must match the registered
    // benchmark; the second is the label in the table.
    const std::pair<const char*, const char*> steps[] = {
        {"flag_read", "step: read the flag"},
        {"report", "step: gather the report"},
        {"encode", "step: build the request, encode the body"},
        {"hand_off", "step: hand the task to the session"},
    };
    // Percentage of the whole call, so a step of 250 ns in a call of 1000 ns shows as 25%. The
    // cell stays blank when either time is missing.
    auto share = [&](double part) {
        return std::isnan(part) || std::isnan(whole) ? std::string()
                                                     : fixed(100.0 * part / whole, 0) + "%";
    };
    // What is left after each step is subtracted. One missing step turns it into NaN, so an
    // incomplete breakdown shows no share for the rest. Since the steps are timed apart from the
    // whole call, the result is an estimate and can even fall below zero.
    double rest = whole;
    for (const auto& [name, label] : steps) {
        const double step = calls.ns(std::string("flag_clear/step/") + name + iterations);
        rest -= step;
        table.add({group, label, duration(step), "", share(step), "", "", "share of the call"});
    }
    table.add({group, "rest: the call less its steps", duration(rest), "", share(rest), "", "",
               "response handler, completion wrapping; steps timed alone run with warmer "
               "caches"});
}

// Pools the samples of all e2e processes by mode before a median is taken. Each input line is the
// JSON object one process printed, so it adds one first-call sample and as many warm samples as
// that process made. The mode "easy" is the floor for the library modes.
void endToEnd(const fs::path& raw, Table& table) {
    std::map<std::string, std::vector<double>> first;
    std::map<std::string, std::vector<double>> warm;
    std::vector<double> writes;
    std::vector<double> firstReturn;
    std::map<std::string, std::vector<double>> warmReturn;
    long calls = 0;
    long returnedFirst = 0;
    for (const json& line : readJsonLines(raw / "e2e.jsonl")) {
        const std::string mode = line.value("mode", "");
        first[mode].push_back(line.value("first_ns", std::nan("")));
        for (double ns : line.value("warm_ns", std::vector<double>{})) {
            warm[mode].push_back(ns);
        }
        // Just the "library" mode fills this list: "library-nostore" prints an empty one because
        // it never resets the flag, and "easy" has no such key.
        for (double ns : line.value("flag_write_ns", std::vector<double>{})) {
            writes.push_back(ns);
        }
        // The easy mode prints neither count and adds 0, so both totals cover library calls alone.
        // A process with WARM = 20 adds 21, its first call included.
        calls += line.value("calls", 0L);
        returnedFirst += line.value("returned_before_answer", 0L);
        for (double ns : line.value("warm_return_ns", std::vector<double>{})) {
            warmReturn[mode].push_back(ns);
        }
        // Present for the library modes, where logDownload can return before the answer. The easy
        // mode blocks until the transfer is done and has no such time.
        if (line.contains("first_return_ns")) {
            firstReturn.push_back(line["first_return_ns"].get<double>());
        }
    }
    const std::string group = "3. End to end, loopback HTTPS (TLS 1.3)";
    // Adds one row that sets a library mode against the "easy" samples of the same map, so first
    // calls are compared with first calls and warm with warm. A mode with no input becomes an
    // empty list through operator[] and shows 0 samples. Without withGoal the goal and met cells
    // stay empty and the row is not counted.
    auto addPair = [&](const std::string& label, const std::string& mode,
                       std::map<std::string, std::vector<double>>& samples, bool withGoal,
                       const std::string& notes) {
        const double value = median(samples[mode]);
        const double floor = median(samples["easy"]);
        const double ratio = ratioOf(value, floor);
        table.add({group, label, duration(value), duration(floor), ratioText(ratio),
                   withGoal ? "<= 1.1x" : "",
                   withGoal ? (std::isnan(ratio) ? "no" : metText(ratio <= 1.1)) : "",
                   notes + " (" + std::to_string(samples[mode].size()) + " samples)"});
    };
    addPair("first call of a process (new connection)", "library", first, true,
            "floor: the same POST, libcurl easy, first of its process");
    addPair("warm call (connection reused)", "library", warm, true,
            "floor: the same POST again on the easy handle");
    table.add({group, "of which: storing the flag durably", duration(median(writes)), "", "", "",
               "", "one defaults-file write as the handler's (write, fsync, rename)"});
    addPair("first call, flag write left out", "library-nostore", first, false,
            "the exchange alone: the store drops writes");
    addPair("warm call, flag write left out", "library-nostore", warm, false,
            "the exchange alone: the store drops writes");
    table.add({group, "of which: on the calling thread (until logDownload returns)",
               duration(median(warmReturn["library-nostore"])), "", "", "", "",
               "of the warm call with the flag write left out: gathering the report and handing "
               "the task over; the rest is the session's"});
    table.add({group, "first call: logDownload returned after", duration(median(firstReturn)), "",
               "", "", "",
               "the answer reached the handler after " + duration(median(first["library"]))});
    // The goal asks for every call, not for most of them. The check for calls > 0 is needed
    // because with no data 0 == 0 would otherwise report the goal as met.
    table.add({group, "calls whose logDownload returned before their answer",
               std::to_string(returnedFirst) + " of " + std::to_string(calls), "", "", "all",
               calls > 0 ? metText(returnedFirst == calls) : "no",
               "nothing on the calling thread waits for the network or DNS"});

    if (auto processes = readJson(raw / "e2e_process.json")) {
        std::map<std::string, double> byCommand;
        for (const json& result : (*processes)["results"]) {
            // hyperfine reports seconds, while duration() is given nanoseconds throughout this
            // file: 0.012 becomes 12,000,000.
            byCommand[result.value("command", "")] = result.value("median", std::nan("")) * 1e9;
        }
        const double easy = byCommand["easy host"];
        for (const char* command : {"library host", "curl command"}) {
            const double value = byCommand[command];
            table.add({group, std::string("whole process, one POST: ") + command, duration(value),
                       duration(easy), ratioText(ratioOf(value, easy)), "", "",
                       "hyperfine; floor: a process making the same POST with libcurl easy"});
        }
    }
}

// The samples for one mode at one N, with one element per accepted run in each list. Times are in
// nanoseconds, growthKb is in units of 1024 bytes, threadsUsed leaves out the host's own thread,
// and hostCpuShare is a fraction, not a percentage.
struct ScaleFigures {
    std::vector<double> rps, wall, p50, p90, p99, growthKb, threadsUsed;
    std::vector<double> issuePerCall, hostCpuShare;
};

// Groups the scale runs by mode and N, adds the rows for N = 1000 and N = 10000, and writes the
// plot data for each N found. The mode "multi" is the floor; "threads", "multi-fresh" and
// "multi-all" are baselines shown beside it without a goal.
void scale(const fs::path& raw, Table& table, const fs::path& plotData) {
    // mode -> n -> figures
    std::map<std::string, std::map<long, ScaleFigures>> runs;
    // Heap bytes per waiting request, kept apart from the speed figures. Its keys retain the
    // "-waiting" suffix, as in "library-waiting".
    std::map<std::string, std::map<long, std::vector<double>>> waiting;
    for (const json& line : readJsonLines(raw / "scale.jsonl")) {
        const std::string mode = line.value("mode", "");
        const long n = line.value("n", 0L);
        // Taken out before the success check below, so a memory run counts whatever its
        // "succeeded" field says. A growth of 20,480,000 bytes at N = 10000 is stored as 2048
        // bytes per request.
        if (mode.ends_with("-waiting")) {
            waiting[mode][n].push_back(line.value("heap_growth_bytes", std::nan("")) /
                                       static_cast<double>(n));
            continue;
        }
        // A line without the field counts as 0 successes and is dropped too, unless its n is 0.
        if (line.value("succeeded", 0L) != n) {
            continue;  // a run with failed requests says nothing about speed
        }
        ScaleFigures& f = runs[mode][n];
        f.rps.push_back(line.value("rps", std::nan("")));
        f.wall.push_back(line.value("wall_ns", std::nan("")));
        f.p50.push_back(line.value("latency_p50_ns", std::nan("")));
        f.p90.push_back(line.value("latency_p90_ns", std::nan("")));
        f.p99.push_back(line.value("latency_p99_ns", std::nan("")));
        f.growthKb.push_back(line.value("peak_rss_growth_kb", std::nan("")));
        // Time the host spent issuing, spread over its calls: 50,000,000 ns for 1000 calls gives
        // 50,000 ns each.
        f.issuePerCall.push_back(line.value("issue_ns", std::nan("")) / static_cast<double>(n));
        f.hostCpuShare.push_back(line.value("host_thread_cpu_ns", std::nan("")) /
                                 line.value("wall_ns", std::nan("")));
        // Every thread but the host's own.
        f.threadsUsed.push_back(line.value("threads_peak", std::nan("")) - 1);
    }
    const std::string group = "4. Scale: overlapping flag-clear calls, nginx, TLS 1.3";
    for (long n : {1000L, 10000L}) {
        const std::string at = "N=" + std::to_string(n) + ": ";
        // Indexing creates an empty entry where a mode or N was not measured. These references
        // stay valid while the later lookups in this loop insert more entries, because std::map
        // does not move its elements; a container that reallocates would break them.
        ScaleFigures& lib = runs["library"][n];
        ScaleFigures& floor = runs["multi"][n];
        ScaleFigures& threads = runs["threads"][n];
        const std::string samples = std::to_string(lib.rps.size()) + " runs each";
        // Throughput is better when higher, so this goal is a lower limit, unlike the time ratios
        // elsewhere in the table. 9000 requests/s against a floor of 10,000 gives 0.9 and meets
        // it.
        const double rpsRatio = ratioOf(median(lib.rps), median(floor.rps));
        table.add({group, at + "throughput (requests/s)", significant(median(lib.rps)),
                   significant(median(floor.rps)), ratioText(rpsRatio), ">= 0.8x",
                   std::isnan(rpsRatio) ? "no" : metText(rpsRatio >= 0.8),
                   "floor: libcurl multi, same connection limit; " + samples});
        // The two columns measure different things on purpose: the time the host thread spends
        // issuing one call, and the floor's whole wall time divided by N. That is why the row
        // shows no ratio and has no goal.
        table.add({group, at + "library: host thread per call, issuing",
                   duration(median(lib.issuePerCall)),
                   duration(median(floor.wall) / static_cast<double>(n)), "", "", "",
                   "floor column: the floor's whole time per request; the host thread was busy " +
                       fixed(100.0 * median(lib.hostCpuShare), 0) +
                       "% of the library's wall time"});
        table.add({group, at + "wall time", duration(median(lib.wall)),
                   duration(median(floor.wall)),
                   ratioText(ratioOf(median(lib.wall), median(floor.wall))), "", "",
                   "latency p50/p99: library " + duration(median(lib.p50)) + " / " +
                       duration(median(lib.p99)) + ", floor " + duration(median(floor.p50)) +
                       " / " + duration(median(floor.p99))});
        // The note adds 1 to threadsUsed to give the process total again, since the host's thread
        // was taken off when the line was read. Memory is multiplied by 1024 because bytes() is
        // given plain bytes.
        table.add({group, at + "thread per request (baseline)", significant(median(threads.rps)),
                   significant(median(floor.rps)),
                   ratioText(ratioOf(median(threads.rps), median(floor.rps))), "", "",
                   "requests/s; wall " + duration(median(threads.wall)) + ", peak threads " +
                       fixed(median(threads.threadsUsed) + 1, 0) + ", peak memory +" +
                       bytes(median(threads.growthKb) * 1024)});
        ScaleFigures& fresh = runs["multi-fresh"][n];
        table.add({group, at + "libcurl multi, a new easy handle per request (baseline)",
                   significant(median(fresh.rps)), significant(median(floor.rps)),
                   ratioText(ratioOf(median(fresh.rps), median(floor.rps))), "", "",
                   "requests/s; what making a handle per task costs the floor; wall " +
                       duration(median(fresh.wall))});
        ScaleFigures& all = runs["multi-all"][n];
        table.add({group, at + "libcurl multi, all N added at once (baseline)",
                   significant(median(all.rps)), significant(median(floor.rps)),
                   ratioText(ratioOf(median(all.rps), median(floor.rps))), "", "",
                   "requests/s; wall " + duration(median(all.wall)) + ", peak memory +" +
                       bytes(median(all.growthKb) * 1024)});
        // Thread counts are whole numbers held as doubles, so the exact comparison with 1.0 below
        // is sound. A process that peaked at 2 threads gives 1 here, the session thread.
        const double used = median(lib.threadsUsed);
        table.add({group, at + "threads the library used", fixed(used, 0),
                   fixed(median(floor.threadsUsed), 0), "", "one session thread",
                   std::isnan(used) ? "no" : metText(used == 1.0),
                   "peak threads besides the host's; floor column: libcurl multi"});
        table.add({group, at + "peak memory growth", bytes(median(lib.growthKb) * 1024),
                   bytes(median(floor.growthKb) * 1024),
                   ratioText(ratioOf(median(lib.growthKb), median(floor.growthKb))), "", "",
                   "peak resident size over the run"});
        // Already divided by N when read, so the limit of 4096 applies to one request and does not
        // grow with the size of the run.
        const double perTask = median(waiting["library-waiting"][n]);
        const double perHandle = median(waiting["multi-waiting"][n]);
        table.add({group, at + "memory per request waiting for a connection", bytes(perTask),
                   bytes(perHandle), ratioText(ratioOf(perTask, perHandle)), "<= 4 KiB",
                   std::isnan(perTask) ? "no" : metText(perTask <= 4096),
                   "heap growth / N with every connection slot held; floor column: a pending "
                   "libcurl easy handle"});
    }

    // Each row has 13 columns: N, then p50 and p99 for four modes, then four wall times. The order
    // follows the modes array below and must agree with the header text and with whatever plots
    // the file.
    std::ofstream plot(plotData);
    plot << "# N, then for library, multi (floor), multi-all, threads: latency p50 and p99 (ms);\n"
            "# then the wall time of each (ms), in the same order\n";
    // Used as a sorted set of the N values; the bool carries nothing. Collecting them first means
    // the writing loop walks this map while its lookups may insert empty entries into runs.
    std::map<long, bool> ns;
    for (const auto& [mode, byN] : runs) {
        for (const auto& [n, figures] : byN) {
            ns[n] = true;
        }
    }
    const char* modes[] = {"library", "multi", "multi-all", "threads"};
    // A missing figure is written as the word NaN, not left out, so that the columns after it keep
    // their positions. Values arrive in milliseconds: 2,500,000 ns is divided by 1e6 and written
    // as 2.500.
    auto cell = [](double ms) { return std::isnan(ms) ? std::string("NaN") : fixed(ms, 3); };
    for (const auto& [n, present] : ns) {
        (void)present;
        plot << n;
        for (const char* mode : modes) {
            auto& figures = runs[mode][n];
            plot << ' ' << cell(median(figures.p50) / 1e6) << ' '
                 << cell(median(figures.p99) / 1e6);
        }
        for (const char* mode : modes) {
            plot << ' ' << cell(median(runs[mode][n].wall) / 1e6);
        }
        plot << '\n';
    }
}

// Four independent inputs feed this group: the size of the library file, the load times, the idle
// host's own report and hyperfine's start-up times. The size row is left out when its file is
// missing, while the load and idle-host rows are added in any case.
void footprint(const fs::path& raw, Table& table) {
    const std::string group = "5. Footprint";
    if (auto size = readJson(raw / "footprint.json")) {
        table.add({group, "library size (" + size->value("file", std::string("?")) + ")",
                   bytes(size->value("file_bytes", std::nan(""))), "", "", "", "",
                   "text " + bytes(size->value("text", std::nan(""))) + ", data " +
                       bytes(size->value("data", std::nan(""))) + ", bss " +
                       bytes(size->value("bss", std::nan(""))) + "; " +
                       std::to_string(size->value("init_array_entries", -1)) +
                       " .init_array entry (the toolchain puts one there)"});
    }
    // Keyed by the mode load_bench.cpp prints, "library" or "deps", with one sample per process. A
    // library can be loaded for the first time just once in a process, so repeated samples need
    // repeated processes.
    std::map<std::string, std::vector<double>> load;
    std::vector<double> threadsAfter;
    for (const json& line : readJsonLines(raw / "load.jsonl")) {
        load[line.value("mode", "")].push_back(line.value("ns", std::nan("")));
        if (line.value("mode", "") == "library") {
            threadsAfter.push_back(line.value("threads_after", std::nan("")));
        }
    }
    const double value = median(load["library"]);
    const double floor = median(load["deps"]);
    table.add({group, "dlopen + first sharedManager()", duration(value), duration(floor),
               ratioText(ratioOf(value, floor)), "", "",
               "floor: dlopen of the libraries it depends on; threads afterwards: " +
                   fixed(median(threadsAfter), 0) + " (" + std::to_string(load["library"].size()) +
                   " processes)"});

    auto idle = readJsonLines(raw / "idle_host.jsonl");
    // Starts as false when there are no lines, so the goal cannot be met without evidence.
    bool quiet = !idle.empty();
    int threads = 0;
    for (const json& line : idle) {
        // The note shows the largest count over the runs, so a single run with an extra thread
        // remains visible there as well as in the goal.
        threads = std::max(threads, line.value("threads_at_main", 0));
        // The defaults are chosen to fail: a missing field reads as 0 threads, not mapped, or 1
        // config entry, and each of these breaks the condition. The library must be mapped because
        // a host that never loaded it would pass the other two checks trivially.
        quiet = quiet && line.value("threads_at_main", 0) == 1 &&
                line.value("library_mapped", false) && line.value("config_entries", 1) == 0;
    }
    // These stay empty without hosts.json, which blanks the time cells of the row. The goal does
    // not depend on them: it is about threads and work at load, not about start-up time.
    std::string startup;
    std::string startupFloor;
    std::string startupRatio;
    if (auto hosts = readJson(raw / "hosts.json")) {
        std::map<std::string, double> byCommand;
        for (const json& result : (*hosts)["results"]) {
            byCommand[result.value("command", "")] = result.value("median", std::nan("")) * 1e9;
        }
        startup = duration(byCommand["linked host"]);
        startupFloor = duration(byCommand["deps host"]);
        startupRatio = ratioText(ratioOf(byCommand["linked host"], byCommand["deps host"]));
    }
    table.add({group, "host linked, never calling: start-up", startup, startupFloor, startupRatio,
               "no thread, no work at load", metText(quiet),
               "threads at main: " + std::to_string(threads) +
                   "; nothing written; floor: the same host linked to the dependencies only"});
}

// Shows the time to interpret a body at three sizes against one memchr pass over the same bytes,
// then checks that the time grows linearly. Just the growth row has a goal.
void responseSize(const fs::path& raw, Table& table) {
    BenchmarkFile response(raw / "response.json");
    const std::string group = "6. Response size: interpreting the body";
    // The byte counts become the last part of the run name, so 1 MiB is looked up as
    // "response/library/1048576". The growth figures below index the maps with the same 1 MiB and
    // 16 MiB values, so those two sizes must stay in the list.
    const std::pair<long, const char*> sizes[] = {
        {1L << 10, "1 KiB"}, {1L << 20, "1 MiB"}, {16L << 20, "16 MiB"}};
    std::map<long, double> lib;
    std::map<long, double> floor;
    for (const auto& [size, label] : sizes) {
        std::string arg = "/";
        arg += std::to_string(size);
        lib[size] = response.ns("response/library" + arg);
        floor[size] = response.ns("response/floor" + arg);
        const double peak = response.counter("response/library" + arg, "peak_bytes");
        table.add({group, std::string(label) + " JSON body", duration(lib[size]),
                   duration(floor[size]), ratioText(ratioOf(lib[size], floor[size])), "", "",
                   "peak memory " + bytes(peak) + " (" +
                       fixed(peak / static_cast<double>(size), 2) + "x the body); " +
                       fixed(lib[size] / static_cast<double>(size), 2) +
                       " ns/byte; floor: memchr over the bytes"});
    }
    // Linear: sixteen times the bytes take about sixteen times as long. A 16 MiB
    // body no longer fits the caches, which slows even one pass over the bytes,
    // so the bound is the larger of 16x and the floor's own growth, plus 50%.
    const double growth = lib[16L << 20] / lib[1L << 20];
    const double floorGrowth = floor[16L << 20] / floor[1L << 20];
    // If the floor takes 20 times as long for 16 MiB, the bound is 1.5 * 20 = 30. If it takes 12
    // times as long, or was not measured, 16 is used and the bound is 24.
    const double bound = 1.5 * std::max(16.0, std::isnan(floorGrowth) ? 16.0 : floorGrowth);
    table.add(
        {group, "growth 1 MiB -> 16 MiB (time)", fixed(growth, 1) + "x",
         fixed(floorGrowth, 1) + "x", ratioText(ratioOf(growth, floorGrowth)),
         "linear: <= 1.5 x max(16x, floor's)", std::isnan(growth) ? "no" : metText(growth <= bound),
         "ratio to the floor: " + ratioText(ratioOf(lib[1L << 20], floor[1L << 20])) +
             " at 1 MiB, " + ratioText(ratioOf(lib[16L << 20], floor[16L << 20])) + " at 16 MiB"});
}

// ---- Output ----

std::string escapeCell(const std::string& text) {
    std::string out;
    for (char c : text) {
        // A bare pipe would end the Markdown cell and shift the rest of the row. Other characters
        // pass unchanged, so a cell's text must not contain a line break.
        if (c == '|') {
            out += "\\|";
        } else {
            out += c;
        }
    }
    return out;
}

// Display width of UTF-8 text (code points; every one here is one column).
std::size_t width(const std::string& text) {
    std::size_t count = 0;
    for (unsigned char c : text) {
        // Bytes of the form 10xxxxxx continue a UTF-8 character and are skipped. The two-byte "é"
        // is therefore counted once, where size() would count 2 and leave the padding one column
        // short.
        if ((c & 0xC0) != 0x80) {
            ++count;
        }
    }
    return count;
}

std::string pad(const std::string& text, std::size_t to) {
    // The comparison comes first because the sizes are unsigned: subtracting a larger width would
    // wrap round to a huge padding length. Text that is already wide enough is returned unchanged
    // and never cut.
    return text + std::string(to > width(text) ? to - width(text) : 0, ' ');
}

// Prints six aligned columns and needs two passes over the rows, since the widths must be known
// before the first line goes out. The notes appear in the Markdown output alone, as they would
// make the console lines too long to align.
void printConsole(const Table& table) {
    std::vector<std::size_t> widths(6, 0);
    const char* headings[] = {"figure", "median", "floor", "ratio", "goal", "met?"};
    for (int i = 0; i < 6; ++i) {
        widths[i] = width(headings[i]);
    }
    for (const Row& row : table.rows()) {
        const std::string cells[] = {row.figure, row.value, row.floor,
                                     row.ratio,  row.goal,  row.met};
        for (int i = 0; i < 6; ++i) {
            widths[i] = std::max(widths[i], width(cells[i]));
        }
    }
    // Expects a pointer to exactly six cells. Columns are separated by two spaces, with no
    // separator after the last one.
    auto line = [&](const std::string* cells) {
        std::string text;
        for (int i = 0; i < 6; ++i) {
            text += pad(cells[i], widths[i]) + (i < 5 ? "  " : "");
        }
        std::printf("%s\n", text.c_str());
    };
    std::string group;
    const std::string heading[] = {headings[0], headings[1], headings[2],
                                   headings[3], headings[4], headings[5]};
    line(heading);
    for (const Row& row : table.rows()) {
        // A heading is printed whenever the group differs from the row before, so rows of one
        // group must be added one after another or their heading appears again.
        if (row.group != group) {
            group = row.group;
            std::printf("\n%s\n", group.c_str());
        }
        const std::string cells[] = {"  " + row.figure, row.value, row.floor,
                                     row.ratio,         row.goal,  row.met};
        line(cells);
    }
}

// Writes the same rows as the console, plus the notes column. The machine paragraph is left out
// when machine.json cannot be read, and single missing fields show as "?" or 0 cores.
void writeMarkdown(const Table& table, const fs::path& raw, const fs::path& out) {
    std::ofstream md(out);
    md << "# Quillfern benchmark results\n\n";
    md << "Figures measured on one machine in one run of `./run bench`; they hold for that "
          "machine only. Medians of repeated runs; each ratio is to the floor measured in the "
          "same run.\n\n";
    if (auto machine = readJson(raw / "machine.json")) {
        md << "Machine: " << machine->value("cpu", std::string("?")) << ", "
           << machine->value("cores", 0) << " cores, " << machine->value("kernel", std::string("?"))
           << "; " << machine->value("curl", std::string("?")) << "; "
           << machine->value("nginx", std::string("?")) << "; run at "
           << machine->value("date", std::string("?")) << ", load average "
           << machine->value("load", std::string("?"))
           << " at the start (other work on the machine widens the spread).\n\n";
    }
    md << "| figure | median | floor | ratio | goal | met? | notes |\n";
    md << "|---|---|---|---|---|---|---|\n";
    std::string group;
    for (const Row& row : table.rows()) {
        if (row.group != group) {
            group = row.group;
            // Markdown tables cannot span columns, so a group heading is a normal row with a bold
            // first cell and six empty ones, matching the seven columns of the header.
            md << "| **" << escapeCell(group) << "** | | | | | | |\n";
        }
        md << "| " << escapeCell(row.figure) << " | " << escapeCell(row.value) << " | "
           << escapeCell(row.floor) << " | " << escapeCell(row.ratio) << " | "
           << escapeCell(row.goal) << " | " << escapeCell(row.met) << " | " << escapeCell(row.notes)
           << " |\n";
    }
    md << "\nLatency by N for the scale runs: `scale_latency.png` beside this file.\n";
}

}  // namespace

// Builds one table from the raw folder, then prints it, writes it as Markdown and counts the
// goals. The order of the group calls is the order of the rows in both outputs. The plot data file
// is written by scale alone, so a run without calls.json does not touch it.
int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: quillfern_bench_report RAW_DIR OUT_MARKDOWN OUT_PLOT_DATA\n");
        return 2;
    }
    const fs::path raw = argv[1];
    Table table;
    // `./run bench service` and `./run bench health` run the service's groups only.
    if (fs::exists(raw / "calls.json")) {
        alreadyTracked(raw, table);
        flagClear(raw, table);
        endToEnd(raw, table);
        scale(raw, table, argv[3]);
        footprint(raw, table);
        responseSize(raw, table);
    }
    serviceFigures(raw, table);
    floodFigures(raw, table);
    healthFigures(raw, table);
    readsFigures(raw, table);
    printConsole(table);
    writeMarkdown(table, raw, argv[2]);

    std::size_t goals = 0;
    std::size_t met = 0;
    for (const Row& row : table.rows()) {
        // A row counts as a goal if its goal text is not empty, so informative rows must leave
        // that cell blank. It counts as met just for the exact text "yes"; a figure that could not
        // be measured says "no" and lowers the score.
        if (!row.goal.empty()) {
            ++goals;
            met += row.met == "yes" ? 1 : 0;
        }
    }
    std::printf("\n%zu of %zu goals met on this machine in this run.\n", met, goals);
    // Missed goals do not change the exit status. A script that wants to act on them has to read
    // the output.
    return 0;
}
