// The URL session on libcurl against the local HTTPS tracking service: what
// the service answers reaches the completion, and the request reaches the
// service as it was made.
#include <gtest/gtest.h>

#include "platform/curl/url_session_fixture.h"
#include "support/cases.h"

namespace quillfern::url_session_tests {
namespace {

using testing::PrintTo;

// ---- Answers of the service ----

struct AnswerCase {
    // One row of the answer table: what the service is told to send, and what the completion must
    // receive for it.
    const char* name;
    ScriptedAnswer answer;
    // In seconds, and an idle limit: it bounds the time without progress, not the length of the
    // whole exchange.
    double timeout;
    // Expected: an HTTP answer with this status and body, or an error code.
    std::optional<long> status;
    // Compared only when errorCode is empty. Rows that expect an error leave it "" and give no
    // status.
    std::string body;
    // When set, it decides the branch of the test: only the error is checked then, and
    // expectURLError demands a null body and response.
    std::optional<std::int64_t> errorCode;
};

class AnswerTest : public URLSessionTest, public ::testing::WithParamInterface<AnswerCase> {};

TEST_P(AnswerTest, DeliversWhatTheServiceSent) {
    const AnswerCase& c = GetParam();
    // The handler ignores the request and gives the same answer to each one. It must be installed
    // before the fetch, or the service would answer with its default.
    service_.setHandler([&](const RecordedRequest&) { return c.answer; });
    auto session = mappedSession();
    const std::string url = serviceURL("/api/api/download-check");

    // A steady clock, so that a change of the system time during the test cannot falsify the lower
    // bound below.
    const auto started = std::chrono::steady_clock::now();
    Outcome outcome = fetch(*session, makeRequest(url, "POST", "{}", c.timeout));
    const auto elapsed = std::chrono::steady_clock::now() - started;

    if (c.errorCode) {
        expectURLError(outcome, *c.errorCode, url);
    } else {
        // The streamed text is evaluated only when the assertion fails, so the null error of a
        // successful exchange is not dereferenced.
        ASSERT_EQ(outcome.error, nullptr) << outcome.error->localizedDescription();
        // textOf turns null into "", so without this check the NoContent and EmptyOk rows would
        // also pass with a missing body.
        ASSERT_NE(outcome.body, nullptr) << "an HTTP answer always has a body";
        EXPECT_EQ(textOf(outcome.body), c.body);
        ASSERT_NE(outcome.response, nullptr);
        // Rows without an error code must set status, as it is dereferenced here unchecked.
        EXPECT_EQ(outcome.response->statusCode, *c.status);
        EXPECT_EQ(outcome.response->url, url);
        // Only the scripted fields are compared, so the service may add others of its own.
        for (const auto& [name, value] : c.answer.headerFields) {
            EXPECT_EQ(responseField(outcome.response, name), value) << name;
        }
    }
    // The idle timeout never fires early, and a slow but steady answer lives
    // beyond it (a lower bound only: slow machines cannot break it).
    if (c.errorCode == platform::NSURLErrorTimedOut || c.answer.trickleInterval.count() > 0) {
        // For StallTimesOut this means at least 0.5 seconds. For TrickleOutlivesTimeout, ten bytes
        // at intervals of 150 ms take well over one second, so passing the 1.0 second limit proves
        // that each arriving byte restarts the idle time.
        EXPECT_GE(elapsed, std::chrono::duration<double>(c.timeout));
    }
}

// Much longer than the 100 bytes after which CloseMidBody has the connection cut, so the body is
// clearly incomplete at that point.
const std::string kLongBody(1000, 'x');

// Statuses 404 and 500 are answers, not errors: they arrive with their bodies and a null error. A
// connection lost partway through the body discards the bytes already received and gives
// NetworkConnectionLost, while one closed before any answer gives BadServerResponse. The two
// timeout rows differ in that one answer stalls and the other would come after 3 seconds, far
// beyond the limit of 0.5.
INSTANTIATE_TEST_SUITE_P(
    Answers, AnswerTest,
    ::testing::Values(AnswerCase{.name = "Ok",
                                 .answer = withField(ScriptedAnswer::text(200, R"({"ok":true})"),
                                                     "X-Answer", "yes"),
                                 .timeout = 20,
                                 .status = 200,
                                 .body = R"({"ok":true})",
                                 .errorCode = {}},
                      AnswerCase{.name = "NoContent",
                                 .answer = ScriptedAnswer::text(204, "", ""),
                                 .timeout = 20,
                                 .status = 204,
                                 .body = "",
                                 .errorCode = {}},
                      AnswerCase{.name = "EmptyOk",
                                 .answer = ScriptedAnswer::text(200, ""),
                                 .timeout = 20,
                                 .status = 200,
                                 .body = "",
                                 .errorCode = {}},
                      AnswerCase{.name = "ServerErrorKeepsBody",
                                 .answer = ScriptedAnswer::text(500, R"({"error":"down"})"),
                                 .timeout = 20,
                                 .status = 500,
                                 .body = R"({"error":"down"})",
                                 .errorCode = {}},
                      AnswerCase{
                          .name = "NotFoundPage",
                          .answer = ScriptedAnswer::text(404, "<html>no</html>", "text/html"),
                          .timeout = 20,
                          .status = 404,
                          .body = "<html>no</html>",
                          .errorCode = {}},
                      AnswerCase{.name = "DelayWithinTimeout",
                                 .answer = delayed(ScriptedAnswer::text(200, "{}"), 300ms),
                                 .timeout = 20,
                                 .status = 200,
                                 .body = "{}",
                                 .errorCode = {}},
                      AnswerCase{.name = "TrickleOutlivesTimeout",
                                 .answer = trickled(ScriptedAnswer::text(200, "0123456789"), 150ms),
                                 .timeout = 1.0,
                                 .status = 200,
                                 .body = "0123456789",
                                 .errorCode = {}},
                      AnswerCase{.name = "StallTimesOut",
                                 .answer = ScriptedAnswer::stalled(),
                                 .timeout = 0.5,
                                 .status = {},
                                 .body = "",
                                 .errorCode = platform::NSURLErrorTimedOut},
                      AnswerCase{.name = "DelayBeyondTimeout",
                                 .answer = delayed(ScriptedAnswer::text(200, "{}"), 3s),
                                 .timeout = 0.5,
                                 .status = {},
                                 .body = "",
                                 .errorCode = platform::NSURLErrorTimedOut},
                      AnswerCase{.name = "CloseMidBody",
                                 .answer = cutAfter(ScriptedAnswer::text(200, kLongBody), 100),
                                 .timeout = 20,
                                 .status = {},
                                 .body = "",
                                 .errorCode = platform::NSURLErrorNetworkConnectionLost},
                      AnswerCase{.name = "CloseWithoutAnswer",
                                 .answer = closedWithoutAnswer(),
                                 .timeout = 20,
                                 .status = {},
                                 .body = "",
                                 .errorCode = platform::NSURLErrorBadServerResponse}),
    testing::CaseName());

// ---- The request as it reaches the service ----

struct RequestCase {
    // One row of the request table: how the request is built, and how it must look on arrival.
    const char* name;
    std::string method;
    // Without a value the request has no body at all, which for a POST must still arrive as a
    // Content-Length of 0.
    std::optional<std::string> body;
    // Fields set on the request. Some are meant not to arrive as given, so what is expected stands
    // separately in seenFields.
    platform::HeaderFields fields;
    // What the service must see.
    std::string sentBody;
    // Expected values by field name. A nullopt means that the field must not arrive at all; fields
    // not listed here are not checked.
    std::map<std::string, std::optional<std::string>> seenFields;
};

class RequestTest : public URLSessionTest, public ::testing::WithParamInterface<RequestCase> {};

// Sends the request through a mapped session and then compares what the service recorded, part by
// part. The answer matters only in that it must not be an error.
TEST_P(RequestTest, ArrivesAsSent) {
    const RequestCase& c = GetParam();
    auto session = mappedSession();
    // The query is part of the URL so that the path check below also proves it is sent along
    // unchanged.
    URLRequest request = makeRequest(serviceURL("/api/api/download-check?x=1"), c.method, c.body);
    for (const auto& [name, value] : c.fields) {
        // The setter takes the value first and the name second, the reverse of the map's order.
        request.setValueForHTTPHeaderField(value, name);
    }
    Outcome outcome = fetch(*session, std::move(request));
    ASSERT_EQ(outcome.error, nullptr) << outcome.error->localizedDescription();

    auto requests = service_.requests();
    // Exactly one request, so the session neither repeats nor splits it. The assertion is fatal
    // because the lines below index the first entry.
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, c.method);
    EXPECT_EQ(requests[0].path, "/api/api/download-check?x=1");
    EXPECT_EQ(requests[0].body.size(), c.sentBody.size());
    // EXPECT_EQ would print both bodies on a mismatch, which for BigPost means 2 MiB each. The
    // size check above reports a difference in length briefly.
    EXPECT_TRUE(requests[0].body == c.sentBody);
    // The name from the URL without a port, although the connection itself goes to a loopback
    // port.
    EXPECT_EQ(requests[0].header("Host"), kServiceHost);
    // libcurl by itself adds "Expect: 100-continue" to large uploads and then waits for the
    // service's consent, so BigPost is the row that would bring the field back.
    EXPECT_EQ(requests[0].header("Expect"), std::nullopt) << "no 100-continue round trip";
    for (const auto& [name, value] : c.seenFields) {
        // Both sides are optionals, so a nullopt in the table matches only a field that is absent.
        EXPECT_EQ(requests[0].header(name), value) << name;
    }
}

// 2 * 1024 * 1024 is 2097152, the Content-Length the BigPost row expects; change both together.
const std::string kBigBody(2 * 1024 * 1024, 'b');

INSTANTIATE_TEST_SUITE_P(
    Requests, RequestTest,
    ::testing::Values(RequestCase{.name = "JsonPost",
                                  .method = "POST",
                                  .body = R"({"BundleId":"a\"b","AppName":"\u00e9"})",
                                  .fields = {{"Content-Type", "application/x-www-form-urlencoded"}},
                                  .sentBody = R"({"BundleId":"a\"b","AppName":"\u00e9"})",
                                  .seenFields = {{"Content-Type",
                                                  "application/x-www-form-urlencoded"},
                                                 {"Content-Length", "38"}}},
                      RequestCase{.name = "PostWithoutBody",
                                  .method = "POST",
                                  .body = std::nullopt,
                                  .fields = {},
                                  .sentBody = "",
                                  .seenFields = {{"Content-Length", "0"}}},
                      RequestCase{.name = "BigPost",
                                  .method = "POST",
                                  .body = kBigBody,
                                  .fields = {},
                                  .sentBody = kBigBody,
                                  .seenFields = {{"Content-Length", "2097152"}}},
                      RequestCase{.name = "Get",
                                  .method = "GET",
                                  .body = std::nullopt,
                                  .fields = {{"X-Custom", "1"}},
                                  .sentBody = "",
                                  .seenFields = {{"X-Custom", "1"}}},
                      RequestCase{.name = "PutWithBody",
                                  .method = "PUT",
                                  .body = "data",
                                  .fields = {},
                                  .sentBody = "data",
                                  .seenFields = {{"Content-Length", "4"}}},
                      // A value with a line break would add a field of its own; it is left out.
                      RequestCase{.name = "FieldWithLineBreakIsDropped",
                                  .method = "GET",
                                  .body = std::nullopt,
                                  .fields = {{"X-Split", "a\r\nX-Injected: 1"}, {"X-Kept", "k"}},
                                  .sentBody = "",
                                  .seenFields = {{"X-Split", std::nullopt},
                                                 {"X-Injected", std::nullopt},
                                                 {"X-Kept", "k"}}},
                      // The session frames the message itself.
                      RequestCase{.name = "OwnContentLengthIgnored",
                                  .method = "POST",
                                  .body = "12345",
                                  .fields = {{"Content-Length", "99"}},
                                  .sentBody = "12345",
                                  .seenFields = {{"Content-Length", "5"}}}),
    testing::CaseName());

}  // namespace
}  // namespace quillfern::url_session_tests
