// The migrations, in order. A migration once released never changes: a new
// schema is a new migration at the end.
#include "store/schema.h"

#include <tuple>
#include <utility>

namespace quillfern::service::schema {

namespace {

bool isSqlite(Dialect dialect) {
    return dialect == Dialect::Sqlite;
}

// Column types. PostgreSQL's text compares as bytes (COLLATE "C"), as
// SQLite's does.
struct Types {
    std::string text;
    std::string int8;
    std::string tableEnd;  // after the closing parenthesis
};
Types types(Dialect dialect) {
    if (isSqlite(dialect)) {
        return {"TEXT", "INTEGER", " WITHOUT ROWID"};
    }
    return {"text COLLATE \"C\"", "bigint", ""};
}

// Version 1: the devices, as the service's first release made them.
std::vector<std::string> installsTable(Dialect dialect) {
    if (isSqlite(dialect)) {
        return {R"sql(CREATE TABLE installs (
    bundle_id     TEXT    NOT NULL,
    device_id     TEXT    NOT NULL,
    first_seen    INTEGER NOT NULL,
    last_seen     INTEGER NOT NULL,
    reports       INTEGER NOT NULL,
    app_name      TEXT    NOT NULL,
    build_version TEXT    NOT NULL,
    os_version    TEXT    NOT NULL,
    model_number  TEXT    NOT NULL,
    PRIMARY KEY (bundle_id, device_id)
) WITHOUT ROWID)sql",
                "CREATE INDEX installs_by_first_seen ON installs (bundle_id, first_seen)",
                "CREATE INDEX installs_by_last_seen ON installs (bundle_id, last_seen)"};
    }
    return {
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
        " PRIMARY KEY (bundle_id, device_id))"};
}

// Version 2: PostgreSQL gets the secondary indexes that SQLite has had
// since version 1. A WITHOUT ROWID table's index also holds the primary
// key's columns; the PostgreSQL ones name device_id for the same order.
std::vector<std::string> secondaryIndexes(Dialect dialect) {
    if (isSqlite(dialect)) {
        return {};
    }
    return {"CREATE INDEX installs_by_first_seen ON installs (bundle_id, first_seen, device_id)",
            "CREATE INDEX installs_by_last_seen ON installs (bundle_id, last_seen, device_id)"};
}

// The devices the summaries count: the rows, and with `withRetired` the
// devices that retention removed (version 5 on). Columns bundle_id, day
// (of first sight), build_version, os_version, n (devices).
std::string countedDevices(Dialect dialect, bool withRetired) {
    std::string out = "SELECT bundle_id, " + dayOf(dialect, "first_seen") +
                      " AS day, build_version, os_version, 1 AS n FROM installs";
    if (withRetired) {
        out +=
            " UNION ALL SELECT bundle_id, day, build_version, os_version, devices"
            " FROM retired_devices";
    }
    return out;
}

// The installs of each app in shard 0 of app_totals; the other figures of
// a new row are 0.
std::string appInstallsFromRows(Dialect dialect, bool withRetired) {
    return "INSERT INTO app_totals (bundle_id, shard, installs, reports, repeat_reports,"
           " unidentified, refused) SELECT bundle_id, 0, sum(n), 0, 0, 0, 0 FROM (" +
           countedDevices(dialect, withRetired) +
           ") AS c WHERE true GROUP BY bundle_id ON CONFLICT (bundle_id, shard)"
           " DO UPDATE SET installs = excluded.installs";
}

// install_days and value_days, in shard 0.
std::vector<std::string> daysFromRows(Dialect dialect, bool withRetired) {
    const std::string from = " FROM (" + countedDevices(dialect, withRetired) + ") AS c";
    std::vector<std::string> out = {
        "INSERT INTO install_days (bundle_id, day, shard, installs) SELECT bundle_id, day, 0,"
        " sum(n)" +
            from + " GROUP BY 1, 2",
    };
    for (const auto& [kind, column] :
         {std::pair{"b", "build_version"}, std::pair{"o", "os_version"}}) {
        out.push_back(std::string("INSERT INTO value_days (bundle_id, kind, day, value, shard,"
                                  " installs) SELECT bundle_id, '") +
                      kind + "', day, " + column + ", 0, sum(n)" + from + " GROUP BY 1, 3, 4");
    }
    return out;
}

// Recreates the summaries the counted devices determine.
std::vector<std::string> rebuildFrom(Dialect dialect, bool withRetired) {
    std::vector<std::string> out = {
        "UPDATE app_totals SET installs = 0",
        appInstallsFromRows(dialect, withRetired),
        "DELETE FROM install_days",
        "DELETE FROM value_days",
    };
    for (std::string& statement : daysFromRows(dialect, withRetired)) {
        out.push_back(std::move(statement));
    }
    return out;
}

// Version 3: the summaries, filled from the rows.
std::vector<std::string> summaries(Dialect dialect) {
    const Types t = types(dialect);
    std::vector<std::string> out = {
        "CREATE TABLE app_totals (bundle_id " + t.text + " NOT NULL, shard integer NOT NULL," +
            " installs " + t.int8 + " NOT NULL, reports " + t.int8 + " NOT NULL," +
            " repeat_reports " + t.int8 + " NOT NULL, unidentified " + t.int8 + " NOT NULL," +
            " refused " + t.int8 + " NOT NULL, PRIMARY KEY (bundle_id, shard))" + t.tableEnd,
        "CREATE TABLE install_days (bundle_id " + t.text + " NOT NULL, day " + t.int8 +
            " NOT NULL, shard integer NOT NULL, installs " + t.int8 +
            " NOT NULL, PRIMARY KEY (bundle_id, day, shard))" + t.tableEnd,
        "CREATE TABLE report_days (bundle_id " + t.text + " NOT NULL, day " + t.int8 +
            " NOT NULL, shard integer NOT NULL, reports " + t.int8 + " NOT NULL, repeat_reports " +
            t.int8 + " NOT NULL, unidentified " + t.int8 +
            " NOT NULL, PRIMARY KEY (bundle_id, day, shard))" + t.tableEnd,
        "CREATE TABLE value_days (bundle_id " + t.text + " NOT NULL, kind " + t.text +
            " NOT NULL, day " + t.int8 + " NOT NULL, value " + t.text +
            " NOT NULL, shard integer NOT NULL, installs " + t.int8 +
            " NOT NULL, PRIMARY KEY (bundle_id, kind, day, value, shard))" + t.tableEnd,
        // A NULL bundle_id is "other". SQLite's unique index holds NULLs
        // apart: its store updates before it inserts, under its one writer.
        "CREATE TABLE refusal_days (bundle_id " + t.text + ", day " + t.int8 +
            " NOT NULL, reason " + t.text + " NOT NULL, refused " + t.int8 + " NOT NULL)",
        std::string(
            "CREATE UNIQUE INDEX refusal_days_key ON refusal_days (bundle_id, day, reason)") +
            (isSqlite(dialect) ? "" : " NULLS NOT DISTINCT"),
        // Stats over a range of days for every app read these.
        "CREATE INDEX install_days_by_day ON install_days (day, bundle_id)",
        "CREATE INDEX report_days_by_day ON report_days (day, bundle_id)",
        "CREATE INDEX value_days_by_day ON value_days (kind, day, bundle_id)",
        "CREATE INDEX refusal_days_by_day ON refusal_days (day)",
        // The reports of a 1.0.x database: all-time only, every report
        // beyond a device's first a repeat.
        std::string("INSERT INTO app_totals (bundle_id, shard, installs, reports, repeat_reports,"
                    " unidentified, refused) SELECT bundle_id, 0, count(*), sum(reports),"
                    " sum(reports) - count(*), 0, 0 FROM installs GROUP BY bundle_id"),
    };
    for (std::string& statement : daysFromRows(dialect, false)) {
        out.push_back(std::move(statement));
    }
    return out;
}

// Whether `expression` is the library's DeviceId form, 8-4-4-4-12
// upper-case hexadecimal digits.
std::string isDeviceIdForm(Dialect dialect, const std::string& expression) {
    if (isSqlite(dialect)) {
        std::string pattern;
        for (const int digits : {8, 4, 4, 4, 12}) {
            if (!pattern.empty()) {
                pattern += "-";
            }
            for (int i = 0; i < digits; ++i) {
                pattern += "[0-9A-F]";
            }
        }
        return expression + " GLOB '" + pattern + "'";
    }
    return expression + " ~ '^[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}$'";
}

// Version 4: DeviceIds as the service now takes them. The rows of one
// hexadecimal id in several cases become one row under the upper-case id
// (first seen the earliest, last seen the latest, the reports added, the
// members of the latest), whose reports beyond the first are repeats; an
// id in lower case alone becomes upper case. Rows of "Default Device ID"
// go: their reports count as the app's unidentified ones, none of them as
// an install or a repeat. Other ids stay as they are. The summaries that
// the rows determine are then made again; the reports per day keep what
// they held (the days of a row's reports are not stored).
std::vector<std::string> deviceIds(Dialect dialect) {
    const std::string upperForm = isDeviceIdForm(dialect, "upper(device_id)");
    auto latest = [](const char* column) {
        return std::string("(SELECT i.") + column +
               " FROM installs AS i WHERE i.bundle_id = g.bundle_id AND upper(i.device_id) = g.id"
               " ORDER BY i.last_seen DESC, i.device_id LIMIT 1) AS " +
               column;
    };
    std::vector<std::string> out = {
        "CREATE TEMPORARY TABLE device_id_merges AS SELECT g.bundle_id, g.id, g.variants,"
        " g.first_seen, g.last_seen, g.reports, " +
            latest("app_name") + ", " + latest("build_version") + ", " + latest("os_version") +
            ", " + latest("model_number") +
            " FROM (SELECT bundle_id, upper(device_id) AS id, count(*) AS variants,"
            " min(first_seen) AS first_seen, max(last_seen) AS last_seen,"
            " sum(reports) AS reports FROM installs WHERE " +
            upperForm +
            " GROUP BY bundle_id, upper(device_id)"
            " HAVING count(*) > 1 OR max(device_id) <> upper(max(device_id))) AS g",
        std::string(
            "INSERT INTO app_totals (bundle_id, shard, installs, reports, repeat_reports,"
            " unidentified, refused) SELECT bundle_id, 0, 0, 0, sum(variants - 1), 0, 0"
            " FROM device_id_merges WHERE true GROUP BY bundle_id ON CONFLICT (bundle_id, shard)"
            " DO UPDATE SET repeat_reports = app_totals.repeat_reports + excluded.repeat_reports"),
        "DELETE FROM installs WHERE " + upperForm +
            " AND EXISTS (SELECT 1 FROM device_id_merges AS m"
            " WHERE m.bundle_id = installs.bundle_id AND m.id = upper(installs.device_id))",
        std::string(
            "INSERT INTO installs (bundle_id, device_id, first_seen, last_seen, reports, app_name,"
            " build_version, os_version, model_number) SELECT bundle_id, id, first_seen, last_seen,"
            " reports, app_name, build_version, os_version, model_number FROM device_id_merges"),
        "DROP TABLE device_id_merges",
        std::string("INSERT INTO app_totals (bundle_id, shard, installs, reports, repeat_reports,"
                    " unidentified, refused) SELECT bundle_id, 0, 0, 0, count(*) - sum(reports),"
                    " sum(reports), 0 FROM installs WHERE device_id = '") +
            kUnidentifiedDeviceId +
            "' GROUP BY bundle_id ON CONFLICT (bundle_id, shard) DO UPDATE SET"
            " repeat_reports = app_totals.repeat_reports + excluded.repeat_reports,"
            " unidentified = app_totals.unidentified + excluded.unidentified",
        std::string("DELETE FROM installs WHERE device_id = '") + kUnidentifiedDeviceId + "'",
    };
    for (std::string& statement : rebuildFrom(dialect, false)) {
        out.push_back(std::move(statement));
    }
    return out;
}

// Version 5: PostgreSQL's commit groups. Each commit writes a random id of
// its own here in its transaction, so that a commit whose COMMIT was lost in
// flight can be run again under the same id: the primary key then tells
// whether the lost one took effect. Ids are kept for a few minutes.
std::vector<std::string> commitGroups(Dialect dialect) {
    if (isSqlite(dialect)) {
        return {};
    }
    return {
        "CREATE TABLE quillfern_commit_groups (id bytea PRIMARY KEY,"
        " committed_at timestamptz NOT NULL DEFAULT now())",
        "CREATE INDEX quillfern_commit_groups_by_time ON quillfern_commit_groups"
        " (committed_at)"};
}

// Version 6: the devices that retention removed, counted under the day they
// were first seen and their last values, so that the summaries, which keep
// counting them, still match the rows and these together.
std::vector<std::string> retiredDevices(Dialect dialect) {
    const Types t = types(dialect);
    return {"CREATE TABLE retired_devices (bundle_id " + t.text + " NOT NULL, day " + t.int8 +
            " NOT NULL, build_version " + t.text + " NOT NULL, os_version " + t.text +
            " NOT NULL, devices " + t.int8 +
            " NOT NULL, PRIMARY KEY (bundle_id, day, build_version, os_version))" + t.tableEnd};
}

}  // namespace

std::string dayOf(Dialect dialect, const std::string& column) {
    if (isSqlite(dialect)) {
        // SQLite's % and / round toward zero: rounded down also before 1970.
        const std::string perDay = "86400000000";
        return "((" + column + " - ((" + column + " % " + perDay + ") + " + perDay + ") % " +
               perDay + ") / " + perDay + ")";
    }
    return "((" + column + " AT TIME ZONE 'UTC')::date - DATE '1970-01-01')::int8";
}

std::string migrationsTable(Dialect dialect) {
    if (isSqlite(dialect)) {
        return "CREATE TABLE IF NOT EXISTS quillfern_migrations (version INTEGER PRIMARY KEY,"
               " name TEXT NOT NULL, applied_at TEXT NOT NULL)";
    }
    return "CREATE TABLE IF NOT EXISTS quillfern_migrations (version integer PRIMARY KEY,"
           " name text NOT NULL, applied_at timestamptz NOT NULL DEFAULT now())";
}

std::vector<Migration> migrations(Dialect dialect) {
    return {
        {1, "installs", installsTable(dialect)},
        {2, "secondary indexes", secondaryIndexes(dialect)},
        {3, "summaries", summaries(dialect)},
        {4, "device ids", deviceIds(dialect)},
        {5, "commit groups", commitGroups(dialect)},
        {6, "retired devices", retiredDevices(dialect)},
    };
}

int latestVersion() {
    return 6;
}

std::vector<std::string> rebuildStatements(Dialect dialect) {
    return rebuildFrom(dialect, true);
}

std::vector<std::string> checkStatements(Dialect dialect) {
    // Built by appending: GCC 12 warns falsely (-Wrestrict) about
    // "literal" + std::string at -O3.
    std::string counted = "(";
    counted += countedDevices(dialect, true);
    counted += ")";
    std::vector<std::string> out = {
        "SELECT CAST('apps' AS text), bundle_id, CAST(NULL AS bigint), CAST('' AS text),"
        " CAST(sum(s) AS bigint), CAST(sum(r) AS bigint) FROM ("
        " SELECT bundle_id, installs AS s, 0 AS r FROM app_totals UNION ALL"
        " SELECT bundle_id, 0, n FROM " +
            counted +
            " AS c) AS x GROUP BY bundle_id HAVING sum(s) <> sum(r)"
            " ORDER BY 2",
        "SELECT CAST('days' AS text), bundle_id, day, CAST('' AS text),"
        " CAST(sum(s) AS bigint), CAST(sum(r) AS bigint) FROM ("
        " SELECT bundle_id, day, installs AS s, 0 AS r FROM install_days UNION ALL"
        " SELECT bundle_id, day, 0, n FROM " +
            counted +
            " AS c) AS x GROUP BY bundle_id, day HAVING sum(s) <> sum(r)"
            " ORDER BY 2, 3",
    };
    for (const auto& [kind, name, column] : {std::tuple{"b", "versions", "build_version"},
                                             std::tuple{"o", "osVersions", "os_version"}}) {
        out.push_back(std::string("SELECT CAST('") + name +
                      "' AS text), bundle_id, day, value, CAST(sum(s) AS bigint),"
                      " CAST(sum(r) AS bigint) FROM ("
                      " SELECT bundle_id, day, value, installs AS s, 0 AS r FROM value_days"
                      " WHERE kind = '" +
                      kind + "' UNION ALL SELECT bundle_id, day, " + column + ", 0, n FROM " +
                      counted +
                      " AS c) AS x GROUP BY bundle_id, day, value"
                      " HAVING sum(s) <> sum(r) ORDER BY 2, 3, 4");
    }
    return out;
}

StatsStatements statsStatements(bool oneApp) {
    const std::string where =
        std::string(" WHERE day BETWEEN $1 AND $2") + (oneApp ? " AND bundle_id = $3" : "");
    StatsStatements out;
    // appName: the app's most recently seen device, the smallest DeviceId of
    // a tie. Ordered by last_seen first, so that both databases walk
    // installs_by_last_seen from its end and stop at the first tie group (a
    // max() subquery beside ORDER BY device_id let SQLite walk every device of
    // the app by its primary key instead).
    out.apps =
        "SELECT a.bundle_id,"
        " coalesce((SELECT d.app_name FROM installs AS d WHERE d.bundle_id = a.bundle_id"
        " ORDER BY d.last_seen DESC, d.device_id LIMIT 1), ''),"
        " a.installs, a.reports, a.repeats, a.unidentified, a.refused FROM ("
        " SELECT bundle_id, CAST(sum(installs) AS bigint) AS installs,"
        " CAST(sum(reports) AS bigint) AS reports, CAST(sum(repeat_reports) AS bigint) AS repeats,"
        " CAST(sum(unidentified) AS bigint) AS unidentified,"
        " CAST(sum(refused) AS bigint) AS refused FROM app_totals GROUP BY bundle_id) AS a"
        " ORDER BY a.bundle_id";
    out.days =
        "SELECT day, bundle_id, CAST(sum(installs) AS bigint), CAST(sum(reports) AS bigint),"
        " CAST(sum(repeats) AS bigint), CAST(sum(unidentified) AS bigint) FROM ("
        " SELECT day, bundle_id, installs, 0 AS reports, 0 AS repeats, 0 AS unidentified"
        " FROM install_days" +
        where +
        " UNION ALL SELECT day, bundle_id, 0, reports, repeat_reports, unidentified"
        " FROM report_days" +
        where +
        ") AS x GROUP BY day, bundle_id"
        " HAVING sum(installs) <> 0 OR sum(reports) <> 0 ORDER BY day, bundle_id";
    for (const auto& [kind, target] :
         {std::pair{"b", &out.versions}, std::pair{"o", &out.osVersions}}) {
        *target = std::string(
                      "SELECT bundle_id, value, CAST(sum(installs) AS bigint) AS n"
                      " FROM value_days") +
                  where + " AND kind = '" + kind +
                  "' GROUP BY bundle_id, value HAVING sum(installs) <> 0"
                  " ORDER BY bundle_id, n DESC, value";
    }
    out.refusals =
        "SELECT day, bundle_id, reason, CAST(sum(refused) AS bigint) FROM refusal_days" + where +
        " GROUP BY day, bundle_id, reason"
        " ORDER BY day, CASE WHEN bundle_id IS NULL THEN 1 ELSE 0 END, bundle_id, reason";
    return out;
}

}  // namespace quillfern::service::schema
