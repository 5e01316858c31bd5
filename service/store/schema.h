// The database schema of both stores, as one ordered list of numbered
// migrations. A migration's SQL is written once where both databases read it
// alike, and once per database only where they differ (column types, the
// UTC day of a time).
//
// Tables:
//   installs            one row per (bundle_id, device_id): the devices
//   app_totals          per app and shard: installs, reports,
//                       repeat_reports, unidentified, refused (all-time)
//   install_days        per app, UTC day of first sight and shard: installs
//   report_days         per app, UTC day of arrival and shard: reports,
//                       repeat_reports, unidentified
//   value_days          per app, kind ('b' BuildVersion, 'o' osVersion), UTC
//                       day of first sight, latest value and shard: installs
//   refusal_days        per app (NULL: apps with no stored install), UTC day
//                       and reason: refused reports
//   quillfern_commit_groups  PostgreSQL only: the random id of each recent
//                       commit, written in its transaction, so that a commit
//                       lost in flight can be found out
//   retired_devices     per app, UTC day of first sight and last values: the
//                       devices retention removed, which the summaries still
//                       count (their check and rebuild add these to the rows)
//   quillfern_migrations  one row per applied migration
//
// The summaries are written in the same transaction as the rows they count.
// A commit adds to the rows of one shard (0..kShards-1), so that commits of
// one app from several writers need not wait on one row; a figure is the sum
// over its shards. A value_days row may hold a negative count (a device that
// moved to another value in a commit of another shard); only the sums mean
// anything.
//
// A database made before the summaries existed (1.0.x) gets them filled
// from its rows; the days on which its reports arrived were not kept, so its
// reports count in app_totals only, and every report beyond a device's first
// as a repeat.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace quillfern::service::schema {

enum class Dialect { Sqlite, Postgres };

// The PostgreSQL advisory lock that an instance holds while it migrates.
constexpr std::int64_t kMigrationLock = 0x71756c6c66657231;

// Shards of the summary rows that commits add to.
constexpr int kShards = 8;

// The DeviceId the library sends when it cannot make one: such reports are
// counted as unidentified and stored without a device row.
inline constexpr const char* kUnidentifiedDeviceId = "Default Device ID";

struct Migration {
    int version;       // 1, 2, ... in order
    std::string name;  // for the log and quillfern_migrations
    std::vector<std::string> statements;
};

// The table that records the applied migrations (version, name,
// applied_at), made before the first of them.
std::string migrationsTable(Dialect dialect);

// Every migration, in order, in one database's SQL.
std::vector<Migration> migrations(Dialect dialect);
// The version of the last of them.
int latestVersion();

// Recreates the summaries that the installs rows determine (installs per
// app, per first-seen day and per latest value) from those rows. The report,
// repeat, unidentified and refusal counts are kept: no row holds them.
std::vector<std::string> rebuildStatements(Dialect dialect);

// Each SELECT gives, for one summary that the rows determine, the keys whose
// sum over the shards differs from the count over the rows:
//   figure text, bundle_id text, day int8 (NULL for "apps"), value text,
//   summary int8, rows int8
// figure is "apps" (installs per app), "days" (installs per first-seen
// day), "versions" or "osVersions" (installs per first-seen day and value).
std::vector<std::string> checkStatements(Dialect dialect);

// The reads of /api/stats, in SQL both databases read alike. Parameters:
// $1 first day, $2 last day (inclusive; the smallest and largest int8 for
// no bound) and, when `oneApp`, $3 the bundle id. apps takes none.
//   apps:       bundle_id, app_name, installs, reports, repeat_reports,
//               unidentified, refused; by bundle_id
//   days:       day, bundle_id, installs, reports, repeat_reports,
//               unidentified; by day, then bundle_id
//   versions, osVersions: bundle_id, value, installs; by bundle_id, then
//               installs descending, then value
//   refusals:   day, bundle_id (NULL: other), reason, refused; by day, then
//               bundle_id with other last, then reason
struct StatsStatements {
    std::string apps;
    std::string days;
    std::string versions;
    std::string osVersions;
    std::string refusals;
};
StatsStatements statsStatements(bool oneApp);

// The UTC day (days since 1970-01-01, rounded down) of a stored time column.
std::string dayOf(Dialect dialect, const std::string& column);

}  // namespace quillfern::service::schema
