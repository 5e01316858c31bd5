// The service's pieces that need no process: group merging, CSV cells,
// query parameters and the admin token check.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <variant>
#include <vector>

#include "admin/auth.h"
#include "ingest/group.h"
#include "stats/csv.h"
#include "stats/stats_query.h"
#include "support/process.h"

namespace quillfern::service {
namespace {

TimePoint at(int micros) {
    return TimePoint(std::chrono::microseconds(micros));
}

ingest::Arrival arrival(const std::string& bundle, const std::string& device,
                        const std::string& app, int micros) {
    return {Report{bundle, app, "1", device, "", "os"}, at(micros)};
}

// Repeats of one device merge into one update that keeps the last report,
// the count and the first and last arrival; updates come in key order
// (bytewise, as the databases order them), not arrival order.
TEST(GroupTest, MergesRepeatsAndSortsByKey) {
    const std::vector<ingest::Arrival> arrivals = {
        arrival("b", "2", "first", 10),  arrival("a", "9", "x", 11),
        arrival("b", "2", "second", 12), arrival("b", "10", "y", 13),
        arrival("b", "2", "third", 14),  arrival("B", "2", "z", 15)};
    const ingest::Group group = ingest::buildGroup(arrivals);
    ASSERT_EQ(group.updates.size(), 4U);
    std::vector<std::pair<std::string, std::string>> keys;
    for (const auto& update : group.updates) {
        keys.emplace_back(update.latest.bundleId, update.latest.deviceId);
    }
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"B", "2"}, {"a", "9"}, {"b", "10"}, {"b", "2"}};
    EXPECT_EQ(keys, expected);
    const DeviceUpdate& merged = group.updates[3];
    EXPECT_EQ(merged.latest.appName, "third");
    EXPECT_EQ(merged.reports, 3);
    EXPECT_EQ(merged.firstAt, at(10));
    EXPECT_EQ(merged.lastAt, at(14));
    EXPECT_EQ(group.updateOf, (std::vector<std::size_t>{3, 1, 3, 2, 3, 0}));
    EXPECT_EQ(group.leads, (std::vector<bool>{true, true, false, true, false, true}));
}

// Within one group only the first report of a new device answers
// first:true; every report of a known device answers false.
TEST(GroupTest, OnlyTheFirstReportOfANewDeviceIsFirst) {
    const std::vector<ingest::Arrival> arrivals = {
        arrival("b", "new", "", 1), arrival("b", "old", "", 2), arrival("b", "new", "", 3),
        arrival("b", "old", "", 4)};
    const ingest::Group group = ingest::buildGroup(arrivals);
    ASSERT_EQ(group.updates.size(), 2U);  // "new", then "old"
    EXPECT_EQ(ingest::firstAnswers(group, {true, false}),
              (std::vector<bool>{true, false, false, false}));
    EXPECT_EQ(ingest::firstAnswers(group, {false, true}),
              (std::vector<bool>{false, true, false, false}));
}

struct CellCase {
    std::string text;
    std::string cell;
};

class CsvCellTest : public ::testing::TestWithParam<CellCase> {};

TEST_P(CsvCellTest, QuotesAndDefusesFormulas) {
    EXPECT_EQ(stats::csvCell(GetParam().text), GetParam().cell);
}

INSTANTIATE_TEST_SUITE_P(
    Cells, CsvCellTest,
    ::testing::Values(CellCase{"plain", "plain"}, CellCase{"", ""}, CellCase{"a,b", "\"a,b\""},
                      CellCase{"say \"hi\"", "\"say \"\"hi\"\"\""},
                      CellCase{"two\nlines", "\"two\nlines\""}, CellCase{"cr\r", "\"cr\r\""},
                      CellCase{"=1+2", "'=1+2"}, CellCase{"+1", "'+1"}, CellCase{"-1", "'-1"},
                      CellCase{"@SUM(A1)", "'@SUM(A1)"}, CellCase{"\tx", "'\tx"},
                      CellCase{"\rx", "\"'\rx\""},
                      CellCase{"=HYPERLINK(\"x\",\"y\")", "\"'=HYPERLINK(\"\"x\"\",\"\"y\"\")\""},
                      CellCase{"a=b", "a=b"}, CellCase{"'quoted", "'quoted"}));

TEST(CsvTest, RowHasTheHeaderColumnsAndIsoTimes) {
    const InstallRow row{
        "org.x",
        "-dev",
        at(0) + std::chrono::days(19'000) + std::chrono::microseconds(3'723'000'042),
        at(0) + std::chrono::days(19'001),
        3,
        "App, \"the\"",
        "=v",
        "os",
        ""};
    EXPECT_EQ(stats::csvRow(row),
              "org.x,'-dev,2022-01-08T01:02:03.000042Z,2022-01-09T00:00:00.000000Z,3,"
              "\"App, \"\"the\"\"\",'=v,os,\r\n");
    EXPECT_EQ(stats::csvHeader(),
              "bundle_id,device_id,first_seen,last_seen,reports,app_name,build_version,os_version,"
              "model_number\r\n");
}

TEST(DayTest, ParsesCalendarDaysOnly) {
    EXPECT_EQ(stats::parseDay("1970-01-01"), 0);
    EXPECT_EQ(stats::parseDay("2024-02-29"), 19'782);
    EXPECT_EQ(stats::formatDay(19'782), "2024-02-29");
    EXPECT_EQ(stats::formatDay(-1), "1969-12-31");
    for (const char* bad :
         {"2023-02-29", "2024-13-01", "2024-00-10", "2024-01-32", "2024-1-01", "2024-01-1",
          "20240101", "2024-01-01 ", "2024/01/01", "+024-01-01", ""}) {
        EXPECT_FALSE(stats::parseDay(bad).has_value()) << bad;
    }
}

struct QueryCase {
    std::string query;
    bool ok;
    std::optional<std::string> bundleId;
    std::optional<Day> from;
    std::optional<Day> to;
};

class StatsQueryTest : public ::testing::TestWithParam<QueryCase> {};

TEST_P(StatsQueryTest, Parses) {
    const QueryCase& c = GetParam();
    const auto parsed = stats::parseStatsQuery(c.query);
    ASSERT_EQ(std::holds_alternative<StatsQuery>(parsed), c.ok) << c.query;
    if (c.ok) {
        const auto& query = std::get<StatsQuery>(parsed);
        EXPECT_EQ(query.bundleId, c.bundleId);
        EXPECT_EQ(query.from, c.from);
        EXPECT_EQ(query.to, c.to);
    } else {
        EXPECT_FALSE(std::get<stats::QueryError>(parsed).message.empty());
    }
}

INSTANTIATE_TEST_SUITE_P(
    Queries, StatsQueryTest,
    ::testing::Values(
        QueryCase{"", true, {}, {}, {}}, QueryCase{"bundleId=org.x", true, "org.x", {}, {}},
        QueryCase{"bundleId=a%20b%2Bc+d%26", true, "a b+c d&", {}, {}},
        QueryCase{"bundleId=%C3%A9", true, "\u00e9", {}, {}},
        QueryCase{"from=1970-01-02&to=1970-01-02", true, {}, 1, 1},
        QueryCase{"to=1970-01-03&bundleId=x&from=1970-01-01", true, "x", 0, 2},
        QueryCase{"&&bundleId=x&", true, "x", {}, {}},
        QueryCase{"from=1970-01-03&to=1970-01-02", false, {}, {}, {}},
        QueryCase{"from=1970-1-3", false, {}, {}, {}},
        QueryCase{"to=2023-02-29", false, {}, {}, {}}, QueryCase{"from=", false, {}, {}, {}},
        QueryCase{"bundleId=", false, {}, {}, {}},
        QueryCase{"bundleId=a&bundleId=b", false, {}, {}, {}},
        QueryCase{"bundle=a", false, {}, {}, {}}, QueryCase{"bundleId=%ZZ", false, {}, {}, {}},
        QueryCase{"bundleId=a%2", false, {}, {}, {}},
        QueryCase{"bundleId=%FF", false, {}, {}, {}}));

TEST(ExportQueryTest, TakesBundleIdOnly) {
    EXPECT_EQ(std::get<0>(stats::parseExportQuery("bundleId=a%2Cb")),
              std::optional<std::string>("a,b"));
    EXPECT_EQ(std::get<0>(stats::parseExportQuery("")), std::nullopt);
    EXPECT_TRUE(
        std::holds_alternative<stats::QueryError>(stats::parseExportQuery("from=2024-01-01")));
}

struct AuthCase {
    std::string authorization;
    bool allowed;
};

class AuthTest : public ::testing::TestWithParam<AuthCase> {};

// The token is "s3cret token"; base64 of "user:s3cret token" and variants.
TEST_P(AuthTest, ChecksBearerAndBasic) {
    const admin::AdminAuth auth(std::string("s3cret token"));
    http::Request request;
    if (!GetParam().authorization.empty()) {
        request.set(boost::beast::http::field::authorization, GetParam().authorization);
    }
    EXPECT_EQ(auth.allows(request), GetParam().allowed) << GetParam().authorization;
}

INSTANTIATE_TEST_SUITE_P(
    Headers, AuthTest,
    ::testing::Values(AuthCase{"Bearer s3cret token", true}, AuthCase{"bearer s3cret token", true},
                      AuthCase{"Basic dXNlcjpzM2NyZXQgdG9rZW4=", true},  // user:s3cret token
                      AuthCase{"Basic OnMzY3JldCB0b2tlbg==", true},      // :s3cret token
                      AuthCase{"Basic czNjcmV0IHRva2Vu", false},         // no colon
                      AuthCase{"Basic dXNlcjpzM2NyZXQgdG9rZW4", false},  // padding missing
                      AuthCase{"Basic dXNlcjpzM2NyZXQ=", false},         // user:s3cret
                      AuthCase{"Bearer s3cret", false}, AuthCase{"Bearer s3cret tokenx", false},
                      AuthCase{"Bearer S3cret token", false}, AuthCase{"s3cret token", false},
                      AuthCase{"Token s3cret token", false}, AuthCase{"", false}));

TEST(AuthTest, NoTokenLetsEveryoneIn) {
    const admin::AdminAuth auth(std::nullopt);
    EXPECT_TRUE(auth.allows(http::Request{}));
}

struct TokenFileCase {
    std::string content;
    std::optional<std::string> token;
};

class TokenFileTest : public ::testing::TestWithParam<TokenFileCase> {};

TEST_P(TokenFileTest, FirstLineWithoutTrailingSpace) {
    const testing::TempDir dir;
    const std::string path = dir.path() + "/token";
    FILE* file = std::fopen(path.c_str(), "wb");
    ASSERT_NE(file, nullptr);
    std::fwrite(GetParam().content.data(), 1, GetParam().content.size(), file);
    std::fclose(file);
    if (GetParam().token) {
        EXPECT_EQ(admin::readTokenFile(path), *GetParam().token);
    } else {
        EXPECT_THROW(admin::readTokenFile(path), std::runtime_error);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Files, TokenFileTest,
    ::testing::Values(TokenFileCase{"abc\n", "abc"}, TokenFileCase{"abc", "abc"},
                      TokenFileCase{"abc \t\r\nsecond\n", "abc"}, TokenFileCase{" lead", " lead"},
                      TokenFileCase{"", std::nullopt}, TokenFileCase{"  \r\nabc\n", std::nullopt}));

}  // namespace
}  // namespace quillfern::service
