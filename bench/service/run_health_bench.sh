#!/usr/bin/env bash
# The tracking service's /healthz latency on the admin listener, idle and
# while the admin API is busy on a store of 2 million installs. Called by
# bench/run_bench.sh (./run bench health runs it alone):
#
#   run_health_bench.sh BIN BUILD RAW WORK
#
# Seeds a SQLite file in the 1.0.x shape with one SQL statement (the service
# migrates it at start), then, in turn, times QUILLFERN_BENCH_HEALTH_REQUESTS
# GET /healthz, 2 ms apart, on one kept-alive TLS connection: idle, while /api/stats runs
# back to back (all apps, then one app), and while a client reads
# /api/installs.csv slowly. One JSON line per situation and run into
# RAW/service_health.jsonl.
#
# Settings (environment):
#   QUILLFERN_BENCH_HEALTH_RUNS      rounds of the three situations (default 2)
#   QUILLFERN_BENCH_HEALTH_REQUESTS  /healthz requests per situation (default 3000)
set -euo pipefail

BIN="$1"
BUILD="$2"
RAW="$3"
WORK="$4"
SERVICE="$BUILD/service/quillfern-service"
RUNS="${QUILLFERN_BENCH_HEALTH_RUNS:-2}"
REQUESTS="${QUILLFERN_BENCH_HEALTH_REQUESTS:-3000}"
ROWS=2000000
APPS=20
ONE_APP=com.example.app07

die() { printf '\nbench: %s\n' "$*" >&2; exit 1; }
[ -x "$SERVICE" ] || die "quillfern-service was not built ($SERVICE)"
[ -x "$BIN/quillfern_bench_health" ] || die "quillfern_bench_health was not built"
command -v sqlite3 >/dev/null || die "sqlite3 is not installed"

DIR="$(mktemp -d "${TMPDIR:-/tmp}/quillfern-bench-health.XXXXXX")"
SERVICE_PID=""
cleanup() {
  if [ -n "$SERVICE_PID" ]; then
    kill -TERM "$SERVICE_PID" 2>/dev/null || true
    wait "$SERVICE_PID" 2>/dev/null || true
  fi
  rm -rf "$DIR"
}
trap cleanup EXIT

# 2 million installs of 20 apps over three years, in key order (each app's
# devices together), first seen at noon UTC of their day, in microseconds.
printf '  seeding %s installs (the 1.0.x table)\n' "$ROWS"
sqlite3 "$DIR/installs.db" <<EOF
CREATE TABLE installs (
    bundle_id TEXT NOT NULL, device_id TEXT NOT NULL, first_seen INTEGER NOT NULL,
    last_seen INTEGER NOT NULL, reports INTEGER NOT NULL, app_name TEXT NOT NULL,
    build_version TEXT NOT NULL, os_version TEXT NOT NULL, model_number TEXT NOT NULL,
    PRIMARY KEY (bundle_id, device_id)) WITHOUT ROWID;
CREATE INDEX installs_by_first_seen ON installs (bundle_id, first_seen);
CREATE INDEX installs_by_last_seen ON installs (bundle_id, last_seen);
PRAGMA user_version = 1;
BEGIN;
WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i + 1 < $ROWS)
INSERT INTO installs
SELECT printf('com.example.app%02d', i / ($ROWS / $APPS)), printf('5CA1E000-0000-4000-8000-%012X', i),
       t, t, 1 + i % 3, 'App ' || (i / ($ROWS / $APPS)), printf('%d.%d', 1 + i % 3, i % 4),
       printf('%d.0', 12 + i % 4), ''
FROM (SELECT i, ((CAST(strftime('%s', 'now') AS INTEGER) / 86400 - i % 1095) * 86400 + 43200)
                * 1000000 AS t FROM n);
COMMIT;
EOF

# Migrating 2 million rows takes tens of seconds: the addresses are printed
# once it is done.
printf '  starting the service (it migrates the file first)\n'
"$SERVICE" --listen 127.0.0.1:0 --admin-listen 127.0.0.1:0 --tls-cert "$WORK/server.pem" \
  --tls-key "$WORK/server.key" --database "sqlite:$DIR/installs.db" --rate-limit 0 \
  --new-device-limit 0 --max-connections-per-address 0 >"$DIR/service.out" 2>"$DIR/service.err" &
SERVICE_PID=$!
for _ in $(seq 1 3000); do
  grep -q '^admin on ' "$DIR/service.out" && break
  kill -0 "$SERVICE_PID" 2>/dev/null || die "quillfern-service did not start: $(cat "$DIR/service.err")"
  sleep 0.1
done
ADMIN_PORT="$(sed -n 's|^admin on https://127\.0\.0\.1:\([0-9]*\)$|\1|p' "$DIR/service.out")"
[ -n "$ADMIN_PORT" ] || die "quillfern-service printed no admin port: $(cat "$DIR/service.err")"

for run in $(seq 1 "$RUNS"); do
  for situation in idle stats export; do
    printf '  run %s: /healthz, %s\n' "$run" "$situation"
    "$BIN/quillfern_bench_health" "$ADMIN_PORT" "$WORK/ca.pem" "$situation" "$REQUESTS" 2 \
      "$ONE_APP" "$situation-$run" >>"$RAW/service_health.jsonl" ||
      die "the /healthz run ($situation) failed: $(tail -n 5 "$DIR/service.err")"
  done
done

kill -TERM "$SERVICE_PID"
wait "$SERVICE_PID" || die "quillfern-service did not stop cleanly"
SERVICE_PID=""
