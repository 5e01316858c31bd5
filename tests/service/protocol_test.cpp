// The public listener's answers, through real HTTPS to a started service on
// a real SQLite file: one table of requests and the answer each must get.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "service/protocol_cases.h"
#include "service/service_harness.h"

namespace quillfern::testing {
namespace {

// A new SQLite file in the service's folder, read back with SQLite itself.
struct SqliteDatabase {
    static std::string url(const ServiceFiles& files) { return files.databaseUrl(); }
    static std::vector<StoredRow> rows(const ServiceFiles& files, const std::string&) {
        return readRows(files.database());
    }
};

class ProtocolTest : public ProtocolSuite<SqliteDatabase> {};

TEST_P(ProtocolTest, Answers) {
    expectAnswer(GetParam());
}

INSTANTIATE_TEST_SUITE_P(Table, ProtocolTest, ::testing::ValuesIn(protocolCases()),
                         [](const auto& info) { return info.param.name; });

class StoredLiterallyTest : public ::testing::TestWithParam<bool> {};

TEST_P(StoredLiterallyTest, EveryMemberReadsBackAsSent) {
    expectEveryMemberReadsBackAsSent<SqliteDatabase>(GetParam());
}

INSTANTIATE_TEST_SUITE_P(DeviceNames, StoredLiterallyTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "kept" : "dropped"; });

TEST(DeviceIdTest, OnlyTheLibrarysFormsAreTakenAndCaseMakesNoSecondDevice) {
    expectDeviceIdForms<SqliteDatabase>();
}

}  // namespace
}  // namespace quillfern::testing
