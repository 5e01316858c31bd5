// The schema that the service's 1.0.x releases made, as they made it, for
// tests that seed a database from before the migrations and let the service
// upgrade it.
#pragma once

namespace quillfern::testing::legacy {

// For sqlite3_exec on a new file.
inline constexpr const char* kSqliteSchema = R"sql(
CREATE TABLE installs (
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
) WITHOUT ROWID;
CREATE INDEX installs_by_first_seen ON installs (bundle_id, first_seen);
CREATE INDEX installs_by_last_seen ON installs (bundle_id, last_seen);
PRAGMA user_version = 1;
)sql";

// For psql on a new database.
inline constexpr const char* kPostgresSchema =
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
    " PRIMARY KEY (bundle_id, device_id));"
    " CREATE TABLE quillfern_schema (version integer NOT NULL);"
    " INSERT INTO quillfern_schema (version) VALUES (1);";

}  // namespace quillfern::testing::legacy
