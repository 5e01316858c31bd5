// Request framing on the wire: requests whose length cannot be told safely
// get a 400 and the end of their connection (whatever follows them is never
// read as a request), also when their lines end in a bare LF. Raw bytes over
// real TLS on loopback, to a service on a real SQLite file.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>

#include "service/service_harness.h"
#include "service/tls_client.h"
#include "support/cases.h"

namespace quillfern::testing {
namespace {

using quillfern::testing::PrintTo;
using std::chrono::seconds;

constexpr seconds kAnswerLimit{15};
constexpr const char* kReportPath = "/api/api/download-check";

std::string postHead(const std::string& fields) {
    return std::string("POST ") + kReportPath +
           " HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/x-www-form-urlencoded\r\n" +
           fields + "\r\n";
}

std::string withLength(const std::string& body) {
    return "Content-Length: " + std::to_string(body.size()) + "\r\n";
}

// A whole report request for `device`, sent after the case's request: were
// it read as a request of its own, the device would be stored.
std::string smuggledReport(const std::string& device) {
    const std::string body = reportJson({.deviceId = deviceIdOf(device)});
    return postHead(withLength(body)) + body;
}

std::string chunked(const std::string& body) {
    char size[16];
    std::snprintf(size, sizeof size, "%zx", body.size());
    return std::string(size) + "\r\n" + body + "\r\n0\r\n\r\n";
}

struct FramingCase {
    const char* name;
    // The request; the smuggled report follows it on the same connection.
    std::string request;
    int status = 400;
};

const std::string kReport = reportJson({.deviceId = deviceIdOf("framed")});

const auto kCases = ::testing::Values(
    FramingCase{.name = "UnknownTransferEncoding",
                .request = postHead("Transfer-Encoding: gzip\r\n")},
    FramingCase{.name = "UnknownCodingBeforeChunked",
                .request = postHead("Transfer-Encoding: gzip, chunked\r\n") + chunked(kReport)},
    FramingCase{.name = "ChunkedBeforeAnotherCoding",
                .request = postHead("Transfer-Encoding: chunked, gzip\r\n")},
    FramingCase{
        .name = "TransferEncodingTwice",
        .request = postHead("Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n") +
                   chunked(kReport)},
    FramingCase{.name = "UnknownThenChunkedField",
                .request = postHead("Transfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n") +
                           chunked(kReport)},
    FramingCase{
        .name = "ContentLengthAndChunked",
        .request = postHead(withLength(chunked(kReport)) + "Transfer-Encoding: chunked\r\n") +
                   chunked(kReport)},
    FramingCase{.name = "UnknownCodingAndContentLength",
                .request = postHead("Transfer-Encoding: gzip\r\n" + withLength(kReport)) + kReport},
    FramingCase{.name = "ConflictingContentLengths",
                .request = postHead(withLength(kReport) + "Content-Length: 3\r\n") + kReport},
    FramingCase{.name = "BadChunkSize",
                .request = postHead("Transfer-Encoding: chunked\r\n") + "zz\r\n" + kReport},
    FramingCase{.name = "ChunkedInHttp10",
                .request = std::string("POST ") + kReportPath +
                           " HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n" + chunked(kReport)},
    FramingCase{.name = "NoHost", .request = "GET /healthz HTTP/1.1\r\n\r\n"},
    FramingCase{.name = "TwoHosts",
                .request = "GET /healthz HTTP/1.1\r\nHost: localhost\r\nHost: other\r\n\r\n"},
    FramingCase{.name = "BareLineFeedsInChunks",
                .request = postHead("Transfer-Encoding: chunked\r\n") + "5\n{\"a\":\n0\n\n"},
    FramingCase{.name = "BareLineFeedsInHeader",
                .request = "GET /healthz HTTP/1.1\nHost: localhost\n\n"});

class FramingTest : public ::testing::TestWithParam<FramingCase> {
  protected:
    static void SetUpTestSuite() {
        files_ = std::make_unique<ServiceFiles>();
        service_ = std::make_unique<ServiceProcess>(
            *files_, ServiceLaunch{.database = files_->databaseUrl()});
    }
    static void TearDownTestSuite() {
        service_.reset();
        files_.reset();
    }
    static inline std::unique_ptr<ServiceFiles> files_;
    static inline std::unique_ptr<ServiceProcess> service_;
};

// The answer is a 400, then the connection ends with close_notify: nothing
// after the request is answered or stored.
TEST_P(FramingTest, RefusedAndClosed) {
    const std::string device = std::string("SMUGGLED-") + GetParam().name;
    {
        TlsClient client(service_->publicPort(), files_->caFile());
        ASSERT_TRUE(client.handshake(kAnswerLimit));
        ASSERT_TRUE(client.send(GetParam().request + smuggledReport(device)));
        std::string answer;
        EXPECT_EQ(client.readAnswer(kAnswerLimit, &answer), GetParam().status) << answer;
        if (answer.starts_with("HTTP/1.1")) {
            EXPECT_NE(answer.find("Connection: close"), std::string::npos) << answer;
        }
        std::string rest;
        EXPECT_EQ(client.readToEnd(kAnswerLimit, rest), TlsClient::End::CloseNotify);
        EXPECT_EQ(rest, "");
    }
    // A later request on a new connection is committed before its answer:
    // had the smuggled report been taken, it would be stored by then.
    HttpsClient https(files_->caFile());
    ASSERT_EQ(https
                  .post(service_->publicUrl(kReportPath),
                        reportJson({.deviceId = deviceIdOf(device + "-after")}))
                  .status,
              200);
    const auto rows = readRows(files_->database());
    EXPECT_TRUE(std::none_of(rows.begin(), rows.end(), [&device](const StoredRow& row) {
        return row.deviceId == deviceIdOf(device);
    }));
}

INSTANTIATE_TEST_SUITE_P(Requests, FramingTest, kCases, CaseName());

// Well-framed requests on one connection, each answered, the connection kept:
// a chunked report, a report with a Content-Length, an HTTP/1.0 request
// without Host.
TEST(FramingTest, WellFramedRequestsAreServed) {
    ServiceFiles files;
    ServiceProcess service(files, {.database = files.databaseUrl()});
    TlsClient client(service.publicPort(), files.caFile());
    ASSERT_TRUE(client.handshake(kAnswerLimit));
    const std::string first = reportJson({.deviceId = deviceIdOf("chunked")});
    ASSERT_TRUE(client.send(postHead("Transfer-Encoding: chunked\r\n") + chunked(first)));
    EXPECT_EQ(client.readAnswer(kAnswerLimit), 200);
    const std::string second = reportJson({.deviceId = deviceIdOf("length")});
    ASSERT_TRUE(client.send(postHead(withLength(second)) + second));
    EXPECT_EQ(client.readAnswer(kAnswerLimit), 200);
    ASSERT_TRUE(client.send("GET /healthz HTTP/1.0\r\n\r\n"));
    EXPECT_EQ(client.readAnswer(kAnswerLimit), 200);
    const auto rows = readRows(files.database());
    EXPECT_EQ(rows.size(), 2U);
}

}  // namespace
}  // namespace quillfern::testing
