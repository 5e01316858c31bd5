// Erasure on request and retention in a running service under report load:
// the rows they remove and the figures they change, read back with the
// store itself after the service stopped.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "service/service_harness.h"
#include "store/store.h"

namespace quillfern::testing {
namespace {

using nlohmann::json;

// Both larger tests follow one path: a service runs on a database file, Load keeps reporting new
// devices through the public listener, and rows are removed meanwhile, by an admin request or by a
// retention pass. Then the load is stopped, then the service, and only then is the database opened
// with the store, so nothing changes while it is counted. The load's own count of acknowledged
// firsts is what makes exact totals possible. A third, smaller test checks that erasure is refused
// when no admin token is set.
const std::string kApp = "org.example.App";
const std::string kOther = "org.example.Other";
const std::string kReportPath = "/api/api/download-check";

// Threads that report new devices of kApp until stopped, counting the
// reports the service acknowledged as a first.
class Load {
  public:
    // The threads keep references to both arguments, so these must outlive the Load. The number t
    // is captured by value because the loop goes on changing it.
    Load(const ServiceFiles& files, const ServiceProcess& service) {
        for (int t = 0; t < 2; ++t) {
            threads_.emplace_back([this, &files, &service, t] {
                HttpsClient client(files.caFile());
                // The thread number and the counter together make each id new: the threads begin
                // with "load-0-0" and "load-1-0". A client per thread means that no connection is
                // shared.
                for (int i = 0; !stop_; ++i) {
                    const std::string body =
                        reportJson({.bundleId = kApp,
                                    .deviceId = deviceIdOf("load-" + std::to_string(t) + "-" +
                                                           std::to_string(i))});
                    try {
                        const HttpAnswer answer = client.post(service.publicUrl(kReportPath), body);
                        // Compares the whole body, so an error or an answer with "first" false
                        // counts as a failure. The tests later require zero failures.
                        if (answer.body == R"({"status":"tracked","first":true})") {
                            ++firsts_;
                        } else {
                            ++failures_;
                        }
                    } catch (const std::exception&) {
                        // An exception that left the thread's function would end the whole test
                        // program, so it is counted instead.
                        ++failures_;
                    }
                }
            });
        }
    }
    // A failed ASSERT leaves the test early, and destroying a thread that was not joined would
    // terminate the program.
    ~Load() { stop(); }
    // Can be called twice, as happens when a test stops the load and the destructor follows:
    // joined threads are skipped. A thread finishes the request it is in before it sees the flag,
    // so the counts are final only after this returns.
    void stop() {
        stop_ = true;
        for (auto& thread : threads_) {
            if (thread.joinable()) {
                thread.join();
            }
        }
    }
    // Waits until `n` more firsts were acknowledged (the load runs).
    bool running(std::int64_t n) const {
        // Counts from the moment of the call, so a second call proves fresh progress and is not
        // satisfied by earlier reports.
        const std::int64_t from = firsts_;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (firsts_ < from + n) {
            // Gives up after 30 seconds, so a service that no longer answers fails the test and
            // does not hang it.
            if (std::chrono::steady_clock::now() > deadline) {
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return true;
    }
    std::int64_t firsts() const { return firsts_; }
    std::int64_t failures() const { return failures_; }

  private:
    std::atomic<bool> stop_{false};
    std::atomic<std::int64_t> firsts_{0};
    std::atomic<std::int64_t> failures_{0};
    // Declared last, so the flag and the counters exist before a thread can use them.
    std::vector<std::thread> threads_;
};

// The pointer refers into stats and is valid only as long as that object. It is null for an app
// without figures, so the tests check it before reading through it.
const service::AppFigures* app(const service::Stats& stats, const std::string& bundleId) {
    for (const auto& a : stats.apps) {
        if (a.bundleId == bundleId) {
            return &a;
        }
    }
    return nullptr;
}

// Without a device id it counts all rows of the app.
std::int64_t rowsOf(service::Store& store, const std::string& bundleId,
                    const std::string& deviceId = "") {
    std::int64_t n = 0;
    store.forEachInstall(bundleId, [&](const service::InstallRow& row) {
        // The conditional binds more loosely than ||, so this adds 1 if no id was asked for or if
        // the id matches.
        n += deviceId.empty() || row.deviceId == deviceId ? 1 : 0;
        return true;
    });
    return n;
}

// Searches the whole error output again every 20 ms, so a line written before the call is found as
// well.
bool waitForLog(const ServiceProcess& service, const std::string& text) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (service.err().find(text) == std::string::npos) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

// Erasure under report load: the device's rows go for every app, its
// installs with them; its reports stay counted; the log names no id.
TEST(ErasureServiceTest, RemovesTheDeviceFromEveryAppUnderLoad) {
    ServiceFiles files;
    const std::string tokenFile = files.dir() + "/admin-token";
    std::ofstream(tokenFile) << "erase-token\n";
    const std::vector<std::string> auth = {"Authorization: Bearer erase-token"};
    ServiceProcess service(
        files, {.database = files.databaseUrl(), .extraArgs = {"--admin-token-file", tokenFile}});
    const std::string id = deviceIdOf("erase-me");
    HttpsClient client(files.caFile());
    // Three reports from one device: a first and a repeat for kApp and a first for kOther. That
    // makes two rows, the number that erasure must report as removed.
    for (const auto& bundleId : {kApp, kApp, kOther}) {
        ASSERT_EQ(client
                      .post(service.publicUrl(kReportPath),
                            reportJson({.bundleId = bundleId, .deviceId = id}))
                      .status,
                  200);
    }
    // Declared after the service, so that on an early return its threads are joined before the
    // service goes away.
    Load load(files, service);
    ASSERT_TRUE(load.running(50));

    std::string lower = id;
    // The same id in lower case is used below to show that erasure matches without regard to case.
    for (char& c : lower) {
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    // The order matters, since each request meets the rows its predecessors left: the wrong app
    // removes 0, the request without an app removes 2, and the same request again finds 0. An
    // empty body means that the body is not compared.
    const struct {
        const char* name;
        std::string method, target;
        long status;
        std::string body;
    } requests[] = {
        {"GET is not erasure", "GET", "/api/devices/" + id, 405, ""},
        {"not a device id", "DELETE", "/api/devices/not-a-device", 400, ""},
        {"an app that does not hold it", "DELETE", "/api/devices/" + id + "?bundleId=org.none", 200,
         R"({"removed":0})"},
        {"every app, in lower case", "DELETE", "/api/devices/" + lower, 200, R"({"removed":2})"},
        {"again", "DELETE", "/api/devices/" + id, 200, R"({"removed":0})"},
    };
    for (const auto& r : requests) {
        const HttpAnswer answer = client.request(r.method, service.adminUrl(r.target), "", auth);
        EXPECT_EQ(answer.status, r.status) << r.name << ": " << answer.body;
        if (!r.body.empty()) {
            EXPECT_EQ(answer.body, r.body) << r.name;
        }
    }
    // Reports must still be accepted as firsts after the erasure.
    ASSERT_TRUE(load.running(50));
    // The load must end before the service does, or reports sent during the shutdown would count
    // as failures.
    load.stop();
    ASSERT_EQ(service.stop(), 0) << service.err();
    EXPECT_EQ(load.failures(), 0);
    const std::string err = service.err();
    EXPECT_NE(err.find("event=device_erased rows=2 apps=every"), std::string::npos) << err;
    // The first 8 characters are enough to catch a shortened id in the log, and both spellings are
    // checked because the request used lower case.
    EXPECT_EQ(err.find(id.substr(0, 8)), std::string::npos) << err;
    EXPECT_EQ(err.find(lower.substr(0, 8)), std::string::npos) << err;

    auto store = service::openStore(files.databaseUrl());
    EXPECT_EQ(rowsOf(*store, kApp, id), 0);
    EXPECT_EQ(rowsOf(*store, kOther), 0);
    // Each acknowledged first must have exactly one row, so the erasure took none of the load's
    // devices.
    EXPECT_EQ(rowsOf(*store, kApp), load.firsts());
    const service::Stats stats = store->stats({});
    ASSERT_NE(app(stats, kApp), nullptr);
    // Its installs went; its two reports (one a repeat) stay.
    EXPECT_EQ(app(stats, kApp)->installs, load.firsts());
    EXPECT_EQ(app(stats, kApp)->reports, load.firsts() + 2);
    EXPECT_EQ(app(stats, kApp)->repeatReports, 1);
    ASSERT_NE(app(stats, kOther), nullptr);
    EXPECT_EQ(app(stats, kOther)->installs, 0);
    EXPECT_EQ(app(stats, kOther)->reports, 1);
    EXPECT_TRUE(store->checkSummaries().empty());
}

TEST(ErasureServiceTest, IsRefusedWithoutAnAdminToken) {
    ServiceFiles files;
    ServiceProcess service(files, {.database = files.databaseUrl()});
    const std::string id = deviceIdOf("kept");
    HttpsClient client(files.caFile());
    ASSERT_EQ(client.post(service.publicUrl(kReportPath), reportJson({.deviceId = id})).status,
              200);
    const HttpAnswer answer = client.request("DELETE", service.adminUrl("/api/devices/" + id));
    EXPECT_EQ(answer.status, 403) << answer.body;
    // If the "error" field is missing, value() gives an empty string and the check fails without
    // an exception.
    EXPECT_NE(json::parse(answer.body).value("error", "").find("--admin-token-file"),
              std::string::npos);
    ASSERT_EQ(service.stop(), 0) << service.err();
    // The refused request must leave the device's row in place.
    EXPECT_EQ(readRows(files.database()).size(), 1U);
}

// Retention under report load: the devices last seen more than N days ago
// go (more than one batch of them), the figures of past days stay, and one
// that reports again is a new install.
TEST(RetentionServiceTest, OldDevicesGoAndTheFiguresStayUnderLoad) {
    ServiceFiles files;
    constexpr int kOld = 1200;
    const auto now =
        std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now());
    // Steps of exactly 24 hours back from one fixed moment, so all the ages below are consistent
    // with each other.
    const auto daysAgo = [now](int days) { return now - std::chrono::hours(24 * days); };
    service::Stats before;
    {
        auto store = service::openStore(files.databaseUrl());
        std::vector<service::DeviceUpdate> updates;
        // With 30 days of retention, these devices at 41 and 40 days are past the limit, while the
        // recent one at 6 and 5 days is well inside it.
        for (int i = 0; i < kOld; ++i) {
            updates.push_back(
                {{kApp, "App", "1.0", deviceIdOf("old-" + std::to_string(i)), "", "14"},
                 1,
                 daysAgo(41),
                 daysAgo(40)});
        }
        updates.push_back(
            {{kApp, "App", "1.0", deviceIdOf("recent"), "", "14"}, 1, daysAgo(6), daysAgo(5)});
        // All updates are for kApp, so the device id alone puts them in order.
        std::sort(updates.begin(), updates.end(), [](const auto& a, const auto& b) {
            return a.latest.deviceId < b.latest.deviceId;
        });
        store->commit(updates);
        // Taken before the service runs: 1201 installs and as many reports, the base for the
        // comparisons at the end.
        before = store->stats({});
    }
    ServiceProcess service(files,
                           {.database = files.databaseUrl(), .extraArgs = {"--retain-days", "30"}});
    Load load(files, service);
    // The space after the number keeps a longer one such as 12001 from matching. Waiting here also
    // makes sure that old-7 is gone before it reports again.
    ASSERT_TRUE(waitForLog(service, "event=retention_pass removed=" + std::to_string(kOld) + " "))
        << service.err();
    ASSERT_TRUE(load.running(50));
    HttpsClient client(files.caFile());
    EXPECT_EQ(client
                  .post(service.publicUrl(kReportPath),
                        reportJson({.bundleId = kApp, .deviceId = deviceIdOf("old-7")}))
                  .body,
              R"({"status":"tracked","first":true})");
    load.stop();
    ASSERT_EQ(service.stop(), 0) << service.err();
    EXPECT_EQ(load.failures(), 0);

    auto store = service::openStore(files.databaseUrl());
    // The recent device, the returned one and the load's.
    EXPECT_EQ(rowsOf(*store, kApp), 2 + load.firsts());
    const service::Stats after = store->stats({});
    ASSERT_NE(app(after, kApp), nullptr);
    // Retention takes nothing off the totals: 1201 stays and old-7 adds 1, although its earlier
    // install is counted already. Erasure differs, as there the device's installs go too.
    EXPECT_EQ(app(after, kApp)->installs, app(before, kApp)->installs + 1 + load.firsts());
    EXPECT_EQ(app(after, kApp)->reports, app(before, kApp)->reports + 1 + load.firsts());
    // The old devices' first day keeps its installs.
    ASSERT_FALSE(before.days.empty());
    // front() on an empty list is undefined, so both lists are checked before the first day is
    // read.
    ASSERT_FALSE(after.days.empty());
    EXPECT_EQ(after.days.front().day, before.days.front().day);
    EXPECT_EQ(after.days.front().installs, kOld);
    EXPECT_TRUE(store->checkSummaries().empty());
}

}  // namespace
}  // namespace quillfern::testing
