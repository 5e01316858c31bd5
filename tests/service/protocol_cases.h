// The public listener's answer table, shared by the test programs that run
// it against a service on SQLite and on PostgreSQL: each request and the
// answer it must get.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "service/service_harness.h"

namespace quillfern::testing {

struct ProtocolCase {
    std::string name;
    std::string method = "POST";
    std::string path = "/api/api/download-check";
    std::optional<std::string> body;
    std::vector<std::string> headers = {"Content-Type: application/x-www-form-urlencoded"};
    long status = 200;
    // The whole answer body; empty: a JSON object with a string "error".
    std::string answer;
    // The Allow header a 405 names.
    std::string allow;
    // Words the "error" must hold, to tell one refusal from another.
    std::string errorHas;
};

// Cases show as their names in test logs.
inline void PrintTo(const ProtocolCase& c, std::ostream* out) {
    *out << c.name;
}

// Every case; each report case has a DeviceId of its own, so that the cases
// run in any order against one service.
std::vector<ProtocolCase> protocolCases();

// Sends the case's request to `service` over a new connection and checks the
// answer (status, JSON content type and body, Allow, Retry-After on 503).
void expectProtocolAnswer(const ProtocolCase& c, const ServiceProcess& service,
                          const std::string& caFile);

// Quotes, SQL and CSV metacharacters, control characters and non-ASCII text
// in every member, each member telling which it is.
ReportFields trickyFields();

// DeviceIds that are neither the 8-4-4-4-12 hexadecimal form nor exactly
// "Default Device ID", each with what is wrong with it.
std::vector<std::pair<std::string, std::string>> badDeviceIds();

// The store a suite's services use: `Database::url(files)` makes a new
// database and gives its --database URL; `Database::rows(files, url)` reads
// its rows back with the store's own means.
//
// The answer table against one service that the whole suite shares.
template <typename Database>
class ProtocolSuite : public ::testing::TestWithParam<ProtocolCase> {
  protected:
    static void SetUpTestSuite() {
        files_ = std::make_unique<ServiceFiles>();
        service_ = std::make_unique<ServiceProcess>(
            *files_, ServiceLaunch{.database = Database::url(*files_)});
    }
    static void TearDownTestSuite() {
        service_.reset();
        files_.reset();
    }
    static void expectAnswer(const ProtocolCase& c) {
        expectProtocolAnswer(c, *service_, files_->caFile());
    }

  private:
    static inline std::unique_ptr<ServiceFiles> files_;
    static inline std::unique_ptr<ServiceProcess> service_;
};

// Quotes, SQL and CSV metacharacters, control characters and non-ASCII text
// in every member are stored and read back as sent, by a service started
// with --keep-device-names or without; a repeat is "first":false and
// counted.
template <typename Database>
void expectEveryMemberReadsBackAsSent(bool keepNames) {
    ServiceFiles files;
    const std::string url = Database::url(files);
    std::vector<std::string> extra;
    if (keepNames) {
        extra.emplace_back("--keep-device-names");
    }
    ServiceProcess service(files, {.database = url, .extraArgs = extra});
    const ReportFields fields = trickyFields();
    HttpsClient client(files.caFile());
    const HttpAnswer first =
        client.post(service.publicUrl("/api/api/download-check"), reportJson(fields));
    EXPECT_EQ(first.status, 200) << first.body;
    EXPECT_EQ(first.body, R"({"status":"tracked","first":true})");
    const HttpAnswer again =
        client.post(service.publicUrl("/api/api/download-check"), reportJson(fields));
    EXPECT_EQ(again.status, 200) << again.body;
    EXPECT_EQ(again.body, R"({"status":"tracked","first":false})");
    ASSERT_EQ(service.stop(), 0) << service.err();

    const auto rows = Database::rows(files, url);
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

// Each bad DeviceId is refused with 400 naming the member and stores
// nothing; the lower- and mixed-case forms of one id are one device, stored
// upper case; "Default Device ID" is taken.
template <typename Database>
void expectDeviceIdForms() {
    ServiceFiles files;
    const std::string url = Database::url(files);
    ServiceProcess service(files, {.database = url});
    HttpsClient client(files.caFile());
    const std::string path = service.publicUrl("/api/api/download-check");
    for (const auto& [why, id] : badDeviceIds()) {
        const HttpAnswer answer = client.post(path, reportJson({.deviceId = id}));
        EXPECT_EQ(answer.status, 400) << why << ": " << answer.body;
        const nlohmann::json body = nlohmann::json::parse(answer.body, nullptr, false);
        EXPECT_NE(body.value("error", "").find("\"DeviceId\""), std::string::npos)
            << why << ": " << answer.body;
    }
    EXPECT_TRUE(Database::rows(files, url).empty());

    const struct {
        std::string id;
        std::string answer;
    } forms[] = {
        {"9f1c2d3e-4a5b-4c6d-8e7f-0a1b2c3d4e5f", R"({"status":"tracked","first":true})"},
        {"9F1C2D3E-4A5B-4C6D-8E7F-0A1B2C3D4E5F", R"({"status":"tracked","first":false})"},
        {"9f1C2d3E-4A5b-4c6D-8E7f-0a1B2c3D4e5F", R"({"status":"tracked","first":false})"},
    };
    for (const auto& form : forms) {
        EXPECT_EQ(client.post(path, reportJson({.deviceId = form.id})).body, form.answer)
            << form.id;
    }
    EXPECT_EQ(client.post(path, reportJson({.deviceId = "Default Device ID"})).status, 200);
    ASSERT_EQ(service.stop(), 0) << service.err();

    std::vector<std::string> stored;
    for (const auto& row : Database::rows(files, url)) {
        if (row.deviceId != "Default Device ID") {
            stored.push_back(row.deviceId);
            EXPECT_EQ(row.reports, 3);
        }
    }
    EXPECT_EQ(stored, std::vector<std::string>{"9F1C2D3E-4A5B-4C6D-8E7F-0A1B2C3D4E5F"});
}

}  // namespace quillfern::testing
