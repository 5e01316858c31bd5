// quillfern-service summaries --check|--rebuild, and the service's refusal
// of a newer schema, as an operator runs them on a SQLite file.
#include <sqlite3.h>

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "service/service_harness.h"
#include "service_store/legacy_schema.h"
#include "support/cases.h"
#include "support/process.h"

namespace quillfern::testing {
namespace {

// Runs the summaries command, and the service itself, as child processes against a SQLite file and
// compares exit codes and output. Each run begins with seedLegacy writing a file in the old
// schema. A first check upgrades that file, which has to happen before a case's SQL can touch the
// summary or migration tables. The table of cases feeds one parameterised test, and a separate
// test covers the service's own start. The constants count microseconds: 19723 days after
// 1970-01-01 is 2024-01-01, the same day number that the SQL in the cases uses.
constexpr std::int64_t kDay = 86'400'000'000;
constexpr std::int64_t k20240101 = 19'723 * kDay;

// Binary mode and a whole-buffer copy keep each byte as it is, so two results can be compared for
// an unchanged file.
std::string readFileBytes(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    std::stringstream bytes;
    bytes << file.rdbuf();
    return bytes.str();
}

// A failed ASSERT_EQ returns from this helper only, so the calling test is marked failed but runs
// on. The error text is read before the close because it belongs to the open connection.
void exec(const std::string& path, const std::string& sql) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK)
        << sqlite3_errmsg(db) << ": " << sql;
    sqlite3_close(db);
}

// A 1.0.x file: two devices of org.a first seen on 2024-01-01, one on
// 2024-01-02.
void seedLegacy(const std::string& path) {
    // The tables come from the legacy schema alone, so the first command run on the file has the
    // upgrade to do.
    exec(path, legacy::kSqliteSchema);
    const std::string day1 = std::to_string(k20240101);
    const std::string day2 = std::to_string(k20240101 + kDay);
    exec(path,
         "INSERT INTO installs VALUES"
         " ('org.a', 'D1', " +
             day1 + ", " + day1 +
             ", 2, 'A', '1.0', '14', ''),"
             " ('org.a', 'D2', " +
             day1 + ", " + day1 +
             ", 1, 'A', '1.1', '14', ''),"
             " ('org.a', 'D3', " +
             day2 + ", " + day2 + ", 1, 'A', '1.1', '15', '')");
}

// One run of the command with what it must give: out is compared whole, while err needs only to
// occur somewhere in standard error.
struct CommandCase {
    std::string name;
    std::vector<std::string> args;  // after the program; DB stands for the database URL
    std::string tamper;             // SQL run on the file before
    int exitCode;
    std::string out;  // what standard output holds
    std::string err;  // a part of standard error
};

// The expected figures follow from the seeded rows. Two devices were first seen on day 19723, so
// adding 1 to that day's summary gives 3 against 2. D3 is the only device at 1.1 on day 19724, so
// deleting that entry gives 0 against 1; D2 has the same version but an earlier day, and its entry
// stays.
std::vector<CommandCase> commandCases() {
    return {
        // The upgrade is logged: which migration, and how long it took.
        {"CheckOfAnUpgraded10File",
         {"summaries", "--check", "--database", "DB"},
         "",
         0,
         "the summaries match the rows\n",
         "event=migration_applied version=3 name=summaries ms="},
        {"CheckPrintsEachDifferenceAndFails",
         {"summaries", "--check", "--database", "DB"},
         "UPDATE install_days SET installs = installs + 1 WHERE day = 19723;"
         " DELETE FROM value_days WHERE kind = 'b' AND value = '1.1' AND day = 19724",
         1,
         "days of org.a first seen 2024-01-01: 3 in the summaries, 2 in the rows\n"
         "versions of org.a first seen 2024-01-02 at \"1.1\": 0 in the summaries, 1 in the rows\n"
         "2 summary figures differ from the rows\n",
         ""},
        {"RebuildPutsThemRight",
         {"summaries", "--rebuild", "--database=DB"},
         "UPDATE app_totals SET installs = 7",
         0,
         "the summaries were rebuilt from the rows\n",
         ""},
        {"NoAction",
         {"summaries", "--database", "DB"},
         "",
         2,
         "",
         "usage: quillfern-service summaries"},
        {"TwoActions",
         {"summaries", "--check", "--rebuild", "--database", "DB"},
         "",
         2,
         "",
         "usage:"},
        {"NoDatabase", {"summaries", "--check"}, "", 2, "", "usage:"},
        {"UnknownDatabaseUrl",
         {"summaries", "--check", "--database", "mysql://x"},
         "",
         2,
         "",
         "--database must be"},
        {"NewerSchemaRefused",
         {"summaries", "--check", "--database", "DB"},
         "INSERT INTO quillfern_migrations VALUES (99, 'newer', '2030-01-01')",
         1,
         "",
         "schema version 99, newer than this service's"},
    };
}

class SummariesCommandTest : public ::testing::TestWithParam<CommandCase> {};

TEST_P(SummariesCommandTest, Runs) {
    const CommandCase& c = GetParam();
    TempDir dir;
    const std::string path = dir.path() + "/reports.db";
    seedLegacy(path);
    // A case without SQL skips the upgrade here, so its own run performs it. The first case
    // depends on this, since it expects the migration line in the standard error of that very run.
    if (!c.tamper.empty()) {
        // Upgraded first by a check, so that the summaries exist.
        ASSERT_EQ(runService({"summaries", "--check", "--database", "sqlite:" + path}).exitCode, 0);
        exec(path, c.tamper);
    }
    // The parameter is const and holds placeholders, so the path of this run's temporary directory
    // goes into a copy.
    std::vector<std::string> args = c.args;
    for (std::string& arg : args) {
        // The whole argument has to match, which is why the joined form with an equals sign has a
        // branch of its own.
        if (arg == "DB") {
            arg = "sqlite:" + path;
        } else if (arg == "--database=DB") {
            arg = "--database=sqlite:" + path;
        }
    }
    const ProcessResult result = runService(args);
    EXPECT_EQ(result.exitCode, c.exitCode) << result.err;
    EXPECT_EQ(result.out, c.out);
    // An empty err is found at position 0, so cases that leave it empty accept whatever standard
    // error holds.
    EXPECT_NE(result.err.find(c.err), std::string::npos) << result.err;
    // After a success, a second process must find the summaries matching. For the rebuild case
    // this shows that the 7 written to app_totals was replaced in the file and not just reported
    // as put right.
    if (c.exitCode == 0) {
        EXPECT_EQ(runService({"summaries", "--check", "--database", "sqlite:" + path}).out,
                  "the summaries match the rows\n");
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, SummariesCommandTest, ::testing::ValuesIn(commandCases()),
                         CaseName());

// The service itself refuses a newer file at start, with exit 1, and leaves
// it as it was.
TEST(NewerSchemaTest, TheServiceRefusesToStartAndChangesNothing) {
    ServiceFiles files;
    seedLegacy(files.database());
    // This check upgrades the file, which creates the migrations table that the next statement
    // inserts into.
    ASSERT_EQ(runService({"summaries", "--check", "--database", files.databaseUrl()}).exitCode, 0);
    exec(files.database(), "INSERT INTO quillfern_migrations VALUES (99, 'newer', '2030-01-01')");
    // Read after the insert, so that the snapshot already holds the row for version 99 and a later
    // difference can come only from the service's run.
    const auto before = readFileBytes(files.database());
    const ProcessResult result =
        runService({"--listen", "127.0.0.1:0", "--tls-cert", files.certFile(), "--tls-key",
                    files.keyFile(), "--database", files.databaseUrl()});
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_NE(result.err.find("newer than this service's"), std::string::npos) << result.err;
    EXPECT_EQ(readFileBytes(files.database()), before);
}

}  // namespace
}  // namespace quillfern::testing
