/*
 * Builds fixed times and device updates for the store tests, turns rows into comparable text,
 * catches what goes to stderr, and loads one database through two stores at once. Rows and updates
 * end in the same text form, so what was committed can be matched with what is stored as plain
 * strings. The load run keeps its own tally of what successful commits wrote and, once its threads
 * have ended, holds rows, statistics and summaries against it. For that both stores must be open
 * on the same database, with no installs in it at the start.
 */
#include "service_store/store_contract.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <sstream>
#include <thread>

namespace quillfern::testing {

using service::DeviceUpdate;
using service::InstallRow;
using service::Store;
using service::TimePoint;

// Counts whole days from 1970-01-01, so 2024-03-01 gives 19723 + 31 + 29 = 19783.
service::Day dayOf(int year, unsigned month, unsigned day) {
    using namespace std::chrono;
    return sys_days{std::chrono::year{year} / std::chrono::month{month} / std::chrono::day{day}}
        .time_since_epoch()
        .count();
}

// The microseconds are simply added to midnight UTC, so they may run past the day: 86400000000
// gives midnight of the next one.
TimePoint utc(int year, unsigned month, unsigned day, std::int64_t micros) {
    using namespace std::chrono;
    return TimePoint(duration_cast<microseconds>(days{dayOf(year, month, day)}) +
                     microseconds{micros});
}

DeviceUpdate update(const std::string& bundleId, const std::string& deviceId, TimePoint firstAt,
                    TimePoint lastAt, std::int64_t reports, const Members& members) {
    DeviceUpdate out;
    out.latest = {.bundleId = bundleId,
                  .appName = members.appName,
                  .buildVersion = members.buildVersion,
                  .deviceId = deviceId,
                  .modelNumber = members.modelNumber,
                  .osVersion = members.osVersion};
    out.reports = reports;
    out.firstAt = firstAt;
    out.lastAt = lastAt;
    return out;
}

namespace {

// Text shown as C-style escapes, so that failures show every byte.
std::string shown(const std::string& text) {
    std::ostringstream out;
    out << '"';
    // The bytes must be unsigned: as a negative char, a byte from 0x80 up would index before the
    // start of kHex. The UTF-8 bytes of é come out as \xc3\xa9, a line feed as \x0a.
    for (unsigned char c : text) {
        if (c == '"' || c == '\\') {
            out << '\\' << c;
        } else if (c < 0x20 || c >= 0x7f) {
            static constexpr char kHex[] = "0123456789abcdef";
            out << "\\x" << kHex[c >> 4] << kHex[c & 15];
        } else {
            out << c;
        }
    }
    out << '"';
    return out.str();
}

}  // namespace

std::string rowText(const InstallRow& row) {
    std::ostringstream out;
    out << shown(row.bundleId) << ' ' << shown(row.deviceId)
        << " first=" << row.firstSeen.time_since_epoch().count()
        << " last=" << row.lastSeen.time_since_epoch().count() << " reports=" << row.reports
        << " app=" << shown(row.appName) << " build=" << shown(row.buildVersion)
        << " os=" << shown(row.osVersion) << " model=" << shown(row.modelNumber);
    return out.str();
}

std::string rowText(const DeviceUpdate& update) {
    // The values go in by position, in the field order of InstallRow. Most are strings, so two
    // swapped ones would still compile and only show as wrong text.
    return rowText(InstallRow{update.latest.bundleId, update.latest.deviceId, update.firstAt,
                              update.lastAt, update.reports, update.latest.appName,
                              update.latest.buildVersion, update.latest.osVersion,
                              update.latest.modelNumber});
}

std::vector<std::string> storedRows(Store& store, const std::optional<std::string>& bundleId) {
    std::vector<std::string> rows;
    store.forEachInstall(bundleId, [&rows](const InstallRow& row) {
        rows.push_back(rowText(row));
        return true;
    });
    return rows;
}

// Redirects the descriptor itself, so output that bypasses std::cerr is caught too. Captures may
// nest if they end in reverse order, since each one restores the stderr it found.
StderrCapture::StderrCapture() {
    static std::atomic<int> next = 0;
    const char* tmp = std::getenv("TMPDIR");
    // The process id keeps test programs running side by side apart, the counter the captures
    // within one program.
    path_ = std::string(tmp != nullptr ? tmp : "/tmp") + "/quillfern-stderr-" +
            std::to_string(::getpid()) + "-" + std::to_string(++next);
    const int fd = ::open(path_.c_str(), O_CREAT | O_TRUNC | O_WRONLY | O_CLOEXEC, 0600);
    saved_ = ::dup(STDERR_FILENO);
    ::dup2(fd, STDERR_FILENO);
    ::close(fd);
}

StderrCapture::~StderrCapture() {
    ::dup2(saved_, STDERR_FILENO);
    ::close(saved_);
    std::remove(path_.c_str());
}

// Can be called while the capture goes on: the file is opened anew, so reading does not move the
// position stderr writes at. If nothing was written, the result is an empty string.
std::string StderrCapture::text() const {
    std::ifstream file(path_);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

void commitConcurrently(Store& one, Store& two) {
    constexpr int kDevices = 48;
    constexpr int kThreadsPerStore = 4;
    constexpr int kCommitsPerThread = 40;
    constexpr int kGroup = 16;

    // Indexed by device number and shared by all threads, hence atomic: the reports committed for
    // each device, and how often a commit called it new.
    std::array<std::atomic<std::int64_t>, kDevices> reports{};
    std::array<std::atomic<int>, kDevices> firsts{};
    std::mutex failureMutex;
    std::vector<std::string> failures;
    auto deviceId = [](int i) { return "device-" + std::to_string(100 + i); };

    // One thread's work: 40 commits of 16 devices each. The 8 threads together send 5120 updates
    // for only 48 devices, so groups overlap all the time. Fixed seeds repeat the choices, though
    // not the order in which threads meet.
    auto work = [&](Store& store, unsigned seed) {
        std::mt19937 random(seed);
        for (int commit = 0; commit < kCommitsPerThread; ++commit) {
            // A group of distinct devices in key order ("device-1xx" sorts
            // as its number), each with 1 to 3 merged reports.
            std::vector<int> chosen(kDevices);
            for (int i = 0; i < kDevices; ++i) {
                chosen[i] = i;
            }
            // Cutting a shuffled list of all numbers to 16 yields distinct devices; sorting then
            // restores the key order the shuffle destroyed.
            std::shuffle(chosen.begin(), chosen.end(), random);
            chosen.resize(kGroup);
            std::sort(chosen.begin(), chosen.end());
            std::vector<DeviceUpdate> group;
            auto now = std::chrono::time_point_cast<std::chrono::microseconds>(
                std::chrono::system_clock::now());
            for (int device : chosen) {
                // Versions that change, so that devices move between them
                // while the other instance moves them too.
                group.push_back(update("com.example.load", deviceId(device), TimePoint(now),
                                       TimePoint(now), 1 + static_cast<int>(random() % 3),
                                       Members{"App", std::to_string(random() % 3),
                                               std::to_string(random() % 3), ""}));
            }
            try {
                std::vector<bool> fresh = store.commit(group);
                // Checked before fresh is indexed below. The throw lands in the catch of this same
                // block and so becomes a listed failure.
                if (fresh.size() != group.size()) {
                    throw std::runtime_error("commit answered for " + std::to_string(fresh.size()) +
                                             " of " + std::to_string(group.size()) + " updates");
                }
                for (std::size_t i = 0; i < group.size(); ++i) {
                    // Counted only after commit has returned, so a commit that threw adds nothing
                    // to the expected sums. Entry i of chosen, group and fresh is the same device.
                    reports[chosen[i]] += group[i].reports;
                    firsts[chosen[i]] += fresh[i] ? 1 : 0;
                }
            } catch (const std::exception& e) {
                // An exception leaving the thread function would end the whole program, so it is
                // kept as text and reported after the join.
                std::lock_guard lock(failureMutex);
                failures.emplace_back(e.what());
            }
        }
    };

    std::vector<std::thread> threads;
    for (int i = 0; i < kThreadsPerStore; ++i) {
        threads.emplace_back(work, std::ref(one), 1000U + i);
        threads.emplace_back(work, std::ref(two), 2000U + i);
    }
    for (auto& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(failures, std::vector<std::string>{});

    std::map<std::string, std::int64_t> stored;
    one.forEachInstall(std::nullopt, [&stored](const InstallRow& row) {
        EXPECT_EQ(stored.count(row.deviceId), 0U) << row.deviceId << " stored twice";
        stored[row.deviceId] = row.reports;
        return true;
    });
    std::int64_t total = 0;
    for (int i = 0; i < kDevices; ++i) {
        if (reports[i] > 0) {
            // A device without a row reads as 0 here and fails, as its tally is at least 1. The
            // lookup also adds it to the map, so the size check below is left to find rows of
            // devices no commit wrote.
            EXPECT_EQ(stored[deviceId(i)], reports[i].load()) << deviceId(i);
            // Whichever store was used, exactly one of the competing commits may have seen the
            // device as new.
            EXPECT_EQ(firsts[i].load(), 1) << deviceId(i) << " reported new that many times";
        }
        total += reports[i];
    }
    std::size_t touched = std::count_if(reports.begin(), reports.end(),
                                        [](const auto& count) { return count.load() > 0; });
    EXPECT_EQ(stored.size(), touched);

    // Asked of the other store than the rows were listed from, so both must see all commits.
    service::Stats stats = two.stats({});
    ASSERT_EQ(stats.apps.size(), 1U);
    EXPECT_EQ(stats.apps[0].installs, static_cast<std::int64_t>(touched));
    EXPECT_EQ(stats.apps[0].reports, total);
    // The first report of a device is its install and the others are repeats: 5 reports of one
    // device make 1 install and 4 repeats.
    EXPECT_EQ(stats.apps[0].repeatReports, total - static_cast<std::int64_t>(touched));
    // The summaries written by the overlapping commits add up to the rows.
    for (const auto& difference : one.checkSummaries()) {
        ADD_FAILURE() << difference.figure << " of " << difference.bundleId << ": "
                      << difference.summary << " in the summaries, " << difference.rows
                      << " in the rows";
    }
}

}  // namespace quillfern::testing
