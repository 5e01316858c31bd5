// The reads benchmark's own tools (bench/service/run_reads_bench.sh):
//
//   quillfern_bench_reads seed DATABASE_URL FROM TO
//     Adds the stored devices FROM..TO-1 to the database (made through the
//     service's store when new) in one transaction of the database's own
//     SQL (a million rows a transaction on PostgreSQL), then rebuilds the summaries from the rows
//     with the schema's own statements in another, and gives each first sight its report. Device n
//     belongs to app n % 1000 and is first seen on one of the 1,095 days that end today, spread so
//     that every app has devices on every day from 1.1 million devices on.
//
//   quillfern_bench_reads floor DATABASE_URL BUNDLE_ID FROM_DAY TO_DAY RUNS
//     The floor of /api/stats: the summary rows an answer needs, read with
//     the database's own client library in one read transaction, RUNS
//     times, for one app (all time) and for every app over FROM_DAY..TO_DAY
//     (UTC days since 1970-01-01). Prints one JSON line with p50 and p99.
#include <libpq-fe.h>
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "store/schema.h"
#include "store/store.h"

namespace {

constexpr long long kApps = 1000;
constexpr long long kDays = 1095;
constexpr long long kMicrosPerDay = 86'400'000'000LL;

long long todayDay() {
    using namespace std::chrono;
    return floor<days>(system_clock::now()).time_since_epoch().count();
}

bool isSqlite(const std::string& url) {
    return url.rfind("sqlite:", 0) == 0;
}

// The devices [from, to) as one INSERT ... SELECT over a series, in each
// database's SQL. $FIRST is the first of the 1,095 days.
std::string rowsSql(bool sqlite, long long from, long long to) {
    const std::string firstDay = std::to_string(todayDay() - kDays + 1);
    const std::string day = "((n / " + std::to_string(kApps) + ") * 389 + (n % " +
                            std::to_string(kApps) + ") * 7) % " + std::to_string(kDays);
    const std::string seen = "((" + firstDay + " + " + day + ") * " +
                             std::to_string(kMicrosPerDay) + " + (n % 86400) * 1000000)";
    if (sqlite) {
        return "WITH RECURSIVE s(n) AS (SELECT " + std::to_string(from) +
               " UNION ALL SELECT n + 1 FROM s WHERE n + 1 < " + std::to_string(to) +
               ") INSERT INTO installs (bundle_id, device_id, first_seen, last_seen, reports,"
               " app_name, build_version, os_version, model_number)"
               " SELECT printf('com.example.app%04d', n % 1000),"
               " printf('%08X-0000-4000-8000-%012X', (n * 2654435761) % 4294967296, n), " +
               seen + ", " + seen +
               ", 1, 'App ' || (n % 1000),"
               " printf('%d.%d', 1 + " +
               day + " * 3 / " + std::to_string(kDays) +
               ", n % 4), printf('%d.0', 12 + n % 5), '' FROM s";
    }
    const std::string time = "to_timestamp(" + seen + " / 1e6)";
    return "INSERT INTO installs (bundle_id, device_id, first_seen, last_seen, reports,"
           " app_name, build_version, os_version, model_number)"
           " SELECT 'com.example.app' || lpad((n % 1000)::text, 4, '0'),"
           " upper(lpad(to_hex((n * 2654435761) % 4294967296), 8, '0')) || '-0000-4000-8000-' ||"
           " upper(lpad(to_hex(n), 12, '0')), " +
           time + ", " + time +
           ", 1, 'App ' || (n % 1000),"
           " (1 + " +
           day + " * 3 / " + std::to_string(kDays) +
           ")::text || '.' || (n % 4)::text, (12 + n % 5)::text || '.0', ''"
           " FROM generate_series(" +
           std::to_string(from) + "::int8, " + std::to_string(to - 1) + "::int8) AS g(n)";
}

// After the summaries are rebuilt from the rows: one report per first
// sight, on that day.
const std::vector<std::string> kReportSql = {
    "DELETE FROM report_days",
    "INSERT INTO report_days (bundle_id, day, shard, reports, repeat_reports, unidentified)"
    " SELECT bundle_id, day, shard, installs, 0, 0 FROM install_days",
    "UPDATE app_totals SET reports = installs, repeat_reports = 0",
};

class Sqlite {
  public:
    explicit Sqlite(const std::string& path) {
        if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
            throw std::runtime_error("cannot open " + path);
        }
        sqlite3_busy_timeout(db_, 10000);
    }
    ~Sqlite() { sqlite3_close_v2(db_); }
    Sqlite(const Sqlite&) = delete;
    Sqlite& operator=(const Sqlite&) = delete;
    void exec(const std::string& sql) {
        char* error = nullptr;
        if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &error) != SQLITE_OK) {
            const std::string text = error != nullptr ? error : "?";
            sqlite3_free(error);
            throw std::runtime_error(text + " in " + sql.substr(0, 80));
        }
    }
    sqlite3* get() const { return db_; }

  private:
    sqlite3* db_ = nullptr;
};

class Postgres {
  public:
    explicit Postgres(const std::string& uri) : connection_(PQconnectdb(uri.c_str())) {
        if (PQstatus(connection_) != CONNECTION_OK) {
            throw std::runtime_error(PQerrorMessage(connection_));
        }
    }
    ~Postgres() { PQfinish(connection_); }
    Postgres(const Postgres&) = delete;
    Postgres& operator=(const Postgres&) = delete;
    void exec(const std::string& sql) {
        PGresult* result = PQexec(connection_, sql.c_str());
        const ExecStatusType status = PQresultStatus(result);
        PQclear(result);
        if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) {
            throw std::runtime_error(std::string(PQerrorMessage(connection_)) + " in " +
                                     sql.substr(0, 80));
        }
    }
    PGconn* get() const { return connection_; }

  private:
    PGconn* connection_;
};

int seed(const std::string& url, long long from, long long to) {
    using quillfern::service::schema::Dialect;
    const auto started = std::chrono::steady_clock::now();
    quillfern::service::openStore(url);  // the schema, when the database is new
    std::chrono::steady_clock::time_point rows;
    // The summaries by the schema's own rebuild, in the generator's
    // connection (tuned for one large transaction), then a report per first
    // sight.
    std::vector<std::string> summaries = quillfern::service::schema::rebuildStatements(
        isSqlite(url) ? Dialect::Sqlite : Dialect::Postgres);
    summaries.insert(summaries.end(), kReportSql.begin(), kReportSql.end());
    if (isSqlite(url)) {
        Sqlite db(url.substr(7));
        // A generator's file: nothing to recover should it stop half way.
        db.exec("PRAGMA journal_mode = OFF");
        db.exec("PRAGMA synchronous = OFF");
        db.exec("PRAGMA cache_size = -1000000");
        db.exec("PRAGMA temp_store = MEMORY");
        db.exec("BEGIN");
        db.exec(rowsSql(true, from, to));
        db.exec("COMMIT");
        rows = std::chrono::steady_clock::now();
        db.exec("BEGIN");
        for (const std::string& sql : summaries) {
            db.exec(sql);
        }
        db.exec("COMMIT");
        db.exec("PRAGMA journal_mode = WAL");
    } else {
        Postgres db(url);
        db.exec("SET synchronous_commit = off");
        db.exec("SET maintenance_work_mem = '512MB'");
        db.exec("SET work_mem = '256MB'");
        // A million rows a transaction, each checkpointed, so that the log
        // does not hold the whole load at once.
        for (long long start = from; start < to; start += 1'000'000) {
            db.exec("BEGIN");
            db.exec(rowsSql(false, start, std::min(to, start + 1'000'000)));
            db.exec("COMMIT");
            db.exec("CHECKPOINT");
        }
        rows = std::chrono::steady_clock::now();
        db.exec("BEGIN");
        for (const std::string& sql : summaries) {
            db.exec(sql);
        }
        db.exec("COMMIT");
        db.exec("VACUUM ANALYZE");
        // The generator's writes on disk now, not in a checkpoint during
        // the measurements.
        db.exec("CHECKPOINT");
    }
    const auto done = std::chrono::steady_clock::now();
    std::printf("{\"from\":%lld,\"to\":%lld,\"rows_s\":%.1f,\"summaries_s\":%.1f}\n", from, to,
                std::chrono::duration<double>(rows - started).count(),
                std::chrono::duration<double>(done - rows).count());
    return 0;
}

// The summary rows of an answer: every app's totals, and the days and
// values of the selection.
std::vector<std::string> floorSql(bool oneApp, bool numbered) {
    const std::string p1 = numbered ? "$1" : "?1";
    const std::string p2 = numbered ? "$2" : "?2";
    const std::string where =
        oneApp ? " WHERE bundle_id = " + p1 : " WHERE day BETWEEN " + p1 + " AND " + p2;
    return {
        "SELECT bundle_id, shard, installs, reports, repeat_reports, unidentified, refused"
        " FROM app_totals",
        "SELECT bundle_id, day, shard, installs FROM install_days" + where,
        "SELECT bundle_id, day, shard, reports, repeat_reports, unidentified FROM report_days" +
            where,
        "SELECT bundle_id, kind, day, value, shard, installs FROM value_days" + where,
    };
}

struct Percentiles {
    double p50 = 0;
    double p99 = 0;
    long long rows = 0;
};

Percentiles timed(int runs, const std::function<long long()>& read) {
    std::vector<double> micros;
    long long rows = 0;
    for (int i = 0; i < runs + 5; ++i) {  // five to warm up
        const auto start = std::chrono::steady_clock::now();
        rows = read();
        const auto end = std::chrono::steady_clock::now();
        if (i >= 5) {
            micros.push_back(std::chrono::duration<double, std::micro>(end - start).count());
        }
    }
    std::sort(micros.begin(), micros.end());
    const auto at = [&](double q) {
        return micros[std::min(micros.size() - 1, static_cast<std::size_t>(q * micros.size()))];
    };
    return {at(0.5), at(0.99), rows};
}

long long readSqlite(sqlite3* db, const std::vector<std::string>& sql,
                     const std::vector<std::string>& params) {
    long long rows = 0;
    sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
    for (const std::string& text : sql) {
        sqlite3_stmt* statement = nullptr;
        if (sqlite3_prepare_v3(db, text.c_str(), -1, 0, &statement, nullptr) != SQLITE_OK) {
            throw std::runtime_error(sqlite3_errmsg(db));
        }
        for (int i = 0; i < sqlite3_bind_parameter_count(statement); ++i) {
            sqlite3_bind_text(statement, i + 1, params[static_cast<std::size_t>(i)].c_str(), -1,
                              SQLITE_TRANSIENT);
        }
        while (sqlite3_step(statement) == SQLITE_ROW) {
            ++rows;
        }
        sqlite3_finalize(statement);
    }
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    return rows;
}

long long readPostgres(PGconn* connection, const std::vector<std::string>& sql,
                       const std::vector<std::string>& params) {
    long long rows = 0;
    PQclear(PQexec(connection, "BEGIN ISOLATION LEVEL REPEATABLE READ READ ONLY"));
    for (const std::string& text : sql) {
        const int count = text.find("$2") != std::string::npos   ? 2
                          : text.find("$1") != std::string::npos ? 1
                                                                 : 0;
        std::vector<const char*> values;
        for (int i = 0; i < count; ++i) {
            values.push_back(params[static_cast<std::size_t>(i)].c_str());
        }
        PGresult* result = PQexecParams(connection, text.c_str(), count, nullptr, values.data(),
                                        nullptr, nullptr, 1);
        if (PQresultStatus(result) != PGRES_TUPLES_OK) {
            const std::string error = PQerrorMessage(connection);
            PQclear(result);
            throw std::runtime_error(error);
        }
        rows += PQntuples(result);
        PQclear(result);
    }
    PQclear(PQexec(connection, "COMMIT"));
    return rows;
}

int floor(const std::string& url, const std::string& bundleId, const std::string& fromDay,
          const std::string& toDay, int runs) {
    Percentiles app;
    Percentiles days;
    if (isSqlite(url)) {
        Sqlite db(url.substr(7));
        app = timed(runs, [&] { return readSqlite(db.get(), floorSql(true, false), {bundleId}); });
        days = timed(runs, [&] {
            return readSqlite(db.get(), floorSql(false, false), {fromDay, toDay});
        });
    } else {
        Postgres db(url);
        app = timed(runs, [&] { return readPostgres(db.get(), floorSql(true, true), {bundleId}); });
        days = timed(runs, [&] {
            return readPostgres(db.get(), floorSql(false, true), {fromDay, toDay});
        });
    }
    std::printf(
        "{\"app_p50_us\":%.0f,\"app_p99_us\":%.0f,\"app_rows\":%lld,"
        "\"days_p50_us\":%.0f,\"days_p99_us\":%.0f,\"days_rows\":%lld}\n",
        app.p50, app.p99, app.rows, days.p50, days.p99, days.rows);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    try {
        const std::vector<std::string> args(argv + 1, argv + argc);
        if (args.size() == 4 && args[0] == "seed") {
            return seed(args[1], std::stoll(args[2]), std::stoll(args[3]));
        }
        if (args.size() == 6 && args[0] == "floor") {
            return floor(args[1], args[2], args[3], args[4], std::stoi(args[5]));
        }
        std::fprintf(stderr,
                     "usage: quillfern_bench_reads seed DATABASE_URL FROM TO\n"
                     "       quillfern_bench_reads floor DATABASE_URL BUNDLE_ID FROM_DAY TO_DAY "
                     "RUNS\n");
        return 2;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "quillfern_bench_reads: %s\n", e.what());
        return 1;
    }
}
