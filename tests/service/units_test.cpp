// The service's pieces that need no process: group merging, CSV cells,
// query parameters and the admin token check.
#include <gtest/gtest.h>

#include <boost/asio/ip/address.hpp>

#include <chrono>
#include <string>
#include <variant>
#include <vector>

#include "admin/auth.h"
#include "ingest/group.h"
#include "stats/csv.h"
#include "stats/stats_query.h"
#include "support/cases.h"
#include "support/process.h"

namespace quillfern::service {
namespace {

using testing::PrintTo;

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
    const char* name;
    std::string text;
    std::string cell;
};

class CsvCellTest : public ::testing::TestWithParam<CellCase> {};

TEST_P(CsvCellTest, QuotesAndDefusesFormulas) {
    EXPECT_EQ(stats::csvCell(GetParam().text), GetParam().cell);
}

INSTANTIATE_TEST_SUITE_P(
    Cells, CsvCellTest,
    ::testing::Values(
        CellCase{.name = "Plain", .text = "plain", .cell = "plain"},
        CellCase{.name = "Empty", .text = "", .cell = ""},
        CellCase{.name = "Comma", .text = "a,b", .cell = "\"a,b\""},
        CellCase{.name = "Quotes", .text = "say \"hi\"", .cell = "\"say \"\"hi\"\"\""},
        CellCase{.name = "Newline", .text = "two\nlines", .cell = "\"two\nlines\""},
        CellCase{.name = "CarriageReturn", .text = "cr\r", .cell = "\"cr\r\""},
        CellCase{.name = "Equals", .text = "=1+2", .cell = "'=1+2"},
        CellCase{.name = "Plus", .text = "+1", .cell = "'+1"},
        CellCase{.name = "Minus", .text = "-1", .cell = "'-1"},
        CellCase{.name = "At", .text = "@SUM(A1)", .cell = "'@SUM(A1)"},
        CellCase{.name = "Tab", .text = "\tx", .cell = "'\tx"},
        CellCase{.name = "LeadingCarriageReturn", .text = "\rx", .cell = "\"'\rx\""},
        CellCase{.name = "FormulaWithQuotes",
                 .text = "=HYPERLINK(\"x\",\"y\")",
                 .cell = "\"'=HYPERLINK(\"\"x\"\",\"\"y\"\")\""},
        CellCase{.name = "SemicolonEquals", .text = ";=1+2", .cell = ";'=1+2"},
        CellCase{.name = "CommaEquals", .text = ",=1+2", .cell = "\",'=1+2\""},
        CellCase{.name = "SemicolonAt", .text = ";@SUM(A1)", .cell = ";'@SUM(A1)"},
        CellCase{.name = "CommaMinus", .text = ",-1", .cell = "\",'-1\""},
        CellCase{.name = "SemicolonPlusInside", .text = "x;+1", .cell = "x;'+1"},
        CellCase{.name = "EqualsAfterTwoSeparators", .text = ";;=1", .cell = ";;'=1"},
        CellCase{.name = "FormulaThenSeparatorFormula", .text = "=1;=2", .cell = "'=1;'=2"},
        CellCase{.name = "SeparatorAtTheEnd", .text = "a;", .cell = "a;"},
        CellCase{.name = "SemicolonText", .text = ";a=b", .cell = ";a=b"},
        CellCase{.name = "CommaText", .text = ",a", .cell = "\",a\""},
        CellCase{.name = "SemicolonSpaceEquals", .text = "; =1", .cell = "; =1"},
        CellCase{.name = "EqualsInside", .text = "a=b", .cell = "a=b"},
        CellCase{.name = "LeadingApostrophe", .text = "'quoted", .cell = "'quoted"}),
    testing::CaseName());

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
    const char* name;
    std::string query;
    bool ok;
    std::optional<std::string> bundleId = {};
    std::optional<Day> from = {};
    std::optional<Day> to = {};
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
        QueryCase{.name = "Empty", .query = "", .ok = true},
        QueryCase{.name = "BundleId", .query = "bundleId=org.x", .ok = true, .bundleId = "org.x"},
        QueryCase{.name = "PercentAndPlusDecoded",
                  .query = "bundleId=a%20b%2Bc+d%26",
                  .ok = true,
                  .bundleId = "a b+c d&"},
        QueryCase{
            .name = "Utf8BundleId", .query = "bundleId=%C3%A9", .ok = true, .bundleId = "\u00e9"},
        QueryCase{.name = "OneDay",
                  .query = "from=1970-01-02&to=1970-01-02",
                  .ok = true,
                  .from = 1,
                  .to = 1},
        QueryCase{.name = "AnyOrder",
                  .query = "to=1970-01-03&bundleId=x&from=1970-01-01",
                  .ok = true,
                  .bundleId = "x",
                  .from = 0,
                  .to = 2},
        QueryCase{
            .name = "EmptyPairsSkipped", .query = "&&bundleId=x&", .ok = true, .bundleId = "x"},
        QueryCase{.name = "FromAfterTo", .query = "from=1970-01-03&to=1970-01-02", .ok = false},
        QueryCase{.name = "DayNotPadded", .query = "from=1970-1-3", .ok = false},
        QueryCase{.name = "NoSuchDay", .query = "to=2023-02-29", .ok = false},
        QueryCase{.name = "EmptyFrom", .query = "from=", .ok = false},
        QueryCase{.name = "EmptyBundleId", .query = "bundleId=", .ok = false},
        QueryCase{.name = "BundleIdTwice", .query = "bundleId=a&bundleId=b", .ok = false},
        QueryCase{.name = "UnknownParameter", .query = "bundle=a", .ok = false},
        QueryCase{.name = "BadPercentEscape", .query = "bundleId=%ZZ", .ok = false},
        QueryCase{.name = "CutPercentEscape", .query = "bundleId=a%2", .ok = false},
        QueryCase{.name = "NotUtf8", .query = "bundleId=%FF", .ok = false}),
    testing::CaseName());

TEST(ExportQueryTest, TakesBundleIdOnly) {
    EXPECT_EQ(std::get<0>(stats::parseExportQuery("bundleId=a%2Cb")),
              std::optional<std::string>("a,b"));
    EXPECT_EQ(std::get<0>(stats::parseExportQuery("")), std::nullopt);
    EXPECT_TRUE(
        std::holds_alternative<stats::QueryError>(stats::parseExportQuery("from=2024-01-01")));
}

struct AuthCase {
    const char* name;
    std::string authorization;
    bool allowed;
};

class AuthTest : public ::testing::TestWithParam<AuthCase> {};

// The token is "s3cret token"; base64 of "user:s3cret token" and variants.
TEST_P(AuthTest, ChecksBearerAndBasic) {
    admin::AdminAuth auth(std::vector<admin::ScopedToken>{{"s3cret token", admin::Scope::admin}});
    http::Request request;
    if (!GetParam().authorization.empty()) {
        request.set(boost::beast::http::field::authorization, GetParam().authorization);
    }
    const auto decision = auth.check(request, boost::asio::ip::make_address("192.0.2.1"));
    EXPECT_EQ(decision.scope.has_value(), GetParam().allowed) << GetParam().authorization;
}

INSTANTIATE_TEST_SUITE_P(
    Headers, AuthTest,
    ::testing::Values(
        AuthCase{.name = "Bearer", .authorization = "Bearer s3cret token", .allowed = true},
        AuthCase{
            .name = "BearerLowerCase", .authorization = "bearer s3cret token", .allowed = true},
        AuthCase{.name = "Basic",
                 .authorization = "Basic dXNlcjpzM2NyZXQgdG9rZW4=",
                 .allowed = true},  // user:s3cret token
        AuthCase{.name = "BasicNoUser",
                 .authorization = "Basic OnMzY3JldCB0b2tlbg==",
                 .allowed = true},  // :s3cret token
        AuthCase{.name = "BasicNoColon",
                 .authorization = "Basic czNjcmV0IHRva2Vu",
                 .allowed = false},  // no colon
        AuthCase{.name = "BasicPaddingMissing",
                 .authorization = "Basic dXNlcjpzM2NyZXQgdG9rZW4",
                 .allowed = false},  // padding missing
        AuthCase{.name = "BasicWrongToken",
                 .authorization = "Basic dXNlcjpzM2NyZXQ=",
                 .allowed = false},  // user:s3cret
        AuthCase{.name = "BearerTokenCut", .authorization = "Bearer s3cret", .allowed = false},
        AuthCase{
            .name = "BearerTokenLonger", .authorization = "Bearer s3cret tokenx", .allowed = false},
        AuthCase{
            .name = "BearerTokenCase", .authorization = "Bearer S3cret token", .allowed = false},
        AuthCase{.name = "NoScheme", .authorization = "s3cret token", .allowed = false},
        AuthCase{.name = "UnknownScheme", .authorization = "Token s3cret token", .allowed = false},
        AuthCase{.name = "NoHeader", .authorization = "", .allowed = false}),
    testing::CaseName());

TEST(AuthTest, NoTokenLetsEveryoneIn) {
    admin::AdminAuth auth(std::nullopt);
    EXPECT_EQ(auth.check(http::Request{}, boost::asio::ip::make_address("192.0.2.1")).scope,
              admin::Scope::admin);
}

struct TokenFileCase {
    const char* name;
    std::string content;
    // Each token and whether it is "read"; nothing: the file is refused.
    std::optional<std::vector<std::pair<std::string, bool>>> tokens;
};

class TokenFileTest : public ::testing::TestWithParam<TokenFileCase> {};

TEST_P(TokenFileTest, OneTokenALineWithItsScope) {
    const testing::TempDir dir;
    const std::string path = dir.path() + "/token";
    FILE* file = std::fopen(path.c_str(), "wb");
    ASSERT_NE(file, nullptr);
    std::fwrite(GetParam().content.data(), 1, GetParam().content.size(), file);
    std::fclose(file);
    if (GetParam().tokens) {
        std::vector<std::pair<std::string, bool>> read;
        for (const auto& token : admin::readTokenFile(path)) {
            read.emplace_back(token.token, token.scope == admin::Scope::read);
        }
        EXPECT_EQ(read, *GetParam().tokens);
    } else {
        EXPECT_THROW(admin::readTokenFile(path), std::runtime_error);
    }
}

using Tokens = std::vector<std::pair<std::string, bool>>;

INSTANTIATE_TEST_SUITE_P(
    Files, TokenFileTest,
    ::testing::Values(
        // The files of one token that worked before scopes keep their meaning.
        TokenFileCase{.name = "Line", .content = "abc\n", .tokens = Tokens{{"abc", false}}},
        TokenFileCase{.name = "NoNewline", .content = "abc", .tokens = Tokens{{"abc", false}}},
        TokenFileCase{.name = "TrailingSpaceDropped",
                      .content = "abc \t\r\n",
                      .tokens = Tokens{{"abc", false}}},
        TokenFileCase{
            .name = "LeadingSpaceKept", .content = " lead", .tokens = Tokens{{" lead", false}}},
        TokenFileCase{.name = "SpaceInsideKept",
                      .content = "s3cret token\n",
                      .tokens = Tokens{{"s3cret token", false}}},
        TokenFileCase{
            .name = "Scopes",
            .content = "read r1\nadmin a1\n\n  \r\nplain\nread two words\n",
            .tokens = Tokens{{"r1", true}, {"a1", false}, {"plain", false}, {"two words", true}}},
        // The word alone is a token, not an empty token with a scope.
        TokenFileCase{.name = "ScopeWordAlone",
                      .content = "read\nadmin \n",
                      .tokens = Tokens{{"read", false}, {"admin", false}}},
        TokenFileCase{.name = "Empty", .content = "", .tokens = std::nullopt},
        TokenFileCase{.name = "BlankLinesOnly", .content = "  \r\n\n", .tokens = std::nullopt}),
    testing::CaseName());

struct ScopeCase {
    const char* name;
    boost::beast::http::verb method;
    std::string path;
    bool readMay;
};

class ScopeTest : public ::testing::TestWithParam<ScopeCase> {};

// A read token may look at everything; erasure needs an admin token.
TEST_P(ScopeTest, ReadTokensCannotErase) {
    const auto& c = GetParam();
    const auto needed = admin::requiredScope(c.method, c.path);
    EXPECT_EQ(admin::permits(admin::Scope::read, needed), c.readMay);
    EXPECT_TRUE(admin::permits(admin::Scope::admin, needed));
}

INSTANTIATE_TEST_SUITE_P(Routes, ScopeTest,
                         ::testing::Values(ScopeCase{.name = "Stats",
                                                     .method = boost::beast::http::verb::get,
                                                     .path = "/api/stats",
                                                     .readMay = true},
                                           ScopeCase{.name = "Metrics",
                                                     .method = boost::beast::http::verb::get,
                                                     .path = "/metrics",
                                                     .readMay = true},
                                           ScopeCase{.name = "Erasure",
                                                     .method = boost::beast::http::verb::delete_,
                                                     .path = "/api/devices/ABC",
                                                     .readMay = false}),
                         testing::CaseName());

// Wrong tokens from one address make it wait, doubling; another address and
// a request without credentials are not slowed; a right token clears it.
TEST(AuthThrottleTest, WrongTokensSlowTheirAddress) {
    using Clock = admin::AuthThrottle::Clock;
    admin::AuthThrottle throttle;
    const auto attacker = boost::asio::ip::make_address("192.0.2.7");
    const auto sameNetwork = boost::asio::ip::make_address("2001:db8::1");
    const auto sameNetworkOther = boost::asio::ip::make_address("2001:db8::ffff");
    const auto other = boost::asio::ip::make_address("192.0.2.8");
    const Clock::time_point t0 = Clock::now();
    EXPECT_EQ(throttle.wait(attacker, t0), Clock::duration::zero());
    throttle.failed(attacker, t0);
    EXPECT_EQ(throttle.wait(attacker, t0), std::chrono::milliseconds(250));
    EXPECT_EQ(throttle.wait(other, t0), Clock::duration::zero());
    throttle.failed(attacker, t0 + std::chrono::milliseconds(250));
    EXPECT_EQ(throttle.wait(attacker, t0 + std::chrono::milliseconds(250)),
              std::chrono::milliseconds(500));
    // At most 30 s, however many.
    for (int i = 0; i < 20; ++i) {
        throttle.failed(attacker, t0 + std::chrono::seconds(1));
    }
    EXPECT_EQ(throttle.wait(attacker, t0 + std::chrono::seconds(1)), std::chrono::seconds(30));
    throttle.succeeded(attacker);
    EXPECT_EQ(throttle.wait(attacker, t0 + std::chrono::seconds(1)), Clock::duration::zero());
    // An IPv6 host counts by its /64.
    throttle.failed(sameNetwork, t0);
    EXPECT_GT(throttle.wait(sameNetworkOther, t0), Clock::duration::zero());
}

TEST(AuthThrottleTest, CheckRefusesAWaitingAddressWithoutLookingAtTheToken) {
    admin::AdminAuth auth(std::vector<admin::ScopedToken>{{"right", admin::Scope::read}});
    const auto peer = boost::asio::ip::make_address("192.0.2.9");
    http::Request wrong;
    wrong.set(boost::beast::http::field::authorization, "Bearer wrong");
    http::Request right;
    right.set(boost::beast::http::field::authorization, "Bearer right");
    http::Request none;
    EXPECT_FALSE(auth.check(none, peer).scope);
    EXPECT_EQ(auth.check(right, peer).scope, admin::Scope::read);  // no credentials: no delay
    EXPECT_FALSE(auth.check(wrong, peer).scope);
    const auto waiting = auth.check(right, peer);
    EXPECT_FALSE(waiting.scope);
    EXPECT_GT(waiting.wait, admin::AuthThrottle::Clock::duration::zero());
    EXPECT_EQ(auth.check(right, boost::asio::ip::make_address("192.0.2.10")).scope,
              admin::Scope::read);
}

}  // namespace
}  // namespace quillfern::service
