// The tracking service's storage: one interface, one implementation per
// database (sqlite_store.cpp, postgres_store.cpp). Everything above this
// header (HTTP, parsing, grouping, stats JSON, CSV) is database-neutral.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "records.h"

namespace quillfern::service {

// A commit failed or the database cannot be reached. The service answers 503;
// nothing of the failed commit is stored unless its outcome could not be
// found out (see Store::commit).
class StoreUnavailable : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// The database is known to be down (or no primary takes writes) and the
// store waits before it tries again: the call was refused without trying.
// The store logs such outages itself, once and then a count a second.
class StoreOutage : public StoreUnavailable {
  public:
    using StoreUnavailable::StoreUnavailable;
};

// Where a listing of stored devices goes on from.
struct InstallKey {
    std::string bundleId;
    std::string deviceId;
};

// Every member may be called from any thread, also concurrently; an
// implementation serialises internally what its database needs serialised
// and reconnects by itself after the database comes back. Every statement is
// prepared with bound parameters.
class Store {
  public:
    virtual ~Store() = default;

    // Commits the updates in one transaction, with the summary figures they
    // change (per app, per day, per latest version and OS version): a device
    // not yet stored gets a row (first seen firstAt, last seen lastAt,
    // reports, latest members); a stored one gets last seen = max(stored, lastAt), reports +=
    // reports and the latest members. `updates` are in (bundleId, deviceId) order with each key at
    // most once. Returns, for each update, whether its device was new. Deadlocks and serialization
    // failures are retried inside; any other failure throws StoreUnavailable with nothing
    // committed, save a commit whose outcome could not be found out (PostgreSQL: the connection
    // was lost while COMMIT was in flight and no server told within seconds whether it took
    // effect), which throws StoreUnavailable and may be stored. An update whose DeviceId is
    // "Default Device ID" stores no row: its reports count as the app's reports and unidentified,
    // and it is never new.
    virtual std::vector<bool> commit(std::span<const DeviceUpdate> updates) = 0;

    // Adds refused reports in one transaction. A bundle id with no stored
    // install counts under "other" (no bundle id). Throws StoreUnavailable.
    virtual void addRefusals(std::span<const Refusal> refusals) = 0;

    // Whether (bundleId, deviceId) is stored: one lookup by the primary key.
    // Throws StoreUnavailable.
    virtual bool knowsDevice(const std::string& bundleId, const std::string& deviceId) = 0;

    // Retention: deletes at most `limit` devices last seen before `cutoff`,
    // so that no write lock is held for long (a small `limit`). The summaries keep
    // counting them (retired_devices holds what they counted, for the
    // summaries' check and rebuild); a device that reports again is new.
    // Returns the rows deleted. Throws StoreUnavailable.
    virtual std::int64_t deleteDevicesLastSeenBefore(TimePoint cutoff, std::size_t limit) = 0;

    // Erasure: deletes the rows of `deviceId` for every app (or for
    // `bundleId` alone) in one transaction, and takes each out of the
    // installs of its app, of its first-seen day and of its latest version
    // and OS version; the report, repeat and unidentified counts keep it.
    // Returns the rows deleted. Throws StoreUnavailable.
    virtual std::int64_t eraseDevice(const std::string& deviceId,
                                     const std::optional<std::string>& bundleId) = 0;

    // Whether the database answers now (for /healthz). Never throws.
    virtual bool ping() noexcept = 0;

    // Throws StoreUnavailable when the database cannot answer.
    virtual Stats stats(const StatsQuery& query) = 0;

    // At most `limit` stored devices (of one app when bundleId is set) that
    // come after `after` (from the first when it is unset), in (bundleId,
    // deviceId) byte order, read in one short transaction of their own.
    // Throws StoreUnavailable.
    virtual std::vector<InstallRow> installsAfter(const std::optional<std::string>& bundleId,
                                                  const std::optional<InstallKey>& after,
                                                  std::size_t limit) = 0;

    // Calls `row` for every stored device (of one app when bundleId is set),
    // in (bundleId, deviceId) order, reading `pageRows` at a time with
    // installsAfter, so that no transaction stays open while `row` runs;
    // stops early when `row` returns false. A device committed meanwhile may
    // or may not be listed. Throws StoreUnavailable.
    void forEachInstall(const std::optional<std::string>& bundleId,
                        const std::function<bool(const InstallRow&)>& row,
                        std::size_t pageRows = kInstallPageRows);

    static constexpr std::size_t kInstallPageRows = 5000;

    // Recreates, in one transaction, the summaries that the rows determine
    // (installs per app, per first-seen day, per latest version and OS
    // version); the report, repeat, unidentified and refusal counts stay, as
    // no row holds them. Throws StoreUnavailable.
    virtual void rebuildSummaries() = 0;
    // Those summaries' keys that differ from the rows, read in one snapshot.
    // Throws StoreUnavailable.
    virtual std::vector<SummaryDifference> checkSummaries() = 0;
};

// Opens "sqlite:PATH" or a libpq URI ("postgresql://..." or "postgres://..."),
// creating or migrating the schema in one transaction (store/schema.h); a
// database whose schema is newer than this service's is left alone and
// refused. Throws std::invalid_argument for a URL of neither form and
// StoreUnavailable when the database cannot be opened or is refused. With
// `readUrl` (PostgreSQL only, typically a hot standby) stats and listings
// read from there and never from `url`.
std::unique_ptr<Store> openStore(const std::string& url,
                                 const std::optional<std::string>& readUrl = std::nullopt);

// The two implementations, which openStore picks between.
std::unique_ptr<Store> openSqliteStore(const std::string& path);
std::unique_ptr<Store> openPostgresStore(const std::string& uri,
                                         const std::optional<std::string>& readUri = std::nullopt);

}  // namespace quillfern::service
