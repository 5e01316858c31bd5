// The header fields of an answer as the session hands them to the host:
// repeated fields combined, folded lines joined to their field, interim
// responses dropped; in linear time however many fields come.
#include <gtest/gtest.h>

#include <map>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "platform/curl/header_fields.h"
#include "platform/curl/session_fetch.h"
#include "support/cases.h"

namespace quillfern::session_tests {
namespace {

using testing::PrintTo;

using platform::HeaderFields;
using platform::curl_impl::ResponseFieldCollector;
using testing::RecordedRequest;
using testing::ScriptedAnswer;

struct FieldsCase {
    const char* name;
    // Lines as libcurl hands them over, without their CRLF.
    std::vector<std::string> lines;
    HeaderFields expected;
};

class ResponseFieldsTest : public ::testing::TestWithParam<FieldsCase> {};

TEST_P(ResponseFieldsTest, CollectsTheLastResponsesFields) {
    const FieldsCase& c = GetParam();
    ResponseFieldCollector collector;
    for (const auto& line : c.lines) {
        collector.addLine(line + "\r\n");
    }
    EXPECT_EQ(collector.take(), c.expected);
    EXPECT_TRUE(collector.fields().empty()) << "take() leaves the collector empty";
    // A collector that was taken from starts a fresh set of names.
    collector.addLine("x-after: 1\r\n");
    EXPECT_EQ(collector.take(), (HeaderFields{{"x-after", "1"}}));
}

INSTANTIATE_TEST_SUITE_P(
    Lines, ResponseFieldsTest,
    ::testing::Values(
        FieldsCase{.name = "OneField",
                   .lines = {"HTTP/1.1 200 OK", "Content-Type: application/json", ""},
                   .expected = {{"Content-Type", "application/json"}}},
        FieldsCase{.name = "RepeatsCombineInOrderUnderTheFirstSpelling",
                   .lines = {"HTTP/1.1 200 OK", "Set-Cookie: a=1", "X-Other: o", "set-cookie: b=2",
                             "SET-COOKIE: c=3", ""},
                   .expected = {{"Set-Cookie", "a=1, b=2, c=3"}, {"X-Other", "o"}}},
        FieldsCase{.name = "BlanksAroundNameAndValueTrimmed",
                   .lines = {"X-Padded :  \t value \t", "x-padded:second"},
                   .expected = {{"X-Padded", "value, second"}}},
        FieldsCase{.name = "EmptyValuesKept",
                   .lines = {"X-Empty:", "X-Empty: b"},
                   .expected = {{"X-Empty", ", b"}}},
        // The folded line belongs to the field of the line before it, even
        // when that line was combined into an earlier field.
        FieldsCase{.name = "FoldedLineContinuesTheFieldOfTheLineBefore",
                   .lines = {"A: 1", "B: 2", "a: 3", "  more", "\tand more"},
                   .expected = {{"A", "1, 3 more and more"}, {"B", "2"}}},
        FieldsCase{.name = "FoldedLineWithoutAFieldIgnored",
                   .lines = {"HTTP/1.1 200 OK", " stray", "not a field", " stray too", "X: 1"},
                   .expected = {{"X", "1"}}},
        FieldsCase{.name = "InterimResponseDropped",
                   .lines = {"HTTP/1.1 100 Continue", "X-Interim: 1", "", "HTTP/1.1 200 OK",
                             "x-interim: 2", ""},
                   .expected = {{"x-interim", "2"}}},
        FieldsCase{.name = "RedirectHopDropped",
                   .lines = {"HTTP/1.1 302 Found", "Location: /next", "Set-Cookie: hop", "",
                             "HTTP/2 200", "Content-Length: 2", ""},
                   .expected = {{"Content-Length", "2"}}},
        // Case folding is ASCII only: other bytes are never taken as letters.
        FieldsCase{.name = "NamesDifferingOutsideAsciiStayApart",
                   .lines = {"X-\xc4: upper", "X-\xe4: lower"},
                   .expected = {{"X-\xc4", "upper"}, {"X-\xe4", "lower"}}}),
    testing::CaseName());

// Each line costs about one comparison of names, however many fields came
// before it (a search through the fields so far would cost one per field).
TEST(ResponseFieldsCost, ComparisonsGrowLinearlyWithTheFields) {
    constexpr std::size_t kFields = 20'000;
    ResponseFieldCollector collector;
    collector.addLine("HTTP/1.1 200 OK\r\n");
    for (std::size_t i = 0; i < kFields; ++i) {
        collector.addLine("X-Field-" + std::to_string(i) + ": a\r\n");
    }
    for (std::size_t i = 0; i < kFields; ++i) {
        collector.addLine("x-field-" + std::to_string(i) + ": b\r\n");
    }
    EXPECT_LE(collector.nameComparisons(), 2 * 2 * kFields);
    HeaderFields fields = collector.take();
    ASSERT_EQ(fields.size(), kFields);
    for (std::size_t i = 0; i < kFields; ++i) {
        ASSERT_EQ(fields[i],
                  (std::pair<std::string, std::string>("X-Field-" + std::to_string(i), "a, b")));
    }
}

// The same through libcurl: an answer with thousands of fields reaches the
// host whole.
TEST(ResponseFieldsSession, ThousandsOfFieldsReachTheHost) {
    clearProxyVariables();
    constexpr int kFields = 5'000;
    testing::TrackingService service;
    service.setHandler([](const RecordedRequest&) {
        ScriptedAnswer answer = ScriptedAnswer::text(200, "{}");
        for (int i = 0; i < kFields; ++i) {
            answer.headerFields.emplace_back("X-F" + std::to_string(i), std::to_string(i));
        }
        answer.headerFields.emplace_back("x-f7", "again");
        answer.headerFields.emplace_back("X-Folded", "start\r\n  continued");
        return answer;
    });
    auto session = mappedSession(service);
    Outcome outcome = fetch(*session, getRequest(service.baseURL() + "/fields"));
    ASSERT_EQ(outcome.error, nullptr) << outcome.error->localizedDescription();
    std::map<std::string, std::string> fields(outcome.response->allHeaderFields.begin(),
                                              outcome.response->allHeaderFields.end());
    EXPECT_EQ(fields.size(), outcome.response->allHeaderFields.size()) << "a name came twice";
    for (int i = 0; i < kFields; ++i) {
        const std::string name = "X-F" + std::to_string(i);
        ASSERT_EQ(fields.count(name), 1u) << name;
        ASSERT_EQ(fields[name], i == 7 ? "7, again" : std::to_string(i));
    }
    EXPECT_EQ(fields["X-Folded"], "start continued");
}

}  // namespace
}  // namespace quillfern::session_tests
