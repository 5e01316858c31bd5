// The PostgreSQL store: a small pool of libpq connections shared by every
// thread, one transaction per commit, one statement per commit writing all
// of its rows. Several service instances may share one database.
//
// Parameters and results travel in PostgreSQL's binary format, so that text
// arrives byte for byte (a NUL byte is refused by the server rather than
// cutting the text short) and times keep their microseconds.
#include <algorithm>
#include <chrono>
#include <random>
#include <thread>
#include <unordered_map>
#include <utility>

#include "postgres_connection.h"
#include "store.h"

namespace quillfern::service {
namespace {

using namespace postgres;  // NOLINT(google-build-using-namespace): this file's own layer

constexpr int kMaxAttempts = 24;  // of a commit that meets a deadlock or serialization failure
constexpr auto kFirstBackoff = std::chrono::milliseconds(1);
constexpr auto kMaxBackoff = std::chrono::milliseconds(100);
constexpr const char* kFetchRows = "FETCH 256 FROM quillfern_installs";
constexpr int kSchemaVersion = 1;
constexpr std::int64_t kSchemaLock = 0x71756c6c66657231;  // pg_advisory_xact_lock key
constexpr const char* kSchema[] = {
    "CREATE TABLE installs ("
    " bundle_id text COLLATE \"C\" NOT NULL,"
    " device_id text COLLATE \"C\" NOT NULL,"
    " first_seen timestamptz NOT NULL,"
    " last_seen timestamptz NOT NULL,"
    " reports bigint NOT NULL CHECK (reports > 0),"
    " app_name text COLLATE \"C\" NOT NULL,"
    " build_version text COLLATE \"C\" NOT NULL,"
    " os_version text COLLATE \"C\" NOT NULL,"
    " model_number text COLLATE \"C\" NOT NULL,"
    " PRIMARY KEY (bundle_id, device_id))",
};

struct Statement {
    const char* name;
    const char* sql;
    std::vector<Oid> types;
};

// The device filter of the stats: one app or all, first seen in [from, to]
// (UTC days since 1970-01-01).
#define QF_FILTERED                                                             \
    "(SELECT bundle_id, build_version, os_version,"                             \
    " ((first_seen AT TIME ZONE 'UTC')::date - DATE '1970-01-01')::int8 AS day" \
    " FROM installs WHERE $1::text IS NULL OR bundle_id = $1) AS f"             \
    " WHERE ($2::int8 IS NULL OR f.day >= $2) AND ($3::int8 IS NULL OR f.day <= $3)"

const std::vector<Statement>& statements() {
    static const std::vector<Statement> all = {
        {"upsert",
         "INSERT INTO installs AS t (bundle_id, device_id, first_seen, last_seen, reports,"
         " app_name, build_version, os_version, model_number)"
         " SELECT u.b, u.d, u.f, u.l, u.r, u.a, u.v, u.o, u.m"
         " FROM unnest($1, $2, $3, $4, $5, $6, $7, $8, $9) WITH ORDINALITY"
         " AS u(b, d, f, l, r, a, v, o, m, n) ORDER BY u.n"
         " ON CONFLICT (bundle_id, device_id) DO UPDATE SET"
         " last_seen = GREATEST(t.last_seen, EXCLUDED.last_seen),"
         " reports = t.reports + EXCLUDED.reports,"
         " app_name = EXCLUDED.app_name, build_version = EXCLUDED.build_version,"
         " os_version = EXCLUDED.os_version, model_number = EXCLUDED.model_number"
         " RETURNING t.bundle_id, t.device_id, t.xmax = 0",
         {kTextArray, kTextArray, kTimestamptzArray, kTimestamptzArray, kInt8Array, kTextArray,
          kTextArray, kTextArray, kTextArray}},
        // Ties of the most recent device go to the smallest DeviceId.
        {"apps",
         "SELECT a.bundle_id, l.app_name, a.installs, a.reports FROM"
         " (SELECT bundle_id, count(*)::int8 AS installs, sum(reports)::int8 AS reports"
         " FROM installs GROUP BY bundle_id) AS a JOIN"
         " (SELECT DISTINCT ON (bundle_id) bundle_id, app_name FROM installs"
         " ORDER BY bundle_id, last_seen DESC, device_id) AS l USING (bundle_id)"
         " ORDER BY a.bundle_id",
         {}},
        {"days",
         "SELECT f.day, f.bundle_id, count(*)::int8 FROM " QF_FILTERED
         " GROUP BY f.day, f.bundle_id ORDER BY f.day, f.bundle_id",
         {kText, kInt8, kInt8}},
        {"versions",
         "SELECT f.bundle_id, f.build_version, count(*)::int8 AS n FROM " QF_FILTERED
         " GROUP BY f.bundle_id, f.build_version ORDER BY f.bundle_id, n DESC, f.build_version",
         {kText, kInt8, kInt8}},
        {"os_versions",
         "SELECT f.bundle_id, f.os_version, count(*)::int8 AS n FROM " QF_FILTERED
         " GROUP BY f.bundle_id, f.os_version ORDER BY f.bundle_id, n DESC, f.os_version",
         {kText, kInt8, kInt8}},
        {"ping", "SELECT 1", {}},
    };
    return all;
}
#undef QF_FILTERED

// A one-dimensional array without NULLs in binary format: a header, then
// each element's length and bytes.
template <typename Element>
std::string binaryArray(std::span<const DeviceUpdate> updates, Oid type, Element element) {
    std::string out;
    putInt32(out, 1);  // dimensions
    putInt32(out, 0);  // no NULLs
    putInt32(out, type);
    putInt32(out, static_cast<std::uint32_t>(updates.size()));
    putInt32(out, 1);  // lower bound
    std::string value;
    for (const auto& update : updates) {
        value.clear();
        element(update, value);
        putInt32(out, static_cast<std::uint32_t>(value.size()));
        out += value;
    }
    return out;
}

std::string textArray(std::span<const DeviceUpdate> updates, std::string Report::*member) {
    return binaryArray(updates, kText, [member](const DeviceUpdate& update, std::string& out) {
        out = update.latest.*member;
    });
}

std::string timeArray(std::span<const DeviceUpdate> updates, TimePoint DeviceUpdate::*member) {
    return binaryArray(
        updates, kTimestamptz, [member](const DeviceUpdate& update, std::string& out) {
            putInt64(out, (update.*member).time_since_epoch().count() - kPostgresEpochMicros);
        });
}

void prepareAll(PGconn* connection) {
    for (const auto& statement : statements()) {
        check(connection,
              PQprepare(connection, statement.name, statement.sql,
                        static_cast<int>(statement.types.size()), statement.types.data()),
              PGRES_COMMAND_OK);
    }
}

// Creates or migrates the schema. Instances starting together take turns
// through an advisory lock held until the transaction ends.
void migrate(PGconn* connection) {
    run(connection, "BEGIN");
    Params{{int64Param(kSchemaLock)}}.execSql(connection, "SELECT pg_advisory_xact_lock($1)",
                                              {kInt8}, PGRES_TUPLES_OK);
    run(connection, "CREATE TABLE IF NOT EXISTS quillfern_schema (version integer NOT NULL)");
    Result stored =
        run(connection, "SELECT max(version)::int8 FROM quillfern_schema", PGRES_TUPLES_OK);
    if (PQgetisnull(stored.get(), 0, 0) != 0) {
        for (const char* sql : kSchema) {
            run(connection, sql);
        }
        Params{{int64Param(kSchemaVersion)}}.execSql(
            connection, "INSERT INTO quillfern_schema (version) VALUES ($1)", {kInt8},
            PGRES_COMMAND_OK);
    } else if (std::int64_t version = int64At(stored.get(), 0, 0); version > kSchemaVersion) {
        throw unavailable("the database's schema is version " + std::to_string(version) +
                          ", newer than this service's " + std::to_string(kSchemaVersion));
    }
    // Migrations from older versions go here, one step each.
    run(connection, "COMMIT");
}

// Which of `updates` were new, from the upsert's (bundle_id, device_id,
// inserted) rows, which need not come back in the order they were written.
std::vector<bool> newDevices(const PGresult* rows, std::span<const DeviceUpdate> updates) {
    auto key = [](const std::string& bundleId, const std::string& deviceId) {
        return std::to_string(bundleId.size()) + ':' + bundleId + deviceId;
    };
    std::unordered_map<std::string, std::size_t> position;
    for (std::size_t i = 0; i < updates.size(); ++i) {
        position.emplace(key(updates[i].latest.bundleId, updates[i].latest.deviceId), i);
    }
    std::vector<bool> fresh(updates.size(), false);
    std::vector<bool> seen(updates.size(), false);
    if (static_cast<std::size_t>(PQntuples(rows)) != updates.size()) {
        throw unavailable("the commit wrote an unexpected number of rows");
    }
    for (int row = 0; row < PQntuples(rows); ++row) {
        auto found = position.find(key(textAt(rows, row, 0), textAt(rows, row, 1)));
        if (found == position.end() || seen[found->second]) {
            throw unavailable("the commit wrote an unexpected row");
        }
        seen[found->second] = true;
        fresh[found->second] = boolAt(rows, row, 2);
    }
    return fresh;
}

void pause(std::chrono::milliseconds& backoff) {
    thread_local std::minstd_rand random(std::random_device{}());
    std::uniform_int_distribution<std::int64_t> spread(0, backoff.count());
    std::this_thread::sleep_for(std::chrono::milliseconds(spread(random)));
    backoff = std::min(backoff * 2, kMaxBackoff);
}

InstallRow installAt(const PGresult* rows, int row) {
    return InstallRow{textAt(rows, row, 0), textAt(rows, row, 1),  timeAt(rows, row, 2),
                      timeAt(rows, row, 3), int64At(rows, row, 4), textAt(rows, row, 5),
                      textAt(rows, row, 6), textAt(rows, row, 7),  textAt(rows, row, 8)};
}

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

class PostgresStore final : public Store {
    Pool pool_;

    // Runs `work` on a pooled connection. A connection found lost is
    // replaced once, unless rows were already handed out (`*delivered`).
    template <typename Work>
    auto reading(Work work, const bool* delivered) {
        for (bool reconnected = false;; reconnected = true) {
            try {
                Pool::Lease lease = pool_.acquire(Pool::Use::Read);
                try {
                    return work(lease.get());
                } catch (const StatementFailed&) {
                    lease.rollback();
                    throw;
                }
            } catch (const StatementFailed& e) {
                if (!e.connectionLost || reconnected || (delivered != nullptr && *delivered)) {
                    throw unavailable(e.what());
                }
            }
        }
    }

  public:
    explicit PostgresStore(const std::string& uri) : pool_(uri, prepareAll) {
        PgConnection connection = pool_.connectBare();
        try {
            migrate(connection.get());
            prepareAll(connection.get());
        } catch (const StatementFailed& e) {
            throw unavailable(e.what());
        }
        pool_.add(std::move(connection));
    }

    std::vector<bool> commit(std::span<const DeviceUpdate> updates) override {
        if (updates.empty()) {
            return {};
        }
        const Params rows{{
            textArray(updates, &Report::bundleId),
            textArray(updates, &Report::deviceId),
            timeArray(updates, &DeviceUpdate::firstAt),
            timeArray(updates, &DeviceUpdate::lastAt),
            binaryArray(updates, kInt8,
                        [](const DeviceUpdate& update, std::string& out) {
                            putInt64(out, update.reports);
                        }),
            textArray(updates, &Report::appName),
            textArray(updates, &Report::buildVersion),
            textArray(updates, &Report::osVersion),
            textArray(updates, &Report::modelNumber),
        }};
        auto backoff = kFirstBackoff;
        bool reconnected = false;
        for (int attempt = 1;; ++attempt) {
            bool committing = false;
            try {
                Pool::Lease lease = pool_.acquire(Pool::Use::Commit);
                try {
                    run(lease.get(), "BEGIN");
                    Result written = rows.exec(lease.get(), "upsert", PGRES_TUPLES_OK);
                    std::vector<bool> fresh = newDevices(written.get(), updates);
                    committing = true;
                    run(lease.get(), "COMMIT");
                    return fresh;
                } catch (const StatementFailed&) {
                    lease.rollback();
                    throw;
                }
            } catch (const StatementFailed& e) {
                // A deadlock or serialization failure rolled everything back:
                // try again. So did a connection lost before COMMIT was sent
                // (a pooled one the server had closed); one lost during COMMIT
                // may or may not have committed, and is not repeated.
                if (retryable(e) && attempt < kMaxAttempts) {
                    pause(backoff);
                    continue;
                }
                if (e.connectionLost && !committing && !reconnected) {
                    reconnected = true;
                    continue;
                }
                throw unavailable(e.what());
            }
        }
    }

    bool ping() noexcept override {
        try {
            return reading(
                [](PGconn* connection) {
                    Params{}.exec(connection, "ping", PGRES_TUPLES_OK);
                    return true;
                },
                nullptr);
        } catch (...) {
            return false;
        }
    }

    Stats stats(const StatsQuery& query) override {
        const Params filter{{query.bundleId,
                             query.from ? std::optional(int64Param(*query.from)) : std::nullopt,
                             query.to ? std::optional(int64Param(*query.to)) : std::nullopt}};
        return reading(
            [&filter](PGconn* connection) {
                // One snapshot for all four parts.
                run(connection, "BEGIN ISOLATION LEVEL REPEATABLE READ READ ONLY");
                Stats stats;
                Result apps = Params{}.exec(connection, "apps", PGRES_TUPLES_OK);
                for (int row = 0; row < PQntuples(apps.get()); ++row) {
                    stats.apps.push_back({textAt(apps.get(), row, 0), textAt(apps.get(), row, 1),
                                          int64At(apps.get(), row, 2),
                                          int64At(apps.get(), row, 3)});
                }
                Result days = filter.exec(connection, "days", PGRES_TUPLES_OK);
                for (int row = 0; row < PQntuples(days.get()); ++row) {
                    stats.days.push_back({int64At(days.get(), row, 0), textAt(days.get(), row, 1),
                                          int64At(days.get(), row, 2)});
                }
                stats.versions = valueFigures(connection, "versions", filter);
                stats.osVersions = valueFigures(connection, "os_versions", filter);
                run(connection, "COMMIT");
                return stats;
            },
            nullptr);
    }

    void forEachInstall(const std::optional<std::string>& bundleId,
                        const std::function<bool(const InstallRow&)>& row) override {
        bool delivered = false;
        reading(
            [&](PGconn* connection) {
                run(connection, "BEGIN READ ONLY");
                // A cursor over the primary key's order, read a batch at a time.
                Params{{bundleId}}.execSql(
                    connection,
                    "DECLARE quillfern_installs NO SCROLL CURSOR FOR"
                    " SELECT bundle_id, device_id, first_seen, last_seen, reports, app_name,"
                    " build_version, os_version, model_number FROM installs"
                    " WHERE $1::text IS NULL OR bundle_id = $1 ORDER BY bundle_id, device_id",
                    {kText}, PGRES_COMMAND_OK);
                for (bool more = true; more;) {
                    Result batch = run(connection, kFetchRows, PGRES_TUPLES_OK);
                    more = PQntuples(batch.get()) > 0;
                    for (int i = 0; more && i < PQntuples(batch.get()); ++i) {
                        delivered = true;
                        more = row(installAt(batch.get(), i));
                    }
                }
                run(connection, "COMMIT");
                return true;
            },
            &delivered);
    }
};

}  // namespace

std::unique_ptr<Store> openPostgresStore(const std::string& uri) {
    return std::make_unique<PostgresStore>(uri);
}

}  // namespace quillfern::service
