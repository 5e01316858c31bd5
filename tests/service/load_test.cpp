// Many reports at once: exact counts over keep-alive connections, and
// durability of every answered report across a kill -9 and a stop.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>
#include <vector>

#include "service/service_harness.h"

namespace quillfern::testing {
namespace {

using nlohmann::json;

// Every client here connects from 127.0.0.1: the service's limit per source
// address is turned off.
ServiceLaunch loadLaunch(const ServiceFiles& files) {
    return {.database = files.databaseUrl(), .extraArgs = {"--max-connections-per-address", "0"}};
}

// 5,000 reports over 32 keep-alive connections, of 1,500 devices in two
// apps, arriving in groups: installs, reports and first answers are exact.
TEST(LoadTest, ExactCountsOverKeepAliveConnections) {
    ServiceFiles files;
    ServiceProcess service(files, loadLaunch(files));
    constexpr int kReports = 5000;
    constexpr int kClients = 32;
    auto fieldsOf = [](int k) {
        ReportFields fields;
        fields.bundleId = (k % 3 == 0) ? "org.example.A" : "org.example.B";
        fields.deviceId = deviceIdOf("device-" + std::to_string(k % 1500));
        fields.buildVersion = "v" + std::to_string(k % 4);
        return fields;
    };
    std::map<std::string, std::set<std::string>> devices;
    std::map<std::string, int> reports;
    for (int k = 0; k < kReports; ++k) {
        const ReportFields fields = fieldsOf(k);
        devices[fields.bundleId].insert(fields.deviceId);
        ++reports[fields.bundleId];
    }

    std::atomic<int> firsts{0};
    std::atomic<int> tracked{0};
    std::mutex failuresMutex;
    std::vector<std::string> failures;
    std::vector<long> connections(kClients, 0);
    std::vector<std::thread> clients;
    for (int t = 0; t < kClients; ++t) {
        clients.emplace_back([&, t] {
            HttpsClient client(files.caFile());
            try {
                for (int k = t; k < kReports; k += kClients) {
                    const HttpAnswer answer = client.post(
                        service.publicUrl("/api/api/download-check"), reportJson(fieldsOf(k)));
                    if (answer.status == 200) {
                        ++tracked;
                        firsts += json::parse(answer.body).at("first").get<bool>() ? 1 : 0;
                    } else {
                        std::lock_guard lock(failuresMutex);
                        failures.push_back(std::to_string(answer.status) + " " + answer.body);
                    }
                }
            } catch (const std::exception& e) {
                std::lock_guard lock(failuresMutex);
                failures.push_back(e.what());
            }
            connections[t] = client.connectionsOpened();
        });
    }
    for (auto& client : clients) {
        client.join();
    }
    ASSERT_TRUE(failures.empty()) << failures.size() << " failed, the first: " << failures.front();
    EXPECT_EQ(tracked.load(), kReports);
    std::size_t installs = 0;
    for (const auto& [bundle, set] : devices) {
        installs += set.size();
    }
    EXPECT_EQ(firsts.load(), static_cast<int>(installs));
    for (int t = 0; t < kClients; ++t) {
        EXPECT_EQ(connections[t], 1) << "client " << t << " did not keep its connection";
    }

    HttpsClient admin(files.caFile());
    const json stats = json::parse(admin.get(service.adminUrl("/api/stats")).body);
    ASSERT_EQ(stats["apps"].size(), 2U) << stats.dump();
    for (const auto& app : stats["apps"]) {
        const std::string bundle = app["bundleId"];
        EXPECT_EQ(app["installs"], devices[bundle].size()) << bundle;
        EXPECT_EQ(app["reports"], reports[bundle]) << bundle;
    }
    ASSERT_EQ(service.stop(), 0) << service.err();
    const auto rows = readRows(files.database());
    EXPECT_EQ(rows.size(), installs);
    std::map<std::pair<std::string, std::string>, int> perDevice;
    for (int k = 0; k < kReports; ++k) {
        ++perDevice[{fieldsOf(k).bundleId, fieldsOf(k).deviceId}];
    }
    for (const auto& row : rows) {
        EXPECT_EQ(row.reports, (perDevice[{row.bundleId, row.deviceId}])) << row.deviceId;
    }
}

// Clients that report new devices until the service goes, each remembering
// the devices answered 200.
class Reporters {
  public:
    Reporters(const ServiceFiles& files, const ServiceProcess& service, int count) {
        for (int t = 0; t < count; ++t) {
            threads_.emplace_back([this, &files, &service, t] {
                HttpsClient client(files.caFile());
                for (int i = 0; !stop_; ++i) {
                    ReportFields fields;
                    fields.deviceId =
                        deviceIdOf("client-" + std::to_string(t) + "-" + std::to_string(i));
                    try {
                        const HttpAnswer answer = client.post(
                            service.publicUrl("/api/api/download-check"), reportJson(fields));
                        if (answer.status == 200) {
                            std::lock_guard lock(mutex_);
                            acknowledged_.insert(fields.deviceId);
                        }
                    } catch (const std::exception&) {
                        return;  // the service is gone
                    }
                }
            });
        }
    }
    ~Reporters() { join(); }
    void join() {
        stop_ = true;
        for (auto& thread : threads_) {
            if (thread.joinable()) {
                thread.join();
            }
        }
    }
    std::size_t count() {
        std::lock_guard lock(mutex_);
        return acknowledged_.size();
    }
    // Waits until `n` reports were answered 200 (at most 60 s).
    bool waitFor(std::size_t n) {
        for (int i = 0; i < 600 && count() < n; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return count() >= n;
    }
    std::set<std::string> acknowledged() {
        std::lock_guard lock(mutex_);
        return acknowledged_;
    }

  private:
    std::atomic<bool> stop_{false};
    std::mutex mutex_;
    std::set<std::string> acknowledged_;
    std::vector<std::thread> threads_;
};

// Checks one direction only: rows beyond the acknowledged set are allowed, because a report can be
// committed and its answer lost when the service goes.
void expectAllStored(const std::set<std::string>& acknowledged, const std::string& database) {
    std::set<std::string> stored;
    for (const auto& row : readRows(database)) {
        stored.insert(row.deviceId);
        EXPECT_EQ(row.reports, 1) << row.deviceId;
    }
    std::size_t missing = 0;
    for (const auto& device : acknowledged) {
        missing += stored.count(device) == 0 ? 1 : 0;
    }
    EXPECT_EQ(missing, 0U) << "of " << acknowledged.size() << " reports answered 200";
}

// The lines of the sync-order shim's log (see sync_order_shim.cpp): the ids
// whose answers began after their commit was on the disk, and the lines of
// those that did not.
struct SyncOrder {
    std::set<std::string> durable;
    std::vector<std::string> early;
};

SyncOrder readSyncOrder(const std::string& path) {
    SyncOrder order;
    std::ifstream log(path);
    std::string line;
    while (std::getline(log, line)) {
        if (line.starts_with("durable ")) {
            order.durable.insert(line.substr(8));
        } else if (line.starts_with("early ")) {
            order.early.push_back(line);
        }
    }
    return order;
}

// kill -9 while 16 clients report: after a restart on the same file every
// report that was answered 200 is there. In the plain build a shim in the
// service also checks that each 200 began only after a sync of the file that
// holds its row: a store that answers before its commit is durable survives a
// kill -9 of the process, but not a power cut.
TEST(DurabilityTest, AnsweredReportsSurviveKill9) {
    ServiceFiles files;
    const std::string shim = QUILLFERN_SYNC_ORDER_SHIM;
    const std::string orderLog = files.dir() + "/sync-order.log";
    ServiceLaunch launch = loadLaunch(files);
    if (!shim.empty()) {
        launch.environment = {{"LD_PRELOAD", shim}, {"QUILLFERN_SYNC_ORDER_LOG", orderLog}};
    }
    std::set<std::string> acknowledged;
    {
        ServiceProcess service(files, launch);
        Reporters reporters(files, service, 16);
        ASSERT_TRUE(reporters.waitFor(400)) << service.err();
        service.kill9();
        reporters.join();
        acknowledged = reporters.acknowledged();
    }
    if (!shim.empty()) {
        const SyncOrder order = readSyncOrder(orderLog);
        std::size_t unchecked = 0;
        for (const auto& device : acknowledged) {
            unchecked += order.durable.count(device) == 0 ? 1 : 0;
        }
        EXPECT_EQ(unchecked, 0U) << "answers 200 not seen durable, of " << acknowledged.size();
        EXPECT_TRUE(order.early.empty())
            << order.early.size()
            << " answers began before their commit was synced, first: " << order.early.front();
    }
    ServiceProcess restarted(files, loadLaunch(files));
    HttpsClient admin(files.caFile());
    const json stats = json::parse(admin.get(restarted.adminUrl("/api/stats")).body);
    ASSERT_EQ(stats["apps"].size(), 1U);
    EXPECT_GE(stats["apps"][0]["installs"].get<std::size_t>(), acknowledged.size());
    ASSERT_EQ(restarted.stop(), 0) << restarted.err();
    expectAllStored(acknowledged, files.database());
}

// SIGTERM while clients report: exit 0, nothing but the two lines on
// standard output, every answered report committed.
TEST(DurabilityTest, StopCommitsWhatIsInFlight) {
    ServiceFiles files;
    ServiceProcess service(files, loadLaunch(files));
    Reporters reporters(files, service, 8);
    ASSERT_TRUE(reporters.waitFor(200)) << service.err();
    EXPECT_EQ(service.stop(), 0) << service.err();
    reporters.join();
    EXPECT_EQ(service.out(),
              "listening on https://127.0.0.1:" + std::to_string(service.publicPort()) +
                  "\nadmin on https://127.0.0.1:" + std::to_string(service.adminPort()) + "\n");
    EXPECT_EQ(service.err(), "");
    expectAllStored(reporters.acknowledged(), files.database());
}

}  // namespace
}  // namespace quillfern::testing
