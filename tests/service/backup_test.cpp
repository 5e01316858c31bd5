// quillfern-service backup: a copy taken while reports are being stored
// opens, passes PRAGMA integrity_check, holds every report answered before
// it began and serves as the database of a restored service; and the cases
// it refuses.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "service/service_harness.h"
#include "support/cases.h"

namespace quillfern::testing {
namespace {

using quillfern::testing::PrintTo;

std::string integrityCheck(const std::string& path) {
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
        sqlite3_close(db);
        return "cannot open";
    }
    sqlite3_stmt* statement = nullptr;
    std::string result;
    if (sqlite3_prepare_v2(db, "PRAGMA integrity_check", -1, &statement, nullptr) == SQLITE_OK) {
        while (sqlite3_step(statement) == SQLITE_ROW) {
            result += reinterpret_cast<const char*>(sqlite3_column_text(statement, 0));
        }
    }
    sqlite3_finalize(statement);
    sqlite3_close(db);
    return result;
}

TEST(BackupTest, CopyUnderLoadHoldsEveryReportAnsweredBeforeIt) {
    ServiceFiles files;
    ServiceProcess service(files, {.database = files.databaseUrl()});
    std::mutex mutex;
    std::set<std::string> answered;  // devices whose report got 200
    std::atomic<bool> stop{false};
    std::atomic<int> failures{0};
    std::vector<std::thread> loaders;
    for (int t = 0; t < 4; ++t) {
        loaders.emplace_back([&, t] {
            HttpsClient client(files.caFile());
            for (int i = 0; !stop.load(); ++i) {
                ReportFields fields;
                fields.deviceId =
                    deviceIdOf("loader-" + std::to_string(t) + "-" + std::to_string(i));
                if (client.post(service.publicUrl("/api/api/download-check"), reportJson(fields))
                        .status == 200) {
                    std::lock_guard lock(mutex);
                    answered.insert(fields.deviceId);
                } else {
                    ++failures;
                }
            }
        });
    }
    const auto enough = [&] {
        std::lock_guard lock(mutex);
        return answered.size() >= 300;
    };
    while (!enough()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::set<std::string> before;
    {
        std::lock_guard lock(mutex);
        before = answered;
    }
    const std::string copy = files.dir() + "/backup.db";
    const ProcessResult result =
        runService({"backup", "--database", files.databaseUrl(), copy}, std::chrono::seconds(60));
    std::size_t duringBackup = 0;
    {
        std::lock_guard lock(mutex);
        duringBackup = answered.size() - before.size();
    }
    stop = true;
    for (auto& loader : loaders) {
        loader.join();
    }
    ASSERT_TRUE(result.exitCode.has_value()) << result.err;
    ASSERT_EQ(*result.exitCode, 0) << result.err;
    EXPECT_EQ(result.out + result.err, "");
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(integrityCheck(copy), "ok");

    std::set<std::string> copied;
    for (const auto& row : readRows(copy)) {
        copied.insert(row.deviceId);
    }
    std::size_t missing = 0;
    for (const auto& device : before) {
        missing += copied.contains(device) ? 0 : 1;
    }
    EXPECT_EQ(missing, 0U) << "of " << before.size() << " answered before the backup";
    // Nothing that was never answered: the copy is of committed rows.
    std::set<std::string> all;
    {
        std::lock_guard lock(mutex);
        all = answered;
    }
    for (const auto& device : copied) {
        EXPECT_TRUE(all.contains(device)) << device;
    }
    std::cout << before.size() << " reports answered before the backup, " << duringBackup
              << " while it ran, " << copied.size() << " in the copy\n";
    EXPECT_EQ(service.stop(), 0);

    // A restore: the copy is the database of a service again.
    ServiceProcess restored(files, {.database = "sqlite:" + copy});
    HttpsClient client(files.caFile());
    ReportFields known;
    known.deviceId = *before.begin();
    EXPECT_EQ(client.post(restored.publicUrl("/api/api/download-check"), reportJson(known)).body,
              R"({"status":"tracked","first":false})");
}

struct RefusedCase {
    const char* name;
    // {db} is a database the service made, {dir} the test folder.
    std::vector<std::string> args;
    int exitCode;
    std::vector<std::string> says;
    // A file that must be as it was (or still absent) afterwards.
    std::string untouched;
};

class BackupRefusedTest : public ::testing::TestWithParam<RefusedCase> {};

TEST_P(BackupRefusedTest, ExitsWithOneLine) {
    const auto& c = GetParam();
    ServiceFiles files;
    {
        ServiceProcess service(files, {.database = files.databaseUrl()});
        EXPECT_EQ(service.stop(), 0);
    }
    std::ofstream(files.dir() + "/existing.db") << "keep me";
    std::vector<std::string> args;
    for (std::string arg : c.args) {
        for (const auto& [name, value] : std::vector<std::pair<std::string, std::string>>{
                 {"{db}", files.database()}, {"{dir}", files.dir()}}) {
            if (const auto at = arg.find(name); at != std::string::npos) {
                arg.replace(at, name.size(), value);
            }
        }
        args.push_back(arg);
    }
    const ProcessResult result = runService(args);
    ASSERT_TRUE(result.exitCode.has_value()) << result.err;
    EXPECT_EQ(*result.exitCode, c.exitCode) << result.err;
    EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 1) << result.err;
    for (const auto& word : c.says) {
        EXPECT_NE(result.err.find(word), std::string::npos) << result.err;
    }
    if (c.untouched == "existing.db") {
        std::ifstream file(files.dir() + "/existing.db");
        std::string text;
        std::getline(file, text);
        EXPECT_EQ(text, "keep me");
    } else if (!c.untouched.empty()) {
        EXPECT_FALSE(std::filesystem::exists(files.dir() + "/" + c.untouched));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, BackupRefusedTest,
    ::testing::Values(
        RefusedCase{.name = "existing_file",
                    .args = {"backup", "--database", "sqlite:{db}", "{dir}/existing.db"},
                    .exitCode = 1,
                    .says = {"existing.db", "overwrite"},
                    .untouched = "existing.db"},
        RefusedCase{.name = "postgresql",
                    .args = {"backup", "--database", "postgresql://u:pw@127.0.0.1/reports",
                             "{dir}/copy.db"},
                    .exitCode = 2,
                    .says = {"pg_dump", "pg_basebackup"},
                    .untouched = "copy.db"},
        RefusedCase{.name = "no_such_database",
                    .args = {"backup", "--database", "sqlite:{dir}/none.db", "{dir}/copy.db"},
                    .exitCode = 1,
                    .says = {"none.db"},
                    .untouched = "copy.db"},
        RefusedCase{.name = "no_file",
                    .args = {"backup", "--database", "sqlite:{db}"},
                    .exitCode = 2,
                    .says = {"usage"}}),
    testing::CaseName());

}  // namespace
}  // namespace quillfern::testing
