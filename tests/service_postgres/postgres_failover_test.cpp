// quillfern-service through a PostgreSQL failover: a primary with a
// synchronous streaming standby, two service instances on the multi-host URI
// under report load, the primary lost with commits whose log never reached
// the standby, and the standby promoted. No report answered 200 may be
// missing afterwards, every request gets an answer, and the service takes
// reports again without a restart.
#include <signal.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <iostream>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "service/service_harness.h"
#include "support/postgres_server.h"

namespace quillfern::testing {
namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;

const std::string kReportPath = "/api/api/download-check";
const std::string kDatabase = "failover";
constexpr auto kDeadline = std::chrono::seconds(30);
// How soon after the promotion each instance must take reports again.
constexpr auto kRecovery = std::chrono::seconds(5);

// Polls `condition` (which may throw while a server is changing) until it
// holds; fails the test at the deadline.
template <typename Condition>
void waitFor(const char* what, Condition condition) {
    const auto deadline = Clock::now() + kDeadline;
    for (;;) {
        try {
            if (condition()) {
                return;
            }
        } catch (const std::runtime_error&) {  // NOLINT(bugprone-empty-catch): asked again
        }
        ASSERT_LT(Clock::now(), deadline) << "waited too long for " << what;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

std::string hostPort(const PostgresServer& server) {
    return "127.0.0.1:" + std::to_string(server.port());
}

struct Answer {
    std::string deviceId;
    long status = 0;
    bool retryAfter = false;
    bool first = false;
    Clock::time_point sent;
    Clock::time_point answered;
};

// Report load: each client sends every device of its own twice in a row,
// recording every answer, until told to stop.
class Load {
  public:
    Load(const ServiceFiles& files, const std::vector<const ServiceProcess*>& services,
         int clientsPerService) {
        // Sized before any client thread starts, since each appends to its own.
        answers_.resize(services.size());
        for (std::size_t s = 0; s < services.size(); ++s) {
            for (int c = 0; c < clientsPerService; ++c) {
                const std::string prefix = "s" + std::to_string(s) + "c" + std::to_string(c) + "-";
                threads_.emplace_back([this, &files, service = services[s], prefix, s] {
                    run(files, *service, prefix, s);
                });
            }
        }
    }
    ~Load() { stop(); }
    Load(const Load&) = delete;
    Load& operator=(const Load&) = delete;

    void stop() {
        stopping_ = true;
        for (auto& thread : threads_) {
            if (thread.joinable()) {
                thread.join();
            }
        }
    }
    // 200s of one service answered after `since`.
    int acceptedSince(std::size_t service, Clock::time_point since) const {
        std::lock_guard lock(mutex_);
        int count = 0;
        for (const Answer& answer : answers_[service]) {
            count += answer.status == 200 && answer.answered > since ? 1 : 0;
        }
        return count;
    }
    // The first 200 of one service sent after `since`, if any.
    std::optional<Clock::time_point> firstAcceptedAfter(std::size_t service,
                                                        Clock::time_point since) const {
        std::lock_guard lock(mutex_);
        std::optional<Clock::time_point> first;
        for (const Answer& answer : answers_[service]) {
            if (answer.status == 200 && answer.sent > since &&
                (!first || answer.answered < *first)) {
                first = answer.answered;
            }
        }
        return first;
    }
    std::vector<Answer> all() const {
        std::lock_guard lock(mutex_);
        std::vector<Answer> out;
        for (const auto& answers : answers_) {
            out.insert(out.end(), answers.begin(), answers.end());
        }
        return out;
    }

  private:
    void run(const ServiceFiles& files, const ServiceProcess& service, const std::string& prefix,
             std::size_t index) {
        HttpsClient client(files.caFile());
        for (int n = 0; !stopping_; ++n) {
            Answer answer;
            answer.deviceId = deviceIdOf(prefix + std::to_string(n / 2));
            answer.sent = Clock::now();
            const HttpAnswer http = client.post(service.publicUrl(kReportPath),
                                                reportJson({.deviceId = answer.deviceId}));
            answer.answered = Clock::now();
            answer.status = http.status;
            answer.retryAfter = !http.header("retry-after").empty();
            const json body = json::parse(http.body, nullptr, false);
            answer.first = body.is_object() && body.value("first", false);
            {
                std::lock_guard lock(mutex_);
                answers_[index].push_back(answer);
            }
            if (http.status != 200) {
                // Not the client's Retry-After: the test wants to see the
                // recovery soon after it happens.
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
        }
    }

    std::atomic<bool> stopping_ = false;
    mutable std::mutex mutex_;
    std::vector<std::vector<Answer>> answers_;
    std::vector<std::thread> threads_;
};

std::map<std::string, std::int64_t> storedReports(const PostgresServer& server) {
    std::map<std::string, std::int64_t> stored;
    std::istringstream lines(
        server.psql(kDatabase, "SELECT device_id || ' ' || reports FROM installs"));
    for (std::string line; std::getline(lines, line);) {
        const auto space = line.rfind(' ');
        stored[line.substr(0, space)] = std::stoll(line.substr(space + 1));
    }
    return stored;
}

TEST(PostgresFailover, NoReportAnswered200IsLostAndTheServiceFollowsThePromotedStandby) {
    PostgresServer primary;
    primary.psql("postgres", "CREATE DATABASE " + kDatabase);
    PostgresServer standby({.standbyOf = &primary});
    // Set after the base backup, so that the promoted standby, which has no
    // standby of its own, does not wait for one.
    primary.psql("postgres", "ALTER SYSTEM SET synchronous_standby_names = '*'");
    primary.psql("postgres", "SELECT pg_reload_conf()");
    waitFor("a synchronous standby", [&] {
        return primary.psql("postgres", "SELECT sync_state FROM pg_stat_replication") == "sync\n";
    });

    ServiceFiles files;
    const std::string uri = "postgresql://postgres@" + hostPort(primary) + "," + hostPort(standby) +
                            "/" + kDatabase + "?target_session_attrs=read-write";
    // Every client is on 127.0.0.1 (the harness turns the rate limits off).
    ServiceProcess one(files,
                       {.database = uri, .extraArgs = {"--max-connections-per-address", "0"}});
    // The second reads its stats from the standby.
    ServiceProcess two(files, {.database = uri,
                               .extraArgs = {"--max-connections-per-address", "0",
                                             "--read-database", standby.tcpUri(kDatabase)}});
    // On a failure, what the instances logged.
    struct LogsOnFailure {
        LogsOnFailure(const ServiceProcess& first, const ServiceProcess& second)
            : one(first), two(second) {}
        const ServiceProcess& one;
        const ServiceProcess& two;
        LogsOnFailure(const LogsOnFailure&) = delete;
        LogsOnFailure& operator=(const LogsOnFailure&) = delete;
        ~LogsOnFailure() {
            if (::testing::Test::HasFailure()) {
                std::cout << "first instance:\n" << one.err() << "second instance:\n" << two.err();
            }
        }
    } logsOnFailure{one, two};
    constexpr int kClientsPerService = 12;
    Load load(files, {&one, &two}, kClientsPerService);
    const auto started = Clock::now();
    waitFor("reports taken by both instances", [&] {
        return load.acceptedSince(0, started) >= 200 && load.acceptedSince(1, started) >= 200;
    });

    // The lag as the second instance reads it on the standby: 0 while it
    // replays all it receives, more once its replay is paused and the log
    // it receives runs ahead.
    auto lag = [&] {
        HttpsClient admin(files.caFile());
        const HttpAnswer answer = admin.get(two.adminUrl("/api/stats"));
        const json stats = json::parse(answer.body, nullptr, false);
        EXPECT_EQ(answer.status, 200) << answer.body;
        EXPECT_TRUE(stats.is_object() && stats.contains("replicationLagSeconds") &&
                    stats["apps"].size() == 1U)
            << answer.body;
        return stats.value("replicationLagSeconds", -1.0);
    };
    EXPECT_GE(lag(), 0.0);
    standby.psql("postgres", "SELECT pg_wal_replay_pause()");
    waitFor("the standby's replay behind what it received", [&] {
        return standby.psql("postgres",
                            "SELECT pg_last_wal_receive_lsn() > pg_last_wal_replay_lsn()") == "t\n";
    });
    EXPECT_GT(lag(), 0.0);
    standby.psql("postgres", "SELECT pg_wal_replay_resume()");

    // The WAL sender stopped: commits from now on wait for a standby that
    // never confirms them, and their log never leaves the primary. (Stopping
    // the standby's receiver instead would leave what the kernel had already
    // buffered for it to be read after the promotion.)
    const std::string sender = primary.psql("postgres", "SELECT pid FROM pg_stat_replication");
    ASSERT_EQ(::kill(std::stoi(sender), SIGSTOP), 0);
    waitFor("commits waiting for the standby", [&] {
        return std::stoi(primary.psql(
                   "postgres",
                   "SELECT count(*) FROM pg_stat_activity WHERE wait_event = 'SyncRep'")) >= 2;
    });
    primary.crash();
    const auto crashed = Clock::now();
    // Promoted once both instances have waited long enough between their
    // attempts to connect for the wait to have grown to its longest.
    waitFor("the instances' outage logged for 3 s", [&] {
        return one.err().find("still unavailable after 3.") != std::string::npos &&
               two.err().find("still unavailable after 3.") != std::string::npos;
    });
    standby.promote();
    const auto promoted = Clock::now();

    waitFor("reports taken again by both instances", [&] {
        return load.firstAcceptedAfter(0, promoted) && load.firstAcceptedAfter(1, promoted);
    });
    for (std::size_t service = 0; service < 2; ++service) {
        const auto recovered = *load.firstAcceptedAfter(service, promoted) - promoted;
        EXPECT_LT(recovered, kRecovery) << "instance " << service;
        std::cout
            << "instance " << service << " took reports again "
            << std::chrono::duration_cast<std::chrono::milliseconds>(recovered).count()
            << " ms after the promotion ("
            << std::chrono::duration_cast<std::chrono::milliseconds>(promoted - crashed).count()
            << " ms from the primary's loss to the promotion)\n";
    }
    const auto recoveredAt = Clock::now();
    waitFor("more reports after the recovery", [&] {
        return load.acceptedSince(0, recoveredAt) >= 100 &&
               load.acceptedSince(1, recoveredAt) >= 100;
    });
    load.stop();

    const std::vector<Answer> answers = load.all();
    const std::map<std::string, std::int64_t> stored = storedReports(standby);
    std::map<std::string, int> sent;
    std::map<std::string, int> accepted;
    std::map<std::string, int> firsts;
    int refusedAfterLoss = 0;
    for (const Answer& answer : answers) {
        ++sent[answer.deviceId];
        if (answer.status == 200) {
            ++accepted[answer.deviceId];
            firsts[answer.deviceId] += answer.first ? 1 : 0;
        } else {
            EXPECT_EQ(answer.status, 503) << answer.deviceId;
            EXPECT_TRUE(answer.retryAfter) << answer.deviceId << " " << answer.status;
            refusedAfterLoss += answer.answered > crashed ? 1 : 0;
        }
    }
    EXPECT_GT(refusedAfterLoss, 0) << "the loss of the primary went unnoticed";
    for (const auto& [device, count] : accepted) {
        const auto found = stored.find(device);
        ASSERT_NE(found, stored.end()) << device << " was answered 200 and is lost";
        EXPECT_GE(found->second, count) << device << ": fewer reports than answered 200";
        EXPECT_LE(firsts[device], 1) << device << " was first more than once";
    }
    std::int64_t reports = 0;
    for (const auto& [device, count] : stored) {
        EXPECT_LE(count, sent[device]) << device << ": more reports than were sent";
        reports += count;
    }

    // The figures of the service are the new primary's own.
    HttpsClient admin(files.caFile());
    const json stats = json::parse(admin.get(one.adminUrl("/api/stats")).body, nullptr, false);
    ASSERT_TRUE(stats.is_object() && stats["apps"].size() == 1U) << stats.dump();
    EXPECT_EQ(stats["apps"][0]["installs"].get<std::int64_t>(),
              std::stoll(standby.psql(kDatabase, "SELECT count(*) FROM installs")));
    EXPECT_EQ(stats["apps"][0]["reports"].get<std::int64_t>(), reports);
    std::cout << answers.size() << " requests, " << stored.size() << " devices stored, "
              << refusedAfterLoss << " refused after the loss of the primary\n";

    // The outage in a few lines each, not one per refused report: its start,
    // a line a second, its end, and a line for each commit that was lost in
    // flight (at most one per writer).
    const double outage = std::chrono::duration<double>(recoveredAt - crashed).count();
    for (const ServiceProcess* service : {&one, &two}) {
        const std::string log = service->err();
        EXPECT_LE(std::count(log.begin(), log.end(), '\n'), 6 + static_cast<long>(outage)) << log;
    }
    EXPECT_EQ(one.stop(), 0) << one.err();
    EXPECT_EQ(two.stop(), 0) << two.err();
}

}  // namespace
}  // namespace quillfern::testing
