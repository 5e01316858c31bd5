// The public listener's answers, through real HTTPS to a started service on
// a real SQLite file: one table of requests and the answer each must get.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "service/protocol_cases.h"
#include "service/service_harness.h"

namespace quillfern::testing {
namespace {

class ProtocolTest : public ::testing::TestWithParam<ProtocolCase> {
  protected:
    static void SetUpTestSuite() {
        files_ = new ServiceFiles();
        service_ = new ServiceProcess(*files_, {.database = files_->databaseUrl()});
    }
    static void TearDownTestSuite() {
        delete service_;
        delete files_;
    }
    static ServiceFiles* files_;
    static ServiceProcess* service_;
};

ServiceFiles* ProtocolTest::files_ = nullptr;
ServiceProcess* ProtocolTest::service_ = nullptr;

TEST_P(ProtocolTest, Answers) {
    expectProtocolAnswer(GetParam(), *service_, files_->caFile());
}

INSTANTIATE_TEST_SUITE_P(Table, ProtocolTest, ::testing::ValuesIn(protocolCases()),
                         [](const auto& info) { return info.param.name; });

// Quotes, SQL and CSV metacharacters, control characters and non-ASCII
// text in every member are stored and read back as sent; a repeat is
// "first":false and counted.
class StoredLiterallyTest : public ::testing::TestWithParam<bool> {};

TEST_P(StoredLiterallyTest, EveryMemberReadsBackAsSent) {
    const bool keepNames = GetParam();
    ServiceFiles files;
    std::vector<std::string> extra;
    if (keepNames) {
        extra.push_back("--keep-device-names");
    }
    ServiceProcess service(files, {.database = files.databaseUrl(), .extraArgs = extra});
    const ReportFields fields = trickyFields();
    HttpsClient client(files.caFile());
    const HttpAnswer first =
        client.post(service.publicUrl("/api/api/download-check"), reportJson(fields));
    EXPECT_EQ(first.status, 200) << first.body;
    EXPECT_EQ(first.body, R"({"status":"tracked","first":true})");
    const HttpAnswer again =
        client.post(service.publicUrl("/api/api/download-check"), reportJson(fields));
    EXPECT_EQ(again.body, R"({"status":"tracked","first":false})");
    ASSERT_EQ(service.stop(), 0) << service.err();

    const auto rows = readRows(files.database());
    ASSERT_EQ(rows.size(), 1U);
    EXPECT_EQ(rows[0].bundleId, fields.bundleId);
    EXPECT_EQ(rows[0].deviceId, fields.deviceId);
    EXPECT_EQ(rows[0].appName, fields.appName);
    EXPECT_EQ(rows[0].buildVersion, fields.buildVersion);
    EXPECT_EQ(rows[0].osVersion, fields.osVersion);
    EXPECT_EQ(rows[0].modelNumber, keepNames ? fields.modelNumber : "");
    EXPECT_EQ(rows[0].reports, 2);
    EXPECT_LE(rows[0].firstSeen, rows[0].lastSeen);
}

INSTANTIATE_TEST_SUITE_P(DeviceNames, StoredLiterallyTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "kept" : "dropped"; });

}  // namespace
}  // namespace quillfern::testing
