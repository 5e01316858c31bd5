// A 1.0.x database whose DeviceIds came before the service checked them:
// one hexadecimal id in two cases, one in lower case alone, an id of
// another form and "Default Device ID" rows. The store upgrades it on
// opening; what it must then hold, for SQLite and PostgreSQL alike.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "store/store.h"

namespace quillfern::testing::device_id_migration {

struct SeedRow {
    const char* bundleId;
    const char* deviceId;
    int firstDay, lastDay;  // days after 2024-01-01
    std::int64_t reports;
    const char* buildVersion;
    const char* osVersion;
};

inline constexpr std::int64_t kDay = 86'400'000'000;
inline constexpr std::int64_t k20240101 = 1'704'067'200'000'000;  // microseconds since 1970

inline const std::vector<SeedRow> kSeed = {
    {"a", "9f1c2d3e-4a5b-4c6d-8e7f-0a1b2c3d4e5f", 0, 2, 2, "1.0", "14"},
    {"a", "9F1C2D3E-4A5B-4C6D-8E7F-0A1B2C3D4E5F", 1, 4, 3, "1.1", "15"},
    {"a", "aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee", 1, 1, 1, "1.0", "14"},
    {"a", "device-1", 0, 0, 1, "0.9", "13"},
    {"a", "Default Device ID", 0, 3, 4, "1.0", "14"},
    {"b", "Default Device ID", 2, 2, 2, "2.0", "15"},
};

inline std::string ids(service::Store& store) {
    std::string out;
    store.forEachInstall(std::nullopt, [&out](const service::InstallRow& row) {
        out += row.bundleId + " " + row.deviceId + " " + std::to_string(row.reports) + " " +
               row.buildVersion + ";";
        return true;
    });
    return out;
}

inline void expectUpgraded(service::Store& store) {
    // The two cases are one device, first seen on day 0 with the latest
    // members (day 4); the lone lower-case id is upper case; "device-1"
    // stays; no "Default Device ID" row is left.
    EXPECT_EQ(ids(store),
              "a 9F1C2D3E-4A5B-4C6D-8E7F-0A1B2C3D4E5F 5 1.1;"
              "a AAAAAAAA-BBBB-4CCC-8DDD-EEEEEEEEEEEE 1 1.0;"
              "a device-1 1 0.9;");
    const service::Stats stats = store.stats({});
    ASSERT_EQ(stats.apps.size(), 2U);
    // Reports stay; the second case's first report is a repeat; the
    // unidentified reports are neither installs nor repeats.
    EXPECT_EQ(stats.apps[0].bundleId, "a");
    EXPECT_EQ(stats.apps[0].installs, 3);
    EXPECT_EQ(stats.apps[0].reports, 11);
    EXPECT_EQ(stats.apps[0].repeatReports, 4);
    EXPECT_EQ(stats.apps[0].unidentified, 4);
    EXPECT_EQ(stats.apps[1].bundleId, "b");
    EXPECT_EQ(stats.apps[1].installs, 0);
    EXPECT_EQ(stats.apps[1].reports, 2);
    EXPECT_EQ(stats.apps[1].repeatReports, 0);
    EXPECT_EQ(stats.apps[1].unidentified, 2);
    std::string days;
    for (const auto& day : stats.days) {
        days += day.bundleId + " " + std::to_string(day.day - k20240101 / kDay) + " " +
                std::to_string(day.installs) + ";";
    }
    EXPECT_EQ(days, "a 0 2;a 1 1;");
    std::string versions;
    for (const auto& value : stats.versions) {
        versions += value.bundleId + " " + value.value + " " + std::to_string(value.installs) + ";";
    }
    EXPECT_EQ(versions, "a 0.9 1;a 1.0 1;a 1.1 1;");
    EXPECT_TRUE(store.checkSummaries().empty());
}

}  // namespace quillfern::testing::device_id_migration
