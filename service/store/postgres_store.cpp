// The PostgreSQL store: a small pool of libpq connections shared by every
// thread, one transaction per commit, one statement per commit writing all
// of its rows. Several service instances may share one database.
//
// Parameters and results travel in PostgreSQL's binary format, so that text
// arrives byte for byte (a NUL byte is refused by the server rather than
// cutting the text short) and times keep their microseconds.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <limits>
#include <random>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "log.h"
#include "postgres_connection.h"
#include "store.h"
#include "store/schema.h"
#include "store/summaries.h"

namespace quillfern::service {
namespace {

using namespace postgres;  // NOLINT(google-build-using-namespace): this file's own layer

constexpr int kMaxAttempts = 24;
// After a COMMIT lost in flight: how long the commit tries to find out
// whether it took effect (waiting meanwhile for a server that takes writes),
// and how long its rows and id wait for a lost run still in progress. Short,
// as the writer's other reports wait meanwhile: a server that is back at
// once (a connection cut, a restart) is asked; a failover to a standby that
// is not yet promoted is not waited for, and the reports get 503.
constexpr auto kFindOutWait = std::chrono::seconds(2);
constexpr auto kFindOutPause = std::chrono::milliseconds(20);
constexpr const char* kFindOutLockTimeout = "SET LOCAL lock_timeout = '1s'";
constexpr const char* kUniqueViolation = "23505";
constexpr const char* kLockNotAvailable =
    "55P03";  // of a commit that meets a deadlock or serialization failure
constexpr auto kFirstBackoff = std::chrono::milliseconds(1);
constexpr auto kMaxBackoff = std::chrono::milliseconds(100);
constexpr auto kPostgres = schema::Dialect::Postgres;

struct Statement {
    std::string name;
    std::string sql;
    std::vector<Oid> types;
};

std::string installPage(const std::string& where, const std::string& limit) {
    return "SELECT bundle_id, device_id, first_seen, last_seen, reports, app_name, build_version,"
           " os_version, model_number FROM installs WHERE " +
           where + " ORDER BY bundle_id, device_id LIMIT " + limit;
}

const std::vector<Statement>& statements() {
    static const std::vector<Statement> all = [] {
        std::vector<Statement> out = {
            // The stored devices of a commit, locked until it ends, so that
            // their summaries move from what they hold to what they get.
            // One primary-key lookup per device, in the commit's key order
            // (a join would let a generic plan scan the whole table).
            {"lock",
             "SELECT t.bundle_id, t.device_id, t.first_seen, t.build_version, t.os_version"
             " FROM unnest($1::text[], $2::text[]) WITH ORDINALITY AS u(b, d, n),"
             " LATERAL (SELECT i.bundle_id, i.device_id, i.first_seen, i.build_version,"
             " i.os_version FROM installs AS i WHERE i.bundle_id = u.b AND i.device_id = u.d"
             " FOR UPDATE) AS t ORDER BY u.n",
             {kTextArray, kTextArray}},
            // New devices; those already stored are left to "update".
            {"insert",
             "INSERT INTO installs (bundle_id, device_id, first_seen, last_seen, reports,"
             " app_name, build_version, os_version, model_number)"
             " SELECT u.b, u.d, u.f, u.l, u.r, u.a, u.v, u.o, u.m"
             " FROM unnest($1, $2, $3, $4, $5, $6, $7, $8, $9) WITH ORDINALITY"
             " AS u(b, d, f, l, r, a, v, o, m, n) ORDER BY u.n"
             " ON CONFLICT (bundle_id, device_id) DO NOTHING RETURNING bundle_id, device_id",
             {kTextArray, kTextArray, kTimestamptzArray, kTimestamptzArray, kInt8Array, kTextArray,
              kTextArray, kTextArray, kTextArray}},
            {"update",
             "UPDATE installs AS t SET last_seen = GREATEST(t.last_seen, u.l),"
             " reports = t.reports + u.r, app_name = u.a, build_version = u.v,"
             " os_version = u.o, model_number = u.m"
             " FROM unnest($1, $2, $3, $4, $5, $6, $7, $8) AS u(b, d, l, r, a, v, o, m)"
             " WHERE t.bundle_id = u.b AND t.device_id = u.d",
             {kTextArray, kTextArray, kTimestamptzArray, kInt8Array, kTextArray, kTextArray,
              kTextArray, kTextArray}},
            // What a commit adds to the summaries, in the shard $1.
            {"summaries",
             "WITH a AS (INSERT INTO app_totals AS s (bundle_id, shard, installs, reports,"
             " repeat_reports, unidentified, refused)"
             " SELECT b, $1, i, r, p, n, 0 FROM unnest($2::text[], $3::int8[], $4::int8[],"
             " $5::int8[], $6::int8[]) AS u(b, i, r, p, n)"
             " ON CONFLICT (bundle_id, shard) DO UPDATE SET"
             " installs = s.installs + EXCLUDED.installs, reports = s.reports + EXCLUDED.reports,"
             " repeat_reports = s.repeat_reports + EXCLUDED.repeat_reports,"
             " unidentified = s.unidentified + EXCLUDED.unidentified),"
             " i AS (INSERT INTO install_days AS s (bundle_id, day, shard, installs)"
             " SELECT b, d, $1, i FROM unnest($7::text[], $8::int8[], $9::int8[]) AS u(b, d, i)"
             " ON CONFLICT (bundle_id, day, shard) DO UPDATE SET"
             " installs = s.installs + EXCLUDED.installs),"
             " r AS (INSERT INTO report_days AS s (bundle_id, day, shard, reports,"
             " repeat_reports, unidentified)"
             " SELECT b, d, $1, r, p, n FROM unnest($10::text[], $11::int8[], $12::int8[],"
             " $13::int8[], $14::int8[]) AS u(b, d, r, p, n)"
             " ON CONFLICT (bundle_id, day, shard) DO UPDATE SET"
             " reports = s.reports + EXCLUDED.reports,"
             " repeat_reports = s.repeat_reports + EXCLUDED.repeat_reports,"
             " unidentified = s.unidentified + EXCLUDED.unidentified),"
             " v AS (INSERT INTO value_days AS s (bundle_id, kind, day, value, shard, installs)"
             " SELECT b, k, d, v, $1, i FROM unnest($15::text[], $16::text[], $17::int8[],"
             " $18::text[], $19::int8[]) AS u(b, k, d, v, i)"
             " ON CONFLICT (bundle_id, kind, day, value, shard) DO UPDATE SET"
             " installs = s.installs + EXCLUDED.installs)"
             " SELECT 1",
             {kInt8, kTextArray, kInt8Array, kInt8Array, kInt8Array, kInt8Array, kTextArray,
              kInt8Array, kInt8Array, kTextArray, kInt8Array, kInt8Array, kInt8Array, kInt8Array,
              kTextArray, kTextArray, kInt8Array, kTextArray, kInt8Array}},
            // A refusal of an app with a stored install counts under it,
            // any other under "other" (NULL).
            {"add_refusals",
             "WITH u AS (SELECT CASE WHEN EXISTS (SELECT 1 FROM installs AS i"
             " WHERE i.bundle_id = x.b) THEN x.b END AS b, x.d, x.r, sum(x.n) AS n"
             " FROM unnest($1::text[], $2::int8[], $3::text[], $4::int8[]) AS x(b, d, r, n)"
             " GROUP BY 1, 2, 3),"
             " t AS (INSERT INTO app_totals AS s (bundle_id, shard, installs, reports,"
             " repeat_reports, unidentified, refused)"
             " SELECT b, 0, 0, 0, 0, 0, sum(n) FROM u WHERE b IS NOT NULL GROUP BY b"
             " ON CONFLICT (bundle_id, shard) DO UPDATE SET refused = s.refused + EXCLUDED.refused)"
             " INSERT INTO refusal_days AS s (bundle_id, day, reason, refused)"
             " SELECT b, d, r, n FROM u ON CONFLICT (bundle_id, day, reason)"
             " DO UPDATE SET refused = s.refused + EXCLUDED.refused",
             {kTextArray, kInt8Array, kTextArray, kInt8Array}},
            {"ping", "SELECT 1", {}},
            // One page of the export each, along the primary key.
            {"installs_first", installPage("TRUE", "$1"), {kInt8}},
            {"installs_after",
             installPage("(bundle_id, device_id) > ($1, $2)", "$3"),
             {kText, kText, kInt8}},
            {"app_installs_first", installPage("bundle_id = $1", "$2"), {kText, kInt8}},
            {"app_installs_after",
             installPage("bundle_id = $1 AND (bundle_id, device_id) > ($2, $3)", "$4"),
             {kText, kText, kText, kInt8}},
            {"app_ids", "SELECT DISTINCT bundle_id FROM app_totals ORDER BY bundle_id", {}},
            // Retention, one app at a time: rows being committed are skipped
            // (their devices were just seen).
            {"retire",
             "WITH p AS (SELECT device_id FROM installs WHERE bundle_id = $1 AND last_seen < $2"
             " LIMIT $3 FOR UPDATE SKIP LOCKED),"
             " d AS (DELETE FROM installs AS t USING p WHERE t.bundle_id = $1"
             " AND t.device_id = p.device_id"
             " RETURNING t.first_seen, t.build_version, t.os_version),"
             " r AS (INSERT INTO retired_devices AS s (bundle_id, day, build_version, os_version,"
             " devices) SELECT $1, " +
                 schema::dayOf(schema::Dialect::Postgres, "first_seen") +
                 ", build_version, os_version, count(*) FROM d GROUP BY 2, 3, 4"
                 " ON CONFLICT (bundle_id, day, build_version, os_version)"
                 " DO UPDATE SET devices = s.devices + EXCLUDED.devices)"
                 " SELECT count(*)::int8 FROM d",
             {kText, kTimestamptz, kInt8}},
            {"erase_row",
             "DELETE FROM installs WHERE bundle_id = $1 AND device_id = $2"
             " RETURNING first_seen, build_version, os_version",
             {kText, kText}},
            {"knows_device",
             "SELECT 1 FROM installs WHERE bundle_id = $1 AND device_id = $2",
             {kText, kText}},
        };
        for (bool oneApp : {false, true}) {
            const schema::StatsStatements sql = schema::statsStatements(oneApp);
            const std::string suffix = oneApp ? "_app" : "";
            std::vector<Oid> filter = {kInt8, kInt8};
            if (oneApp) {
                filter.push_back(kText);
            }
            if (!oneApp) {
                out.push_back({"apps", sql.apps, {}});
            }
            out.push_back({"days" + suffix, sql.days, filter});
            out.push_back({"versions" + suffix, sql.versions, filter});
            out.push_back({"os_versions" + suffix, sql.osVersions, filter});
            out.push_back({"refusals" + suffix, sql.refusals, filter});
        }
        return out;
    }();
    return all;
}

// A one-dimensional array without NULLs in binary format: a header, then
// each element's length and bytes.
template <typename Items, typename Element>
std::string binaryArray(const Items& items, Oid type, Element element) {
    std::string out;
    putInt32(out, 1);  // dimensions
    putInt32(out, 0);  // no NULLs
    putInt32(out, type);
    putInt32(out, static_cast<std::uint32_t>(std::size(items)));
    putInt32(out, 1);  // lower bound
    std::string value;
    for (const auto& item : items) {
        value.clear();
        element(item, value);
        putInt32(out, static_cast<std::uint32_t>(value.size()));
        out += value;
    }
    return out;
}

std::string textArray(const std::vector<std::string>& items) {
    return binaryArray(items, kText, [](const std::string& item, std::string& out) { out = item; });
}
// The same with NULLs.
std::string textArray(const std::vector<std::optional<std::string>>& items) {
    std::string out;
    putInt32(out, 1);  // dimensions
    putInt32(out, 1);  // NULLs allowed
    putInt32(out, kText);
    putInt32(out, static_cast<std::uint32_t>(items.size()));
    putInt32(out, 1);  // lower bound
    for (const auto& item : items) {
        putInt32(out, item ? static_cast<std::uint32_t>(item->size()) : 0xffffffffU);
        out += item.value_or(std::string());
    }
    return out;
}
std::string int8Array(const std::vector<std::int64_t>& items) {
    return binaryArray(items, kInt8,
                       [](std::int64_t item, std::string& out) { putInt64(out, item); });
}

std::string textArray(const std::vector<const DeviceUpdate*>& updates,
                      std::string Report::*member) {
    return binaryArray(updates, kText, [member](const DeviceUpdate* update, std::string& out) {
        out = update->latest.*member;
    });
}

std::string timeArray(const std::vector<const DeviceUpdate*>& updates,
                      TimePoint DeviceUpdate::*member) {
    return binaryArray(
        updates, kTimestamptz, [member](const DeviceUpdate* update, std::string& out) {
            putInt64(out, (update->*member).time_since_epoch().count() - kPostgresEpochMicros);
        });
}

std::string reportsArray(const std::vector<const DeviceUpdate*>& updates) {
    return binaryArray(updates, kInt8, [](const DeviceUpdate* update, std::string& out) {
        putInt64(out, update->reports);
    });
}

// The parameters of the "summaries" statement.
Params summaryParams(const summaries::Deltas& deltas, int shard) {
    const std::string shardValue = int64Param(shard);
    std::vector<std::string> appIds;
    std::vector<std::int64_t> appInstalls, appReports, appRepeats, appUnidentified;
    for (const auto& [bundleId, counts] : deltas.apps) {
        appIds.push_back(bundleId);
        appInstalls.push_back(counts.installs);
        appReports.push_back(counts.reports.reports);
        appRepeats.push_back(counts.reports.repeatReports);
        appUnidentified.push_back(counts.reports.unidentified);
    }
    std::vector<std::string> installIds;
    std::vector<std::int64_t> installDays, installs;
    for (const auto& [key, count] : deltas.installs) {
        installIds.push_back(key.first);
        installDays.push_back(key.second);
        installs.push_back(count);
    }
    std::vector<std::string> reportIds;
    std::vector<std::int64_t> reportDays, reports, repeats, unidentified;
    for (const auto& [key, counts] : deltas.reports) {
        reportIds.push_back(key.first);
        reportDays.push_back(key.second);
        reports.push_back(counts.reports);
        repeats.push_back(counts.repeatReports);
        unidentified.push_back(counts.unidentified);
    }
    std::vector<std::string> valueIds, kinds, values;
    std::vector<std::int64_t> valueDays, valueInstalls;
    for (const auto& [key, count] : deltas.values) {
        const auto& [bundleId, kind, day, value] = key;
        valueIds.push_back(bundleId);
        kinds.push_back(kind);
        valueDays.push_back(day);
        values.push_back(value);
        valueInstalls.push_back(count);
    }
    return Params{{shardValue, textArray(appIds), int8Array(appInstalls), int8Array(appReports),
                   int8Array(appRepeats), int8Array(appUnidentified), textArray(installIds),
                   int8Array(installDays), int8Array(installs), textArray(reportIds),
                   int8Array(reportDays), int8Array(reports), int8Array(repeats),
                   int8Array(unidentified), textArray(valueIds), textArray(kinds),
                   int8Array(valueDays), textArray(values), int8Array(valueInstalls)}};
}

void prepareAll(PGconn* connection) {
    // Whatever the database's default: a commit locks what it reads, and a
    // stricter level would only turn the waits for a hot summary row into
    // failures. Reads that need one snapshot ask for it.
    run(connection, "SET SESSION CHARACTERISTICS AS TRANSACTION ISOLATION LEVEL READ COMMITTED");
    for (const auto& statement : statements()) {
        check(connection,
              PQprepare(connection, statement.name.c_str(), statement.sql.c_str(),
                        static_cast<int>(statement.types.size()), statement.types.data()),
              PGRES_COMMAND_OK);
    }
}

// Read from the catalog's rows rather than through the name cache, which
// within a transaction may still miss a table that another instance's
// migration has just made.
bool tableExists(PGconn* connection, const char* name) {
    Result found = Params{{std::string(name)}}.execSql(
        connection,
        "SELECT EXISTS (SELECT 1 FROM pg_catalog.pg_tables"
        " WHERE schemaname = current_schema() AND tablename = $1)",
        {kText}, PGRES_TUPLES_OK);
    return boolAt(found.get(), 0, 0);
}

// The last applied migration: from quillfern_migrations, else from a 1.0.x
// database's quillfern_schema, else 0 for a new database.
std::int64_t recordedVersion(PGconn* connection) {
    const char* sql = nullptr;
    if (tableExists(connection, "quillfern_migrations")) {
        sql = "SELECT coalesce(max(version), 0)::int8 FROM quillfern_migrations";
    } else if (tableExists(connection, "quillfern_schema")) {
        sql = "SELECT coalesce(max(version), 0)::int8 FROM quillfern_schema";
    } else {
        return 0;
    }
    Result stored = run(connection, sql, PGRES_TUPLES_OK);
    return int64At(stored.get(), 0, 0);
}

void refuseNewer(std::int64_t version) {
    if (version > schema::latestVersion()) {
        throw unavailable("the database's schema is version " + std::to_string(version) +
                          ", newer than this service's " + std::to_string(schema::latestVersion()));
    }
}

std::int64_t millisSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                 start)
        .count();
}

// Applies the migrations the database lacks, all in one transaction, so
// that a failure or a lost connection in the middle leaves it as it was.
// Instances starting together take turns through an advisory lock held
// until the transaction ends; one that finds it taken says it is waiting.
void migrate(PGconn* connection) {
    const std::int64_t found = recordedVersion(connection);
    refuseNewer(found);
    if (found == schema::latestVersion()) {
        return;
    }
    run(connection, "BEGIN");
    // A migration of many rows may take longer than a statement may.
    run(connection, "SET LOCAL statement_timeout = 0");
    const Params lock{{int64Param(schema::kMigrationLock)}};
    Result taken =
        lock.execSql(connection, "SELECT pg_try_advisory_xact_lock($1)", {kInt8}, PGRES_TUPLES_OK);
    if (!boolAt(taken.get(), 0, 0)) {
        logEvent(LogLevel::Warning, "migration_waiting",
                 {{"message", "waiting for another instance's migration of the database"}});
        lock.execSql(connection, "SELECT pg_advisory_xact_lock($1)", {kInt8}, PGRES_TUPLES_OK);
    }
    const std::int64_t version = recordedVersion(connection);
    refuseNewer(version);
    // An existing database's upgrade is logged; a new one's schema is not.
    const bool logged = version > 0;
    run(connection, schema::migrationsTable(kPostgres).c_str());
    const char* record =
        "INSERT INTO quillfern_migrations (version, name) VALUES ($1::int8, $2)"
        " ON CONFLICT (version) DO NOTHING";
    for (const schema::Migration& migration : schema::migrations(kPostgres)) {
        const Params recorded{{int64Param(migration.version), migration.name}};
        if (migration.version <= version) {
            // Applied by a 1.0.x release, which kept no migrations table.
            recorded.execSql(connection, record, {kInt8, kText}, PGRES_COMMAND_OK);
            continue;
        }
        const auto started = std::chrono::steady_clock::now();
        const std::string which =
            "migration " + std::to_string(migration.version) + " (" + migration.name + ")";
        if (logged) {
            logEvent(LogLevel::Info, "migration_started",
                     {{"version", std::to_string(migration.version)}, {"name", migration.name}});
        }
        for (const std::string& statement : migration.statements) {
            try {
                run(connection, statement.c_str());
            } catch (const StatementFailed& e) {
                throw StatementFailed(which + " failed: " + e.what(), e.sqlState, e.connectionLost);
            }
        }
        recorded.execSql(connection, record, {kInt8, kText}, PGRES_COMMAND_OK);
        if (logged) {
            logEvent(LogLevel::Info, "migration_applied",
                     {{"version", std::to_string(migration.version)},
                      {"name", migration.name},
                      {"ms", std::to_string(millisSince(started))}});
        }
    }
    // Only for a 1.0.x service, which reads quillfern_schema alone: it
    // refuses the database rather than trying to create its schema again.
    run(connection, "CREATE TABLE IF NOT EXISTS quillfern_schema (version integer NOT NULL)");
    run(connection, "DELETE FROM quillfern_schema");
    Params{{int64Param(schema::latestVersion())}}.execSql(
        connection, "INSERT INTO quillfern_schema (version) VALUES ($1::int8)", {kInt8},
        PGRES_COMMAND_OK);
    run(connection, "COMMIT");
}

using Devices = std::vector<const DeviceUpdate*>;

std::string key(const std::string& bundleId, const std::string& deviceId) {
    return std::to_string(bundleId.size()) + ':' + bundleId + deviceId;
}

// The devices as the "lock" statement found them stored.
std::unordered_map<std::string, summaries::Stored> storedDevices(const PGresult* rows) {
    std::unordered_map<std::string, summaries::Stored> out;
    for (int row = 0; row < PQntuples(rows); ++row) {
        out.emplace(key(textAt(rows, row, 0), textAt(rows, row, 1)),
                    summaries::Stored{summaries::dayOf(timeAt(rows, row, 2)), textAt(rows, row, 3),
                                      textAt(rows, row, 4)});
    }
    return out;
}

// The keys that the "insert" statement stored.
std::unordered_set<std::string> insertedKeys(const PGresult* rows) {
    std::unordered_set<std::string> out;
    for (int row = 0; row < PQntuples(rows); ++row) {
        out.insert(key(textAt(rows, row, 0), textAt(rows, row, 1)));
    }
    return out;
}

// The commit is tried again as after a serialization failure.
[[noreturn]] void changedMeanwhile(const std::string& what) {
    throw StatementFailed(what, "40001", false);
}

// Sleeps a random time from 0 to `backoff`, so that transactions that collided do not meet again
// in step, then raises the caller's `backoff` for the next round. Each thread has its own
// generator, which needs no lock.
void pause(std::chrono::milliseconds& backoff) {
    thread_local std::minstd_rand random(std::random_device{}());
    std::uniform_int_distribution<std::int64_t> spread(0, backoff.count());
    std::this_thread::sleep_for(std::chrono::milliseconds(spread(random)));
    backoff = std::min(backoff * 2, kMaxBackoff);
}

// Reads columns by position: their order must match the SELECT list of the cursor in
// forEachInstall.
InstallRow installAt(const PGresult* rows, int row) {
    return InstallRow{textAt(rows, row, 0), textAt(rows, row, 1),  timeAt(rows, row, 2),
                      timeAt(rows, row, 3), int64At(rows, row, 4), textAt(rows, row, 5),
                      textAt(rows, row, 6), textAt(rows, row, 7),  textAt(rows, row, 8)};
}

// Serves both "versions" and "os_versions", which return the same three columns: app, value and
// count. The order is the query's: within an app the highest count first, ties by value.
std::vector<ValueFigures> valueFigures(PGconn* connection, const char* statement,
                                       const Params& filter) {
    Result rows = filter.exec(connection, statement, PGRES_TUPLES_OK);
    std::vector<ValueFigures> out;
    out.reserve(static_cast<std::size_t>(PQntuples(rows.get())));
    for (int row = 0; row < PQntuples(rows.get()); ++row) {
        out.push_back(
            {textAt(rows.get(), row, 0), textAt(rows.get(), row, 1), int64At(rows.get(), row, 2)});
    }
    return out;
}

// One page of the export: one statement in a transaction of its own, which
// ends before the rows are handed on.
std::vector<InstallRow> readInstallPage(PGconn* connection,
                                        const std::optional<std::string>& bundleId,
                                        const std::optional<InstallKey>& after, std::size_t limit) {
    Params params;
    if (bundleId) {
        params.values.emplace_back(*bundleId);
    }
    if (after) {
        params.values.emplace_back(after->bundleId);
        params.values.emplace_back(after->deviceId);
    }
    params.values.emplace_back(int64Param(static_cast<std::int64_t>(limit)));
    const char* statement = bundleId ? (after ? "app_installs_after" : "app_installs_first")
                                     : (after ? "installs_after" : "installs_first");
    Result rows = params.exec(connection, statement, PGRES_TUPLES_OK);
    std::vector<InstallRow> page;
    page.reserve(static_cast<std::size_t>(PQntuples(rows.get())));
    for (int row = 0; row < PQntuples(rows.get()); ++row) {
        page.push_back(installAt(rows.get(), row));
    }
    return page;
}

// How far a standby is behind, in microseconds: 0 when it has replayed all
// it received (or is no standby), else the age of the last transaction it
// replayed.
constexpr const char* kReplicationLag =
    "SELECT CASE WHEN NOT pg_is_in_recovery()"
    " OR pg_last_wal_receive_lsn() IS NOT DISTINCT FROM pg_last_wal_replay_lsn() THEN 0::int8"
    " ELSE GREATEST(COALESCE((extract(epoch FROM now() - pg_last_xact_replay_timestamp())"
    " * 1000000)::int8, 0), 0) END";

// A commit group's id: 16 random bytes, in hex.
std::string newGroupId() {
    thread_local std::mt19937_64 random([] {
        std::random_device device;
        return (static_cast<std::uint64_t>(device()) << 32) ^ device();
    }());
    static constexpr char kHex[] = "0123456789abcdef";
    std::string id;
    for (int half = 0; half < 2; ++half) {
        std::uint64_t bits = random();
        for (int i = 0; i < 16; ++i, bits >>= 4) {
            id += kHex[bits & 15U];
        }
    }
    return id;
}

// Every so many commits (of the process), the ids of groups older than a few
// minutes go (long after any lost commit was found out).
constexpr unsigned kPruneEvery = 1024;
constexpr const char* kPruneGroups =
    "DELETE FROM quillfern_commit_groups WHERE committed_at < now() - interval '10 minutes'";
std::atomic<unsigned> commitsSincePrune{0};

void pruneGroups(PGconn* connection) noexcept {
    if (++commitsSincePrune % kPruneEvery != 0) {
        return;
    }
    try {
        run(connection, kPruneGroups);
    } catch (const StatementFailed&) {  // NOLINT(bugprone-empty-catch): tried again later
    }
}

class PostgresStore final : public Store {
    Pool pool_;                       // the primary's: commits, and reads without a read database
    std::unique_ptr<Pool> readPool_;  // the read database's, when there is one

    // Where stats and listings read.
    Pool& reads() { return readPool_ ? *readPool_ : pool_; }

    // Runs `work` on a connection of `pool`. A connection found lost is
    // replaced once.
    template <typename Work>
    static auto readingFrom(Pool& pool, Work work) {
        for (bool reconnected = false;; reconnected = true) {
            try {
                Pool::Lease lease = pool.acquire(Pool::Use::Read);
                try {
                    return work(lease.get());
                } catch (const StatementFailed&) {
                    lease.rollback();
                    throw;
                }
            } catch (const StatementFailed& e) {
                if (e.connectionLost) {
                    pool.serverLost();
                }
                if (!e.connectionLost || reconnected) {
                    throw unavailable(e.what());
                }
            }
        }
    }
    template <typename Work>
    auto reading(Work work) {
        return readingFrom(reads(), work);
    }

    double replicationLag() {
        return static_cast<double>(readingFrom(*readPool_,
                                               [](PGconn* connection) {
                                                   Result lag = run(connection, kReplicationLag,
                                                                    PGRES_TUPLES_OK);
                                                   return int64At(lag.get(), 0, 0);
                                               })) /
               1e6;
    }

    // Runs `work` on a connection for writes, again after a deadlock or
    // serialization failure (an open transaction is rolled back first).
    template <typename Work>
    std::int64_t writing(Work work) {
        auto backoff = kFirstBackoff;
        for (int attempt = 1;; ++attempt) {
            try {
                Pool::Lease lease = pool_.acquire(Pool::Use::Commit);
                try {
                    return work(lease.get());
                } catch (const StatementFailed&) {
                    lease.rollback();
                    throw;
                }
            } catch (const StatementFailed& e) {
                if (retryable(e) && attempt < kMaxAttempts) {
                    pause(backoff);
                    continue;
                }
                if (serverGone(e)) {
                    pool_.serverLost();
                }
                throw unavailable(e.what());
            }
        }
    }

    std::vector<std::string> appIds() {
        return readingFrom(pool_, [](PGconn* connection) {
            Result rows = Params{}.exec(connection, "app_ids", PGRES_TUPLES_OK);
            std::vector<std::string> out;
            out.reserve(static_cast<std::size_t>(PQntuples(rows.get())));
            for (int row = 0; row < PQntuples(rows.get()); ++row) {
                out.push_back(textAt(rows.get(), row, 0));
            }
            return out;
        });
    }

    // The shard of the next commit's summary rows: taken in turn, from a
    // random start, so that this instance's overlapping commits add to
    // different rows, and other instances' mostly do too.
    std::atomic<unsigned> nextShard_{std::random_device{}()};

    // Writes the rows and summaries of a commit in the open transaction. A
    // device not yet stored is inserted; one already stored is locked, read
    // (its summaries move from what it held) and updated. The insert of a
    // device that another commit is storing waits for that commit and then
    // finds it stored.
    std::vector<bool> write(PGconn* connection, std::span<const DeviceUpdate> updates,
                            const Devices& devices, const Params& rows) {
        std::unordered_map<std::string, summaries::Stored> stored;
        std::vector<bool> fresh;
        if (!devices.empty()) {
            Result written = rows.exec(connection, "insert", PGRES_TUPLES_OK);
            const std::unordered_set<std::string> inserted = insertedKeys(written.get());
            Devices known;
            for (const DeviceUpdate* device : devices) {
                const bool isNew =
                    inserted.contains(key(device->latest.bundleId, device->latest.deviceId));
                fresh.push_back(isNew);
                if (!isNew) {
                    known.push_back(device);
                }
            }
            if (inserted.size() + known.size() != devices.size()) {
                throw unavailable("the commit wrote an unexpected row");
            }
            if (!known.empty()) {
                const std::string bundleIds = textArray(known, &Report::bundleId);
                const std::string deviceIds = textArray(known, &Report::deviceId);
                Result locked =
                    Params{{bundleIds, deviceIds}}.exec(connection, "lock", PGRES_TUPLES_OK);
                stored = storedDevices(locked.get());
                if (stored.size() != known.size()) {
                    changedMeanwhile("a stored device was removed meanwhile");
                }
                Params{{bundleIds, deviceIds, timeArray(known, &DeviceUpdate::lastAt),
                        reportsArray(known), textArray(known, &Report::appName),
                        textArray(known, &Report::buildVersion),
                        textArray(known, &Report::osVersion),
                        textArray(known, &Report::modelNumber)}}
                    .exec(connection, "update", PGRES_COMMAND_OK);
            }
        }
        summaries::Deltas deltas;
        std::vector<bool> out;
        out.reserve(updates.size());
        std::size_t next = 0;
        for (const DeviceUpdate& update : updates) {
            if (summaries::isUnidentified(update)) {
                summaries::addUnidentified(deltas, update);
                out.push_back(false);
                continue;
            }
            auto before = stored.find(key(update.latest.bundleId, update.latest.deviceId));
            summaries::addDevice(
                deltas, update,
                before == stored.end() ? std::nullopt : std::optional(before->second));
            out.push_back(fresh[next++]);
        }
        const int shard = static_cast<int>(nextShard_++ % schema::kShards);
        summaryParams(deltas, shard).exec(connection, "summaries", PGRES_TUPLES_OK);
        return out;
    }

  public:
    PostgresStore(const std::string& uri, const std::optional<std::string>& readUri)
        : pool_(uri, prepareAll) {
        PgConnection connection = pool_.connectBare();
        try {
            migrate(connection.get());
            prepareAll(connection.get());
        } catch (const StatementFailed& e) {
            throw unavailable(e.what());
        }
        pool_.add(std::move(connection));
        if (readUri) {
            char* error = nullptr;
            PQconninfoOption* parsed = PQconninfoParse(readUri->c_str(), &error);
            PQconninfoFree(parsed);
            PQfreemem(error);
            if (parsed == nullptr) {
                throw unavailable("--read-database is not a URI libpq can read");
            }
            readPool_ = std::make_unique<Pool>(*readUri, prepareAll, Pool::Role::Reads);
            // A read database that is down does not stop the service: its
            // pool logs the outage and tries again, and reads get 503.
            try {
                readPool_->acquire(Pool::Use::Read);
            } catch (const StoreUnavailable&) {  // NOLINT(bugprone-empty-catch): logged by the pool
            }
        }
    }

    std::vector<bool> commit(std::span<const DeviceUpdate> updates) override {
        if (updates.empty()) {
            return {};
        }
        // "Default Device ID" gets no row: its reports count in the summaries.
        Devices devices;
        for (const DeviceUpdate& update : updates) {
            if (!summaries::isUnidentified(update)) {
                devices.push_back(&update);
            }
        }
        const Params rows{{
            textArray(devices, &Report::bundleId),
            textArray(devices, &Report::deviceId),
            timeArray(devices, &DeviceUpdate::firstAt),
            timeArray(devices, &DeviceUpdate::lastAt),
            reportsArray(devices),
            textArray(devices, &Report::appName),
            textArray(devices, &Report::buildVersion),
            textArray(devices, &Report::osVersion),
            textArray(devices, &Report::modelNumber),
        }};
        const std::string groupId = newGroupId();
        auto backoff = kFirstBackoff;
        bool reconnected = false;
        // Set once a COMMIT was lost in flight: that run's answers, and until
        // when to try finding out whether it took effect.
        std::optional<std::vector<bool>> lost;
        std::chrono::steady_clock::time_point findOutBy;
        for (int attempt = 1;; ++attempt) {
            bool committing = false;
            std::vector<bool> fresh;
            try {
                Pool::Lease lease = pool_.acquire(Pool::Use::Commit);
                try {
                    PGconn* connection = lease.get();
                    run(connection, "BEGIN");
                    if (lost) {
                        // The lost run may still be in progress on this
                        // server: its rows and id wait for it, not forever.
                        run(connection, kFindOutLockTimeout);
                    }
                    fresh = write(connection, updates, devices, rows);
                    // The group's id and COMMIT in one round trip (the simple
                    // protocol runs both). After a lost run the id is taken
                    // already if that run took effect.
                    committing = true;
                    try {
                        check(connection,
                              PQexec(connection, ("INSERT INTO quillfern_commit_groups (id)"
                                                  " VALUES (decode('" +
                                                  groupId + "', 'hex')); COMMIT")
                                                     .c_str()),
                              PGRES_COMMAND_OK);
                    } catch (const StatementFailed& e) {
                        if (lost && e.sqlState == kUniqueViolation) {
                            lease.rollback();
                            return *lost;  // the lost COMMIT took effect
                        }
                        committing = e.connectionLost;
                        throw;
                    }
                    pruneGroups(connection);
                    return fresh;
                } catch (const StatementFailed&) {
                    lease.rollback();
                    throw;
                }
            } catch (const StoreOutage&) {
                // No server takes writes yet: wait for one while finding out.
                if (!lost || std::chrono::steady_clock::now() > findOutBy) {
                    throw;
                }
                std::this_thread::sleep_for(kFindOutPause);
            } catch (const StatementFailed& e) {
                // A deadlock or serialization failure rolled everything back:
                // try again. So did a connection lost before COMMIT was sent
                // (a pooled one the server had closed).
                if (retryable(e) && attempt < kMaxAttempts) {
                    pause(backoff);
                    continue;
                }
                // Lost, or a server that turned read-only (25006: demoted,
                // or default_transaction_read_only): connect anew, to
                // whichever host takes writes now. The transaction was
                // rolled back unless COMMIT was in flight.
                const bool gone = serverGone(e);
                if (gone) {
                    pool_.serverLost();
                }
                if (gone && committing) {
                    // It may or may not have committed, and running it again
                    // blindly would count its reports twice: run it again
                    // under the same group id, which finds out. (Had an
                    // earlier lost run committed, this one would have met its
                    // id, so this run's answers are the ones that count.)
                    if (!lost) {
                        findOutBy = std::chrono::steady_clock::now() + kFindOutWait;
                    }
                    lost = std::move(fresh);
                }
                const bool findingOut = lost && std::chrono::steady_clock::now() <= findOutBy;
                if (findingOut && (gone || e.sqlState == kLockNotAvailable)) {
                    continue;
                }
                if (gone && !lost && !reconnected) {
                    reconnected = true;
                    continue;
                }
                throw unavailable(e.what());
            }
        }
    }

    void addRefusals(std::span<const Refusal> refusals) override {
        if (refusals.empty()) {
            return;
        }
        std::vector<std::optional<std::string>> bundleIds;
        std::vector<std::string> reasons;
        std::vector<std::int64_t> days, counts;
        for (const Refusal& refusal : refusals) {
            bundleIds.push_back(refusal.bundleId);
            days.push_back(refusal.day);
            reasons.push_back(refusal.reason);
            counts.push_back(refusal.refused);
        }
        const Params values{
            {textArray(bundleIds), int8Array(days), textArray(reasons), int8Array(counts)}};
        writing([&values](PGconn* connection) -> std::int64_t {
            values.exec(connection, "add_refusals", PGRES_COMMAND_OK);
            return 0;
        });
    }

    bool knowsDevice(const std::string& bundleId, const std::string& deviceId) override {
        const Params key{{bundleId, deviceId}};
        // On the primary: a read database may not have the latest commits.
        return readingFrom(pool_, [&key](PGconn* connection) {
            Result row = key.exec(connection, "knows_device", PGRES_TUPLES_OK);
            return PQntuples(row.get()) > 0;
        });
    }

    std::int64_t deleteDevicesLastSeenBefore(TimePoint cutoff, std::size_t limit) override {
        std::int64_t removed = 0;
        for (const std::string& bundleId : appIds()) {
            const auto left = static_cast<std::int64_t>(limit) - removed;
            if (left <= 0) {
                break;
            }
            const Params values{
                {bundleId, int64Param(cutoff.time_since_epoch().count() - kPostgresEpochMicros),
                 int64Param(left)}};
            removed += writing([&values](PGconn* connection) {
                Result count = values.exec(connection, "retire", PGRES_TUPLES_OK);
                return int64At(count.get(), 0, 0);
            });
        }
        return removed;
    }

    std::int64_t eraseDevice(const std::string& deviceId,
                             const std::optional<std::string>& bundleId) override {
        const std::vector<std::string> apps =
            bundleId ? std::vector<std::string>{*bundleId} : appIds();
        return writing([&](PGconn* connection) {
            run(connection, "BEGIN");
            summaries::Deltas deltas;
            std::int64_t removed = 0;
            for (const std::string& app : apps) {
                const Params key{{app, deviceId}};
                Result row = key.exec(connection, "erase_row", PGRES_TUPLES_OK);
                if (PQntuples(row.get()) > 0) {
                    summaries::removeDevice(deltas, app,
                                            {summaries::dayOf(timeAt(row.get(), 0, 0)),
                                             textAt(row.get(), 0, 1), textAt(row.get(), 0, 2)});
                    ++removed;
                }
            }
            if (!deltas.empty()) {
                summaryParams(deltas, 0).exec(connection, "summaries", PGRES_TUPLES_OK);
            }
            run(connection, "COMMIT");
            return removed;
        });
    }

    // The primary's: health is whether commits can be made.
    bool ping() noexcept override {
        try {
            return readingFrom(pool_, [](PGconn* connection) {
                Params{}.exec(connection, "ping", PGRES_TUPLES_OK);
                return true;
            });
        } catch (...) {
            return false;
        }
    }

    Stats stats(const StatsQuery& query) override {
        Params filter{{int64Param(query.from.value_or(std::numeric_limits<std::int64_t>::min())),
                       int64Param(query.to.value_or(std::numeric_limits<std::int64_t>::max()))}};
        const std::string suffix = query.bundleId ? "_app" : "";
        if (query.bundleId) {
            filter.values.emplace_back(*query.bundleId);
        }
        Stats figures = reading([&filter, &suffix](PGconn* connection) {
            // One snapshot for every part.
            run(connection, "BEGIN ISOLATION LEVEL REPEATABLE READ READ ONLY");
            Stats stats;
            Result apps = Params{}.exec(connection, "apps", PGRES_TUPLES_OK);
            for (int row = 0; row < PQntuples(apps.get()); ++row) {
                const PGresult* r = apps.get();
                stats.apps.push_back({textAt(r, row, 0), textAt(r, row, 1), int64At(r, row, 2),
                                      int64At(r, row, 3), int64At(r, row, 4), int64At(r, row, 5),
                                      int64At(r, row, 6)});
            }
            Result days = filter.exec(connection, ("days" + suffix).c_str(), PGRES_TUPLES_OK);
            for (int row = 0; row < PQntuples(days.get()); ++row) {
                const PGresult* r = days.get();
                stats.days.push_back({int64At(r, row, 0), textAt(r, row, 1), int64At(r, row, 2),
                                      int64At(r, row, 3), int64At(r, row, 4), int64At(r, row, 5)});
            }
            stats.versions = valueFigures(connection, ("versions" + suffix).c_str(), filter);
            stats.osVersions = valueFigures(connection, ("os_versions" + suffix).c_str(), filter);
            Result refusals =
                filter.exec(connection, ("refusals" + suffix).c_str(), PGRES_TUPLES_OK);
            for (int row = 0; row < PQntuples(refusals.get()); ++row) {
                const PGresult* r = refusals.get();
                stats.refusals.push_back(
                    {int64At(r, row, 0),
                     PQgetisnull(r, row, 1) != 0 ? std::nullopt : std::optional(textAt(r, row, 1)),
                     textAt(r, row, 2), int64At(r, row, 3)});
            }
            run(connection, "COMMIT");
            return stats;
        });
        if (readPool_) {
            figures.replicationLagSeconds = replicationLag();
        }
        return figures;
    }

    void rebuildSummaries() override {
        try {
            Pool::Lease lease = pool_.acquire(Pool::Use::Commit);
            PGconn* connection = lease.get();
            try {
                run(connection, "BEGIN");
                run(connection, "SET LOCAL statement_timeout = 0");
                // Commits wait meanwhile, so that none adds to what is
                // being recreated.
                run(connection,
                    "LOCK TABLE app_totals, install_days, value_days IN EXCLUSIVE MODE");
                for (const std::string& statement : schema::rebuildStatements(kPostgres)) {
                    run(connection, statement.c_str());
                }
                run(connection, "COMMIT");
            } catch (const StatementFailed&) {
                lease.rollback();
                throw;
            }
        } catch (const StatementFailed& e) {
            throw unavailable(e.what());
        }
    }

    std::vector<SummaryDifference> checkSummaries() override {
        return reading([](PGconn* connection) {
            run(connection, "BEGIN ISOLATION LEVEL REPEATABLE READ READ ONLY");
            run(connection, "SET LOCAL statement_timeout = 0");
            std::vector<SummaryDifference> out;
            for (const std::string& sql : schema::checkStatements(kPostgres)) {
                Result rows = run(connection, sql.c_str(), PGRES_TUPLES_OK);
                const PGresult* r = rows.get();
                for (int row = 0; row < PQntuples(r); ++row) {
                    out.push_back({textAt(r, row, 0), textAt(r, row, 1),
                                   PQgetisnull(r, row, 2) != 0 ? std::nullopt
                                                               : std::optional(int64At(r, row, 2)),
                                   textAt(r, row, 3), int64At(r, row, 4), int64At(r, row, 5)});
                }
            }
            run(connection, "COMMIT");
            return out;
        });
    }

    std::vector<InstallRow> installsAfter(const std::optional<std::string>& bundleId,
                                          const std::optional<InstallKey>& after,
                                          std::size_t limit) override {
        return reading([&](PGconn* connection) {
            return readInstallPage(connection, bundleId, after, limit);
        });
    }
};

}  // namespace

std::unique_ptr<Store> openPostgresStore(const std::string& uri,
                                         const std::optional<std::string>& readUri) {
    return std::make_unique<PostgresStore>(uri, readUri);
}

}  // namespace quillfern::service
