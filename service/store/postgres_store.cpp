// The PostgreSQL store: a small pool of libpq connections shared by every
// thread, one transaction per commit, one statement per commit writing all
// of its rows. Several service instances may share one database.
//
// Parameters and results travel in PostgreSQL's binary format, so that text
// arrives byte for byte (a NUL byte is refused by the server rather than
// cutting the text short) and times keep their microseconds.
#include <libpq-fe.h>
#include <poll.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <random>
#include <thread>
#include <unordered_map>
#include <utility>

#include "store.h"

namespace quillfern::service {
namespace {

constexpr std::size_t kMaxConnections = 8;
constexpr auto kConnectionWait = std::chrono::seconds(10);  // for a free pooled connection
constexpr int kMaxAttempts = 12;  // of a commit that meets a deadlock or serialization failure
constexpr auto kFirstBackoff = std::chrono::milliseconds(1);
constexpr auto kMaxBackoff = std::chrono::milliseconds(64);
constexpr const char* kFetchRows = "FETCH 256 FROM quillfern_installs";
constexpr int kSchemaVersion = 1;
constexpr std::int64_t kSchemaLock = 0x71756c6c66657231;  // pg_advisory_xact_lock key
// Used unless the URI sets them: bounded connects and statements, and dead
// TCP peers noticed.
constexpr std::array<std::pair<const char*, const char*>, 6> kDefaults = {{
    {"connect_timeout", "5"},
    {"options", "-c statement_timeout=120000"},
    {"keepalives_idle", "30"},
    {"keepalives_interval", "10"},
    {"keepalives_count", "3"},
    {"tcp_user_timeout", "60000"},
}};

// Type OIDs (catalog/pg_type.h is not part of libpq-dev).
constexpr Oid kInt8 = 20;
constexpr Oid kText = 25;
constexpr Oid kTimestamptz = 1184;
constexpr Oid kTextArray = 1009;
constexpr Oid kInt8Array = 1016;
constexpr Oid kTimestamptzArray = 1185;
// PostgreSQL counts time from 2000-01-01 UTC.
constexpr std::int64_t kPostgresEpochMicros = 946684800LL * 1000000;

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

struct ResultFree {
    void operator()(PGresult* result) const { PQclear(result); }
};
using Result = std::unique_ptr<PGresult, ResultFree>;
struct ConnectionFree {
    void operator()(PGconn* connection) const { PQfinish(connection); }
};
using Connection = std::unique_ptr<PGconn, ConnectionFree>;

// A failed statement, with its SQLSTATE (empty when the failure was libpq's,
// such as a lost connection).
class StatementFailed : public std::runtime_error {
  public:
    StatementFailed(const std::string& message, std::string state, bool lost)
        : std::runtime_error(message), sqlState(std::move(state)), connectionLost(lost) {}
    std::string sqlState;
    bool connectionLost;
};

// libpq's messages span lines; the service logs one line per problem.
std::string oneLine(const char* text) {
    std::string line = text != nullptr ? text : "";
    std::replace(line.begin(), line.end(), '\n', ' ');
    while (!line.empty() && line.back() == ' ') {
        line.pop_back();
    }
    return line.empty() ? "unknown error" : line;
}

StoreUnavailable unavailable(const std::string& what) {
    return StoreUnavailable("PostgreSQL: " + what);
}

bool retryable(const StatementFailed& e) {
    return e.sqlState == "40P01" || e.sqlState == "40001";
}

Result check(PGconn* connection, PGresult* raw, ExecStatusType expected) {
    Result result(raw);
    if (result && PQresultStatus(result.get()) == expected) {
        return result;
    }
    const char* state = result ? PQresultErrorField(result.get(), PG_DIAG_SQLSTATE) : nullptr;
    const char* message = result ? PQresultErrorMessage(result.get()) : PQerrorMessage(connection);
    throw StatementFailed(oneLine(message), state != nullptr ? state : "",
                          PQstatus(connection) != CONNECTION_OK);
}

// A statement without parameters (BEGIN, COMMIT, ...), still through the
// extended protocol, which runs exactly one statement.
Result run(PGconn* connection, const char* sql, ExecStatusType expected = PGRES_COMMAND_OK) {
    return check(connection,
                 PQexecParams(connection, sql, 0, nullptr, nullptr, nullptr, nullptr, 1), expected);
}

// Parameters, each in binary format; an absent one is SQL NULL.
struct Params {
    std::vector<std::optional<std::string>> values;

    Result exec(PGconn* connection, const char* statement, ExecStatusType expected) const {
        std::vector<const char*> pointers;
        std::vector<int> lengths;
        std::vector<int> formats(values.size(), 1);
        for (const auto& value : values) {
            pointers.push_back(value ? value->data() : nullptr);
            lengths.push_back(value ? static_cast<int>(value->size()) : 0);
        }
        return check(connection,
                     PQexecPrepared(connection, statement, static_cast<int>(values.size()),
                                    pointers.data(), lengths.data(), formats.data(), 1),
                     expected);
    }

    // The same for a statement used once per connection or per call.
    Result execSql(PGconn* connection, const char* sql, const std::vector<Oid>& types,
                   ExecStatusType expected) const {
        std::vector<const char*> pointers;
        std::vector<int> lengths;
        std::vector<int> formats(values.size(), 1);
        for (const auto& value : values) {
            pointers.push_back(value ? value->data() : nullptr);
            lengths.push_back(value ? static_cast<int>(value->size()) : 0);
        }
        return check(connection,
                     PQexecParams(connection, sql, static_cast<int>(values.size()), types.data(),
                                  pointers.data(), lengths.data(), formats.data(), 1),
                     expected);
    }
};

void putInt32(std::string& out, std::uint32_t value) {
    for (int shift = 24; shift >= 0; shift -= 8) {
        out += static_cast<char>((value >> shift) & 0xffU);
    }
}
void putInt64(std::string& out, std::int64_t value) {
    auto bits = static_cast<std::uint64_t>(value);
    putInt32(out, static_cast<std::uint32_t>(bits >> 32));
    putInt32(out, static_cast<std::uint32_t>(bits));
}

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

std::string int64Param(std::int64_t value) {
    std::string out;
    putInt64(out, value);
    return out;
}

// Readers of binary result cells.
std::string textAt(const PGresult* result, int row, int column) {
    return {PQgetvalue(result, row, column),
            static_cast<std::size_t>(PQgetlength(result, row, column))};
}
std::int64_t int64At(const PGresult* result, int row, int column) {
    if (PQgetlength(result, row, column) != 8) {
        throw unavailable("unexpected value in a result");
    }
    const auto* bytes = reinterpret_cast<const unsigned char*>(  // NOLINT: libpq's bytes
        PQgetvalue(result, row, column));
    std::uint64_t bits = 0;
    for (int i = 0; i < 8; ++i) {
        bits = (bits << 8) | bytes[i];  // NOLINT(cppcoreguidelines-pro-bounds-pointer-arithmetic)
    }
    return static_cast<std::int64_t>(bits);
}
TimePoint timeAt(const PGresult* result, int row, int column) {
    return TimePoint(
        std::chrono::microseconds(int64At(result, row, column) + kPostgresEpochMicros));
}
bool boolAt(const PGresult* result, int row, int column) {
    return PQgetlength(result, row, column) == 1 && *PQgetvalue(result, row, column) != 0;
}

void ignoreNotice(void* /*arg*/, const char* /*message*/) {}

// An idle pooled connection that has something to read was told goodbye
// (the server shut down or ended the session): it is not worth a try.
bool looksAlive(PGconn* connection) {
    if (PQstatus(connection) != CONNECTION_OK || PQtransactionStatus(connection) != PQTRANS_IDLE) {
        return false;
    }
    pollfd socket{PQsocket(connection), POLLIN, 0};
    return poll(&socket, 1, 0) == 0;
}

void prepareAll(PGconn* connection) {
    for (const auto& statement : statements()) {
        check(connection,
              PQprepare(connection, statement.name, statement.sql,
                        static_cast<int>(statement.types.size()), statement.types.data()),
              PGRES_COMMAND_OK);
    }
}

class Pool {
  public:
    explicit Pool(std::string uri) : uri_(std::move(uri)) {}

    // A connection lent to one thread; back to the pool when it goes, unless
    // it is broken or inside a transaction.
    class Lease {
      public:
        Lease(Pool& pool, Connection connection)
            : pool_(&pool), connection_(std::move(connection)) {}
        Lease(Lease&& other) noexcept
            : pool_(std::exchange(other.pool_, nullptr)),
              connection_(std::move(other.connection_)) {}
        Lease& operator=(Lease&&) = delete;
        Lease(const Lease&) = delete;
        Lease& operator=(const Lease&) = delete;
        ~Lease() {
            if (pool_ != nullptr) {
                pool_->giveBack(std::move(connection_));
            }
        }
        PGconn* get() const { return connection_.get(); }

        // Ends a failed transaction so that the connection can be used again.
        void rollback() noexcept {
            PGconn* connection = connection_.get();
            if (PQstatus(connection) == CONNECTION_OK &&
                PQtransactionStatus(connection) != PQTRANS_IDLE) {
                PQclear(
                    PQexecParams(connection, "ROLLBACK", 0, nullptr, nullptr, nullptr, nullptr, 1));
            }
        }

      private:
        Pool* pool_;
        Connection connection_;
    };

    Lease acquire() {
        std::unique_lock lock(mutex_);
        const auto deadline = std::chrono::steady_clock::now() + kConnectionWait;
        for (;;) {
            while (!idle_.empty()) {
                Connection connection = std::move(idle_.back());
                idle_.pop_back();
                if (looksAlive(connection.get())) {
                    return {*this, std::move(connection)};
                }
                --open_;
            }
            if (open_ < kMaxConnections) {
                ++open_;
                lock.unlock();
                try {
                    return {*this, connect()};
                } catch (...) {
                    lock.lock();
                    --open_;
                    available_.notify_one();
                    throw;
                }
            }
            if (available_.wait_until(lock, deadline) == std::cv_status::timeout) {
                throw unavailable("every connection is busy");
            }
        }
    }

    // A new connection with every statement prepared.
    Connection connect() {
        Connection connection = connectBare();
        try {
            prepareAll(connection.get());
        } catch (const StatementFailed& e) {
            throw unavailable(e.what());
        }
        return connection;
    }

    // A new connection, before the schema exists.
    Connection connectBare() {
        std::vector<const char*> keys;
        std::vector<const char*> values;
        for (const auto& [key, value] : kDefaults) {
            keys.push_back(key);
            values.push_back(value);
        }
        // The URI's own settings replace the defaults above; the client
        // encoding that follows it replaces the URI's.
        keys.push_back("dbname");
        values.push_back(uri_.c_str());
        keys.push_back("client_encoding");
        values.push_back("UTF8");
        keys.push_back(nullptr);
        values.push_back(nullptr);
        Connection connection(PQconnectdbParams(keys.data(), values.data(), 1));
        if (!connection) {
            throw unavailable("out of memory");
        }
        if (PQstatus(connection.get()) != CONNECTION_OK) {
            throw unavailable(oneLine(PQerrorMessage(connection.get())));
        }
        PQsetNoticeProcessor(connection.get(), ignoreNotice, nullptr);
        const char* encoding = PQparameterStatus(connection.get(), "server_encoding");
        if (encoding == nullptr || std::strcmp(encoding, "UTF8") != 0) {
            throw unavailable(std::string("the database's encoding is ") +
                              (encoding != nullptr ? encoding : "unknown") +
                              ", not UTF8 (create it with ENCODING 'UTF8')");
        }
        const char* integerTimes = PQparameterStatus(connection.get(), "integer_datetimes");
        if (integerTimes == nullptr || std::strcmp(integerTimes, "on") != 0) {
            throw unavailable("the server does not keep times as integers");
        }
        return connection;
    }

    void add(Connection connection) {
        std::lock_guard lock(mutex_);
        ++open_;
        idle_.push_back(std::move(connection));
    }

  private:
    void giveBack(Connection connection) {
        std::lock_guard lock(mutex_);
        if (connection && PQstatus(connection.get()) == CONNECTION_OK &&
            PQtransactionStatus(connection.get()) == PQTRANS_IDLE) {
            idle_.push_back(std::move(connection));
        } else {
            --open_;
        }
        available_.notify_one();
    }

    const std::string uri_;
    std::mutex mutex_;
    std::condition_variable available_;
    std::vector<Connection> idle_;
    std::size_t open_ = 0;  // idle and lent
};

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
    std::uniform_int_distribution<std::int64_t> spread(backoff.count() / 2, backoff.count());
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
                Pool::Lease lease = pool_.acquire();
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
    explicit PostgresStore(const std::string& uri) : pool_(uri) {
        Connection connection = pool_.connectBare();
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
                Pool::Lease lease = pool_.acquire();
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
