// The admin API over real HTTPS: stats and their filters, the CSV export,
// and the host app reporting to a started service.
#include <sqlite3.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>

#include "service/host_app.h"
#include "service/service_harness.h"
#include "service_store/legacy_schema.h"
#include "store/store.h"

namespace quillfern::testing {
namespace {

using nlohmann::json;

// Checks what a running service shows on its admin port: JSON stats, dashboard files and the CSV
// export, and what it records when the example app reports to it. AdminApiTest seeds one
// old-schema file and starts one service for the whole suite, so its tests must leave the data
// alone. Their expected values are worked out by hand from kSeed: a changed row there means
// changes in kApps, the stats cases and the CSV text. The other tests each use a folder and
// service of their own, and the HostAppTest ones first check whether the app can be run at all.
constexpr std::int64_t kDay = 86'400'000'000;
// Times are in microseconds since 1970, UTC. 54 years of 365 days plus 13 leap days make 19,723
// days up to 2024-01-01.
constexpr std::int64_t k20240101 = 19'723 * kDay;

// Rows written straight into a file of the 1.0.x schema, which the service
// then upgrades and serves, so that devices can be first seen on chosen days.
struct SeedRow {
    std::string bundle, device;
    // `reports` includes the first one, so a device with 3 reports has 2 repeats.
    std::int64_t first, last, reports;
    std::string app, build, os, model;
};

// org.a has 4 devices and 3 + 1 + 2 + 1 = 7 reports, so 3 are repeats. Its name in the stats is "A
// new", from d2, the device seen last. The org.b row holds what a CSV export has to treat with
// care: a comma, quotes, a line break, and fields that start with =, @, + or -.
const std::vector<SeedRow> kSeed = {
    {"org.a", "d1", k20240101, k20240101 + 4 * kDay, 3, "A old", "v1", "12", ""},
    {"org.a", "d2", k20240101 + 5, k20240101 + 31 * kDay, 1, "A new", "v2", "12", ""},
    {"org.a", "d3", k20240101 + 2 * kDay, k20240101 + 2 * kDay, 2, "A", "v2", "13", ""},
    // The last microsecond of 2024-01-31.
    {"org.a", "d4", k20240101 + 31 * kDay - 1, k20240101 + 31 * kDay - 1, 1, "A", "v2", "13", ""},
    {"org.b", "-e1,\"x\"", k20240101 + kDay + 1, k20240101 + kDay + 1, 5, "=cmd|' /C calc'!A0",
     "@v9", "12\n", "+name"},
};

// The ASSERT macros return from the function they stand in, so it has to be void, and a failure
// here does not by itself stop the caller.
void seed(const std::string& path) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db, legacy::kSqliteSchema, nullptr, nullptr, nullptr), SQLITE_OK)
        << sqlite3_errmsg(db);
    sqlite3_stmt* stmt = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(
                  db,
                  "INSERT INTO installs (bundle_id, device_id, first_seen, last_seen, reports,"
                  " app_name, build_version, os_version, model_number)"
                  " VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)",
                  -1, &stmt, nullptr),
              SQLITE_OK)
        << sqlite3_errmsg(db);
    for (const auto& row : kSeed) {
        // Runs through the nine placeholders in the order of the column list: 1 and 2 are the ids,
        // 3 to 5 the numbers, 6 to 9 the remaining texts. The three loops must keep to that order.
        int i = 1;
        for (const std::string* text : {&row.bundle, &row.device}) {
            sqlite3_bind_text(stmt, i++, text->c_str(), -1, SQLITE_TRANSIENT);
        }
        for (const std::int64_t value : {row.first, row.last, row.reports}) {
            sqlite3_bind_int64(stmt, i++, value);
        }
        for (const std::string* text : {&row.app, &row.build, &row.os, &row.model}) {
            sqlite3_bind_text(stmt, i++, text->c_str(), -1, SQLITE_TRANSIENT);
        }
        EXPECT_EQ(sqlite3_step(stmt), SQLITE_DONE);
        // A statement that has been stepped must be reset before new values can be bound. Old
        // bindings survive the reset, but each row binds all nine again.
        sqlite3_reset(stmt);
    }
    sqlite3_finalize(stmt);
    sqlite3_close(db);
}

class AdminApiTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        files_ = new ServiceFiles();
        // The rows have to be in place before the service starts, since it upgrades the old schema
        // when it opens the file.
        seed(files_->database());
        service_ = new ServiceProcess(*files_, {.database = files_->databaseUrl()});
    }
    static void TearDownTestSuite() {
        // The process goes first, while the folder with its database and certificate still exists.
        delete service_;
        delete files_;
    }
    // `query` brings its own "?". Status and content type are checked for errors as well as for
    // good answers, and a body that is not JSON throws, which fails the test.
    static json stats(const std::string& query, long status = 200) {
        HttpsClient client(files_->caFile());
        const HttpAnswer answer = client.get(service_->adminUrl("/api/stats" + query));
        EXPECT_EQ(answer.status, status) << query << ": " << answer.body;
        EXPECT_EQ(answer.header("content-type"), "application/json");
        return json::parse(answer.body);
    }
    static ServiceFiles* files_;
    static ServiceProcess* service_;
};

ServiceFiles* AdminApiTest::files_ = nullptr;
ServiceProcess* AdminApiTest::service_ = nullptr;

// Upgraded from 1.0.x: every report beyond a device's first is a repeat,
// and the days on which they arrived are not known.
const json kApps = json::parse(R"([
  {"bundleId":"org.a","appName":"A new","installs":4,"reports":7,"repeatReports":3,
   "unidentified":0,"refused":0},
  {"bundleId":"org.b","appName":"=cmd|' /C calc'!A0","installs":1,"reports":5,
   "repeatReports":4,"unidentified":0,"refused":0}])");

struct StatsCase {
    std::string query;
    // Compared as parsed values, so spacing and the order of members do not matter, but the order
    // of the array's elements does.
    std::string days, versions, osVersions;  // JSON arrays
};

TEST_F(AdminApiTest, StatsFollowTheirFilters) {
    // Both dates are inclusive and go by the day a device was first seen. to=2024-01-01 takes d1
    // and d2, though both were seen again later; from=2024-01-31 still takes d4, first seen in
    // that day's last microsecond; from=2024-02-01 finds nothing, although d2 was last seen then.
    const std::vector<StatsCase> cases = {
        {"",
         R"([{"date":"2024-01-01","bundleId":"org.a","installs":2,"reports":0,"repeatReports":0,"unidentified":0},
             {"date":"2024-01-02","bundleId":"org.b","installs":1,"reports":0,"repeatReports":0,"unidentified":0},
             {"date":"2024-01-03","bundleId":"org.a","installs":1,"reports":0,"repeatReports":0,"unidentified":0},
             {"date":"2024-01-31","bundleId":"org.a","installs":1,"reports":0,"repeatReports":0,"unidentified":0}])",
         R"([{"bundleId":"org.a","buildVersion":"v2","installs":3},
             {"bundleId":"org.a","buildVersion":"v1","installs":1},
             {"bundleId":"org.b","buildVersion":"@v9","installs":1}])",
         R"([{"bundleId":"org.a","osVersion":"12","installs":2},
             {"bundleId":"org.a","osVersion":"13","installs":2},
             {"bundleId":"org.b","osVersion":"12\n","installs":1}])"},
        {"?bundleId=org.b",
         R"([{"date":"2024-01-02","bundleId":"org.b","installs":1,"reports":0,"repeatReports":0,"unidentified":0}])",
         R"([{"bundleId":"org.b","buildVersion":"@v9","installs":1}])",
         R"([{"bundleId":"org.b","osVersion":"12\n","installs":1}])"},
        {"?from=2024-01-02&to=2024-01-03",
         R"([{"date":"2024-01-02","bundleId":"org.b","installs":1,"reports":0,"repeatReports":0,"unidentified":0},
             {"date":"2024-01-03","bundleId":"org.a","installs":1,"reports":0,"repeatReports":0,"unidentified":0}])",
         R"([{"bundleId":"org.a","buildVersion":"v2","installs":1},
             {"bundleId":"org.b","buildVersion":"@v9","installs":1}])",
         R"([{"bundleId":"org.a","osVersion":"13","installs":1},
             {"bundleId":"org.b","osVersion":"12\n","installs":1}])"},
        {"?from=2024-01-31&bundleId=org.a",
         R"([{"date":"2024-01-31","bundleId":"org.a","installs":1,"reports":0,"repeatReports":0,"unidentified":0}])",
         R"([{"bundleId":"org.a","buildVersion":"v2","installs":1}])",
         R"([{"bundleId":"org.a","osVersion":"13","installs":1}])"},
        {"?to=2024-01-01",
         R"([{"date":"2024-01-01","bundleId":"org.a","installs":2,"reports":0,"repeatReports":0,"unidentified":0}])",
         R"([{"bundleId":"org.a","buildVersion":"v1","installs":1},
             {"bundleId":"org.a","buildVersion":"v2","installs":1}])",
         R"([{"bundleId":"org.a","osVersion":"12","installs":2}])"},
        {"?from=2024-02-01", "[]", "[]", "[]"},
        {"?bundleId=org.none", "[]", "[]", "[]"},
    };
    for (const auto& c : cases) {
        const json body = stats(c.query);
        // The filters do not touch the totals per app: even a bundleId that no row has gives the
        // full kApps.
        EXPECT_EQ(body["apps"], kApps) << c.query;
        // Days without a new device are left out, not listed with zeros.
        EXPECT_EQ(body["days"], json::parse(c.days)) << c.query;
        // Within an app the larger count comes first, then the version in text order: v2 (3)
        // before v1 (1) without a filter, but v1 before v2 when each has 1.
        EXPECT_EQ(body["versions"], json::parse(c.versions)) << c.query;
        EXPECT_EQ(body["osVersions"], json::parse(c.osVersions)) << c.query;
        // Built from the address the service listens on and its public port, although the question
        // went to the admin port as localhost.
        EXPECT_EQ(body["endpoint"], "https://127.0.0.1:" + std::to_string(service_->publicPort()) +
                                        "/api/api/download-check");
    }
}

TEST_F(AdminApiTest, BadParametersAre400) {
    // In turn: a day that does not exist, a month and day without leading zeros, a range that ends
    // before it starts, an empty value, a repeated parameter, an unknown one, a byte that is not
    // UTF-8, and an escape cut short.
    for (const std::string query :
         {"?from=2024-02-30", "?to=2024-1-1", "?from=2024-01-03&to=2024-01-02", "?bundleId=",
          "?bundleId=a&bundleId=b", "?since=2024-01-01", "?bundleId=%FF", "?bundleId=%4"}) {
        const json body = stats(query, 400);
        EXPECT_TRUE(body.at("error").is_string()) << query;
    }
    HttpsClient client(files_->caFile());
    // The date itself is valid, so the refusal is for the parameter: the export does not take a
    // range.
    EXPECT_EQ(client.get(service_->adminUrl("/api/installs.csv?from=2024-01-01")).status, 400);
    const HttpAnswer post = client.request("POST", service_->adminUrl("/api/stats"), "{}");
    EXPECT_EQ(post.status, 405);
    // A 405 answer has to name the methods the resource does allow.
    EXPECT_EQ(post.header("allow"), "GET");
}

// The dashboard's files come from the program itself, whatever the query;
// they may be kept but are asked for again, while API answers are never kept.
TEST_F(AdminApiTest, ServesTheDashboardFiles) {
    struct Case {
        std::string target;
        std::string contentType;
        // Files with a name here are compared byte for byte with the source tree; for the vendor
        // files it is enough that the marker occurs.
        std::string file;  // under service/dashboard; empty: holds `marker`
        std::string marker;
    };
    const std::string html = "text/html; charset=utf-8";
    const std::string js = "text/javascript; charset=utf-8";
    const std::string css = "text/css; charset=utf-8";
    const std::vector<Case> cases = {
        {"/", html, "index.html", ""},
        {"/?bundleId=org.a&from=2024-01-01&to=2024-01-31", html, "index.html", ""},
        {"/?", html, "index.html", ""},
        {"/index.html", html, "index.html", ""},
        {"/app.js", js, "app.js", ""},
        {"/app.js?v=2", js, "app.js", ""},
        {"/app.css", css, "app.css", ""},
        {"/vendor/uplot.min.js", js, "", "uPlot"},
        {"/vendor/uplot.min.css", css, "", ".uplot"},
    };
    const char* source = std::getenv("QUILLFERN_SOURCE_DIR");
    // Stops here when the variable is not set, as a path cannot be made from a null pointer.
    ASSERT_NE(source, nullptr);
    const std::filesystem::path dashboard = std::filesystem::path(source) / "service/dashboard";
    HttpsClient client(files_->caFile());
    for (const Case& c : cases) {
        const HttpAnswer answer = client.get(service_->adminUrl(c.target));
        EXPECT_EQ(answer.status, 200) << c.target;
        EXPECT_EQ(answer.header("content-type"), c.contentType) << c.target;
        EXPECT_EQ(answer.header("cache-control"), "no-cache") << c.target;
        EXPECT_EQ(answer.header("x-content-type-options"), "nosniff") << c.target;
        // Looks for one directive, so the policy may hold others around it.
        EXPECT_NE(answer.header("content-security-policy").find("script-src 'self'"),
                  std::string::npos)
            << c.target;
        if (c.file.empty()) {
            EXPECT_NE(answer.body.find(c.marker), std::string::npos) << c.target;
        } else {
            std::ifstream in(dashboard / c.file, std::ios::binary);
            const std::string want{std::istreambuf_iterator<char>(in),
                                   std::istreambuf_iterator<char>()};
            // A missing file reads as empty too, so this catches a wrong source folder before the
            // comparison.
            ASSERT_FALSE(want.empty()) << c.file;
            // EXPECT_EQ would print both files in full when they differ.
            EXPECT_TRUE(answer.body == want) << c.target << " is not " << c.file;
        }
    }
    // Paths are matched exactly as sent. "/%61pp.js" is "/app.js" with its first letter escaped,
    // and it is still not found; nor is a name in another case or with a slash added.
    for (const std::string target : {"/nope", "/app.js/", "/vendor/", "/%2e%2e/app.js", "/%61pp.js",
                                     "/App.js", "/node_modules/uplot/dist/uPlot.iife.min.js",
                                     "/package.json", "/api/", "/api/stats/", "/index.html/"}) {
        const HttpAnswer answer = client.get(service_->adminUrl(target));
        EXPECT_EQ(answer.status, 404) << target;
        // The refusal is JSON even for paths outside /api.
        EXPECT_EQ(answer.header("content-type"), "application/json") << target;
        EXPECT_TRUE(json::parse(answer.body).at("error").is_string()) << target;
        EXPECT_EQ(answer.header("cache-control"), "no-store") << target;
    }
    EXPECT_EQ(client.get(service_->adminUrl("/api/stats")).header("cache-control"), "no-store");
}

TEST_F(AdminApiTest, CsvExportIsInertRfc4180) {
    HttpsClient client(files_->caFile());
    const std::string header =
        "bundle_id,device_id,first_seen,last_seen,reports,app_name,build_version,os_version,"
        "model_number\r\n";
    // A field that starts with =, +, - or @ gets an apostrophe in front, so that a spreadsheet
    // takes it as text. Quoting comes on top: -e1,"x" becomes '-e1,"x" and then, for its comma and
    // quotes, "'-e1,""x""". The line break in the OS version calls for quotes but no apostrophe.
    const std::string b =
        "org.b,\"'-e1,\"\"x\"\"\",2024-01-02T00:00:00.000001Z,2024-01-02T00:00:00.000001Z,5,"
        "'=cmd|' /C calc'!A0,'@v9,\"12\n\",\r\n";
    // Microseconds are written in full: d2 was first seen 5 after midnight, and d4 in the last one
    // of its day.
    const std::string a =
        "org.a,d1,2024-01-01T00:00:00.000000Z,2024-01-05T00:00:00.000000Z,3,A old,v1,12,\r\n"
        "org.a,d2,2024-01-01T00:00:00.000005Z,2024-02-01T00:00:00.000000Z,1,A new,v2,12,\r\n"
        "org.a,d3,2024-01-03T00:00:00.000000Z,2024-01-03T00:00:00.000000Z,2,A,v2,13,\r\n"
        "org.a,d4,2024-01-31T23:59:59.999999Z,2024-01-31T23:59:59.999999Z,1,A,v2,13,\r\n";
    // The device name is stored as seeded: the CSV shows what the file holds.
    const std::string bWithName = b.substr(0, b.size() - 2) + "'+name\r\n";
    const HttpAnswer all = client.get(service_->adminUrl("/api/installs.csv"));
    EXPECT_EQ(all.status, 200);
    // Tests how the value starts, so a charset may follow.
    EXPECT_EQ(all.header("content-type").rfind("text/csv", 0), 0U) << all.header("content-type");
    EXPECT_EQ(all.header("x-content-type-options"), "nosniff");
    EXPECT_EQ(all.body, header + a + bWithName);
    const HttpAnswer one = client.get(service_->adminUrl("/api/installs.csv?bundleId=org.b"));
    EXPECT_EQ(one.body, header + bWithName);
    const HttpAnswer none = client.get(service_->adminUrl("/api/installs.csv?bundleId=org.none"));
    // Without a matching row the header line is still sent.
    EXPECT_EQ(none.body, header);
}

// An export of several pages (5,000 rows each) arrives whole, in order and
// without a row twice: the first page ends on the last device of one app,
// whose device ids sort after those of the next.
TEST(CsvExportTest, AnExportOfSeveralPagesListsEveryRowOnceInOrder) {
    ServiceFiles files;
    struct App {
        std::string bundleId;
        int firstDevice;
        int devices;
    };
    // org.a fills the first page exactly and ends on device 504999, while org.b begins at 100000.
    // Paging that went on by device id alone would skip org.b's rows. With 10,001 rows in all, the
    // third page holds a single one.
    const std::vector<App> apps = {{"org.a", 500000, 5000}, {"org.b", 100000, 5001}};
    // DeviceIds in the order of their number, as the export lists them.
    auto deviceId = [](int number) {
        // All numbers used have six digits, so the last group is always twelve long and text order
        // equals number order.
        return "00000000-0000-4000-8000-000000" + std::to_string(number);
    };
    {
        std::vector<service::DeviceUpdate> group;
        for (const App& app : apps) {
            for (int i = 0; i < app.devices; ++i) {
                service::DeviceUpdate device;
                device.latest = {app.bundleId, std::string(100, 'n'),
                                 "1.0",        deviceId(app.firstDevice + i),
                                 "",           "14.0"};
                // Every row has the same time, so only the ids can give the order.
                device.firstAt = device.lastAt = service::TimePoint(std::chrono::days(19'723));
                group.push_back(device);
            }
        }
        service::openStore(files.databaseUrl())->commit(group);
    }
    ServiceProcess service(files, {.database = files.databaseUrl()});
    HttpsClient client(files.caFile());
    const HttpAnswer csv = client.get(service.adminUrl("/api/installs.csv"));
    ASSERT_EQ(csv.status, 200);
    // Starts at the first row, after the header's line end.
    std::size_t at = csv.body.find("\r\n") + 2;
    for (const App& app : apps) {
        for (int i = 0; i < app.devices; ++i) {
            // The closing comma makes the device id match as a whole and not just as a beginning.
            const std::string prefix = app.bundleId + "," + deviceId(app.firstDevice + i) + ",";
            // Stops at the first row out of place; after a lost or doubled row, thousands of
            // others would fail as well.
            ASSERT_EQ(csv.body.compare(at, prefix.size(), prefix), 0)
                << "row " << i << " of " << app.bundleId;
            // No field here contains a line break, so the next "\r\n" ends the row.
            at = csv.body.find("\r\n", at) + 2;
        }
    }
    // Nothing may follow the last expected row, which rules out extra rows at the end.
    EXPECT_EQ(at, csv.body.size());
}

// The example host app, built for https://localhost:PORT, reporting to the
// service on that port; skipped with the reason in any other build.
class HostAppTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // Skipping in SetUp() keeps the test's body from running.
        if (const auto reason = hostAppSkipReason()) {
            GTEST_SKIP() << *reason;
        }
    }
    // The app was built for one port, so the tests of this class share it and each has to end its
    // service before the next starts.
    const std::string listen = hostAppListen();
};

TEST_F(HostAppTest, TrackedThenAlreadyTracked) {
    ServiceFiles files;
    ServiceProcess service(files, {.listen = listen, .database = files.databaseUrl()});
    // The app keeps its flag under this folder. Both launches get the same one, so the second
    // finds what the first left behind.
    const std::string config = files.dir() + "/config";
    {
        SCOPED_TRACE("first launch");
        expectHostAppTracked(files.caFile(), config);
    }
    const ProcessResult second = runHostApp(files.caFile(), config);
    EXPECT_NE(second.out.find("code 477"), std::string::npos) << second.out;

    HttpsClient client(files.caFile());
    const json body = json::parse(client.get(service.adminUrl("/api/stats")).body);
    // Has to be an ASSERT: indexing an empty array through a const json is undefined, and the
    // lines below do so.
    ASSERT_EQ(body["apps"].size(), 1U) << body.dump();
    EXPECT_EQ(body["apps"][0]["bundleId"], "org.quillfern.example.HostApp");
    EXPECT_EQ(body["apps"][0]["appName"], "HostApp");
    EXPECT_EQ(body["apps"][0]["installs"], 1);
    // Still 1 after two launches, so the second did not add a report.
    EXPECT_EQ(body["apps"][0]["reports"], 1);
    EXPECT_EQ(body["versions"][0]["buildVersion"], "Version: 1.0.1");
    // The service ends before the file is read, so the rows are its final state.
    ASSERT_EQ(service.stop(), 0);
    // Without --keep-device-names the device's name is not stored.
    const auto rows = readRows(files.database());
    ASSERT_EQ(rows.size(), 1U);
    EXPECT_EQ(rows[0].modelNumber, "");
    EXPECT_FALSE(rows[0].deviceId.empty());
}

// DO_NOT_TRACK=1: the app is told at once that tracking is off, nothing
// reaches the service and the flag stays clear; the next launch without it
// reports as usual, and that report is the only one the service has.
TEST_F(HostAppTest, DoNotTrackSendsNothingAndALaterLaunchReports) {
    ServiceFiles files;
    ServiceProcess service(files, {.listen = listen, .database = files.databaseUrl()});
    const std::string config = files.dir() + "/config";
    HttpsClient client(files.caFile());
    const ProcessResult off = runHostApp(files.caFile(), config, {{"DO_NOT_TRACK", "1"}});
    EXPECT_EQ(off.exitCode, std::optional<int>(0)) << off.err;
    // The whole output is compared, so any further line from the app fails the test too.
    EXPECT_EQ(off.out,
              "result: (none)\nerror: domain \"QuillfernErrorDomain\", code 1, description "
              "\"Download tracking is turned off (DO_NOT_TRACK is set)\"\n")
        << off.err;
    // Were the flag set here, the later launch would take itself as already tracked and send
    // nothing.
    EXPECT_FALSE(hostAppFlagSet(config));
    // Asks the service itself, so the check does not rest on what the app says about itself.
    EXPECT_EQ(json::parse(client.get(service.adminUrl("/api/stats")).body)["apps"].size(), 0U);

    {
        SCOPED_TRACE("the next launch, without DO_NOT_TRACK");
        expectHostAppTracked(files.caFile(), config);
    }
    const json body = json::parse(client.get(service.adminUrl("/api/stats")).body);
    ASSERT_EQ(body["apps"].size(), 1U) << body.dump();
    EXPECT_EQ(body["apps"][0]["installs"], 1);
    EXPECT_EQ(body["apps"][0]["reports"], 1);
}

// A store that cannot take the report: the library leaves its flag clear and
// reports again at the next launch, which the service then takes.
TEST_F(HostAppTest, UnavailableStoreLeavesTheFlagClear) {
    ServiceFiles files;
    {
        // Run once so that the database exists with its schema. It listens on a free port of the
        // system's choosing, not on the app's.
        ServiceProcess first(files, {.database = files.databaseUrl()});
        ASSERT_EQ(first.stop(), 0);
    }
    const std::string db = files.database();
    std::filesystem::remove(db + "-wal");
    std::filesystem::remove(db + "-shm");
    // The service can still open and read the file, but it cannot store a report in it.
    ASSERT_EQ(::chmod(db.c_str(), 0444), 0);
    ServiceProcess service(
        files, {.listen = listen, .database = files.databaseUrl(), .fileModesBind = true});
    const std::string config = files.dir() + "/config";
    {
        SCOPED_TRACE("while the store cannot take reports");
        expectHostAppRefusedWith503(files.caFile(), config);
    }

    // The service keeps running while the mode changes, so it has to recover without a restart.
    makeWritable(db);
    {
        SCOPED_TRACE("once the store takes reports again");
        // The same config folder as before: this launch reports only because the refused one left
        // the flag clear.
        expectHostAppTracked(files.caFile(), config);
    }
}

}  // namespace
}  // namespace quillfern::testing
