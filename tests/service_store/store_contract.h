// What every store of the tracking service must do, as parameterised suites
// over a store backend, so that each database gives the same answers. A
// database joins with one line in its own test program:
//
//   QUILLFERN_STORE_CONTRACT(Sqlite, sqliteBackend());
//
// StoreContract holds the behaviour; StoreContractLoad the multi-instance
// load, which the sanitizer builds leave out (--gtest_filter=-*Load*).
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "store/store.h"

namespace quillfern::testing {

struct StoreBackend {
    std::string name;
    // A new, empty database, as the URL that `open` takes.
    std::function<std::string()> freshDatabase;
    // A store on that database; called more than once for several instances.
    std::function<std::unique_ptr<service::Store>(const std::string&)> open;
    // A new database of the 1.0.x schema (legacy_schema.h) holding `rows`,
    // written as that release wrote them, as the URL that `open` takes.
    std::function<std::string(const std::vector<service::InstallRow>&)> legacyDatabase;
    // Runs SQL on a database, without a store: the rows of its last
    // statement, columns joined by '|', each row ended by a newline.
    std::function<std::string(const std::string& url, const std::string& sql)> sql;
    // A query of `sql` that lists the database's tables and indexes.
    std::string catalog;
    // Holds what an instance holds while it migrates the database (SQLite:
    // the write lock; PostgreSQL: the migration's advisory lock) until the
    // handle goes.
    std::function<std::shared_ptr<void>(const std::string& url)> holdMigrationLock;
};

inline std::ostream& operator<<(std::ostream& out, const StoreBackend& backend) {
    return out << backend.name;
}

class StoreContract : public ::testing::TestWithParam<StoreBackend> {};
class StoreContractLoad : public ::testing::TestWithParam<StoreBackend> {};

#define QUILLFERN_STORE_CONTRACT(prefix, backend)                                   \
    INSTANTIATE_TEST_SUITE_P(prefix, StoreContract, ::testing::Values(backend),     \
                             [](const auto& info) { return info.param.name; });     \
    INSTANTIATE_TEST_SUITE_P(prefix, StoreContractLoad, ::testing::Values(backend), \
                             [](const auto& info) { return info.param.name; })

// Helpers the suites share with each database's own tests.

// A UTC time: days since 1970-01-01 plus microseconds into the day.
service::TimePoint utc(int year, unsigned month, unsigned day, std::int64_t micros = 0);
service::Day dayOf(int year, unsigned month, unsigned day);

struct Members {
    std::string appName = "App";
    std::string buildVersion = "1.0";
    std::string osVersion = "14.0";
    std::string modelNumber;
};

service::DeviceUpdate update(const std::string& bundleId, const std::string& deviceId,
                             service::TimePoint firstAt, service::TimePoint lastAt,
                             std::int64_t reports = 1, const Members& members = {});

// Every stored row (of one app), as text that shows each field, in the
// order forEachInstall gives them.
std::vector<std::string> storedRows(service::Store& store,
                                    const std::optional<std::string>& bundleId = std::nullopt);
std::string rowText(const service::InstallRow& row);
std::string rowText(const service::DeviceUpdate& update);  // as a row first stored by it

// Standard error (where the store logs) sent to a file while it lives.
class StderrCapture {
  public:
    StderrCapture();
    ~StderrCapture();
    StderrCapture(const StderrCapture&) = delete;
    StderrCapture& operator=(const StderrCapture&) = delete;
    // What was written so far.
    std::string text() const;

  private:
    std::string path_;
    int saved_ = -1;
};

// Two stores on one database (as two service instances) commit overlapping
// groups of the same devices from several threads each; checks one row per
// device, exact report counts, exactly one "new" per device, summaries (of
// versions that change) that add up to the rows, no failure.
void commitConcurrently(service::Store& one, service::Store& two);

}  // namespace quillfern::testing
