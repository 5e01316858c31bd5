#!/usr/bin/env bash
# The tracking service's benchmarks, run by bench/run_bench.sh after the
# library's groups, with the run's nginx, CA and server certificate:
#
#   run_service_bench.sh BIN_DIR BUILD_DIR RAW_DIR WORK_DIR NGINX_PORT
#
# Figures (raw JSON lines into RAW_DIR/service_*.jsonl):
# - reports/s over 64 keep-alive TLS connections, each report with a DeviceId
#   of its own (wrk and bench/service/reports.lua), with SQLite and with
#   PostgreSQL, and p50/p99 at about half that rate (wrk paced per connection);
# - floors in the same run: nginx answering {} to the same requests, and the
#   same rows committed durably through the store in batches of 64;
# - resident memory with 64, 288 and 512 idle keep-alive connections;
# - reports/s with 1 to 4 instances on one PostgreSQL database, with what each
#   run used (the database's CPU, its WAL flushes, the machine's idle share),
#   and with 1 and 4 instances once a synchronous standby confirms each commit;
# - the reads group (run_reads_bench.sh): stats, exports and the WAL.
#
# Settings (environment):
#   QUILLFERN_BENCH_SERVICE_RUNS     repetitions (default 2)
#   QUILLFERN_BENCH_SERVICE_SECONDS  length of one load run (default 6)
#   QUILLFERN_BENCH_ONLY             "reads": the reads group alone
set -euo pipefail

BIN="$1"
BUILD="$2"
RAW="$3"
WORK="$4"
NGINX_PORT="$5"
HERE="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
SERVICE="$BUILD/service/quillfern-service"
RUNS="${QUILLFERN_BENCH_SERVICE_RUNS:-2}"
SECONDS_PER_RUN="${QUILLFERN_BENCH_SERVICE_SECONDS:-6}"
CONNECTIONS=64

die() { printf '\nbench: %s\n' "$*" >&2; exit 1; }
[ -x "$SERVICE" ] || die "quillfern-service was not built ($SERVICE)"
command -v wrk >/dev/null || die "wrk is not installed"

DIR="$(mktemp -d "${TMPDIR:-/tmp}/quillfern-bench-service.XXXXXX")"
SERVICE_PIDS=()
PG_DATA=""
STANDBY_DATA=""
PG_BIN=""
as_pg=()
cleanup() {
  local pid
  for pid in "${SERVICE_PIDS[@]}"; do
    kill -TERM "$pid" 2>/dev/null || true
  done
  for pid in "${SERVICE_PIDS[@]}"; do
    wait "$pid" 2>/dev/null || true
  done
  local data
  for data in "$STANDBY_DATA" "$PG_DATA"; do
    [ -z "$data" ] || "${as_pg[@]}" "$PG_BIN/pg_ctl" -D "$data" -m fast -w stop >/dev/null 2>&1 || true
  done
  rm -rf "$DIR"
}
trap cleanup EXIT

free_port() {
  local port
  for _ in $(seq 1 100); do
    port=$((20000 + RANDOM % 40000))
    if ! (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then
      echo "$port"
      return 0
    fi
  done
  die "found no free loopback port"
}

# PostgreSQL of the run's own: initdb into a fresh folder and a server on a
# free loopback port, as nobody when run as root. Commits stay durable
# (fsync and synchronous_commit at their defaults).
start_postgres() {
  PG_BIN="$(ls -d /usr/lib/postgresql/*/bin 2>/dev/null | sort -V | tail -n 1)"
  [ -x "$PG_BIN/initdb" ] || die "PostgreSQL's server is not installed (Debian postgresql)"
  mkdir -p "$DIR/pg"
  if [ "$(id -u)" -eq 0 ]; then
    chmod 755 "$DIR"
    chown nobody: "$DIR/pg"
    as_pg=(setpriv --reuid=nobody --regid="$(id -g nobody)" --clear-groups)
  fi
  "${as_pg[@]}" "$PG_BIN/initdb" -D "$DIR/pg/data" -U postgres -A trust -E UTF8 --locale=C \
    --no-instructions >"$DIR/initdb.log" 2>&1 || { cat "$DIR/initdb.log" >&2; die "initdb failed"; }
  PG_DATA="$DIR/pg/data"
  PG_PORT="$(free_port)"
  "${as_pg[@]}" "$PG_BIN/pg_ctl" -D "$PG_DATA" -l "$DIR/pg/log" -w -o \
    "-p $PG_PORT -c listen_addresses=127.0.0.1 -c unix_socket_directories=$DIR/pg -c max_connections=100" \
    start >/dev/null || { cat "$DIR/pg/log" >&2; die "PostgreSQL did not start"; }
}

new_database() {
  local name="$1"
  psql -q -h 127.0.0.1 -p "$PG_PORT" -U postgres -d postgres -c "CREATE DATABASE $name" >/dev/null
  echo "postgresql://postgres@127.0.0.1:$PG_PORT/$name"
}

# start_service NAME DATABASE_URL: sets SERVICE_PID and SERVICE_PORT.
start_service() {
  local name="$1" database="$2" out="$DIR/$1.out"
  "$SERVICE" --listen 127.0.0.1:0 --admin-listen 127.0.0.1:0 --tls-cert "$WORK/server.pem" \
    --tls-key "$WORK/server.key" --database "$database" --rate-limit 0 --new-device-limit 0 \
    --max-connections-per-address 0 \
    >"$out" 2>"$DIR/$name.err" &
  SERVICE_PID=$!
  SERVICE_PIDS+=("$SERVICE_PID")
  # START_WAIT: tenths of a second to wait for the listeners (default 100).
  for _ in $(seq 1 "${START_WAIT:-100}"); do
    grep -q '^admin on ' "$out" && break
    kill -0 "$SERVICE_PID" 2>/dev/null || die "quillfern-service did not start: $(cat "$DIR/$name.err")"
    sleep 0.1
  done
  SERVICE_PORT="$(sed -n 's|^listening on https://127\.0\.0\.1:\([0-9]*\)$|\1|p' "$out")"
  [ -n "$SERVICE_PORT" ] || die "quillfern-service printed no port"
}

stop_service() {
  kill -TERM "$1"
  wait "$1" || die "quillfern-service did not stop cleanly"
}

# load OUT_FILE LABEL PORT CONNECTIONS THREADS [DELAY_MS]
load() {
  QUILLFERN_BENCH_OUT="$1" QUILLFERN_BENCH_LABEL="$2" QUILLFERN_BENCH_DELAY_MS="${6:-0}" \
    wrk -t"$5" -c"$4" -d"${SECONDS_PER_RUN}s" --timeout 10s -s "$HERE/reports.lua" \
    "https://127.0.0.1:$3/api/api/download-check" >>"$DIR/wrk.log" 2>&1 ||
    { tail -n 20 "$DIR/wrk.log" >&2; die "wrk failed"; }
}

# The pause per request on each connection that makes about half of `rate`.
half_rate_delay() {
  awk -v rate="$1" -v p50="$2" -v n="$CONNECTIONS" \
    'BEGIN { d = 2000 * n / rate - p50 / 1000; if (d < 1) d = 1; printf "%d", d + 0.5 }'
}

# What one scale run uses: the CPU ticks of the database's processes (the
# postmaster and its children), its WAL flushes, and the machine's idle and
# total ticks.
pg_ticks() {
  local postmaster total=0 file line rest
  postmaster="$(head -n 1 "$PG_DATA/postmaster.pid")"
  for file in /proc/[0-9]*/stat; do
    { read -r line <"$file"; } 2>/dev/null || continue
    rest="${line##*) }"
    # shellcheck disable=SC2086 # the fields of /proc/PID/stat
    set -- $rest
    local pid="${file#/proc/}"
    pid="${pid%/stat}"
    if [ "$pid" = "$postmaster" ] || [ "$2" = "$postmaster" ]; then
      total=$((total + ${12} + ${13}))
    fi
  done
  echo "$total"
}
wal_flushes() {
  psql -qAt -h 127.0.0.1 -p "$PG_PORT" -U postgres -d postgres -c "SELECT wal_sync FROM pg_stat_wal"
}
machine_ticks() { awk '/^cpu /{print $5 + $6, $2 + $3 + $4 + $5 + $6 + $7 + $8 + $9}' /proc/stat; }

# scale_run LABEL INSTANCES RUN: that many instances on a new database, each
# under its own wrk; rates into RAW/service_LABEL_INSTANCES_RUN.jsonl, what
# the run used into RAW/service_LABEL_INSTANCES_RUN.use.json.
scale_run() {
  local label="$1" instances="$2" run="$3" database pids=() ports=() waiting=() i
  database="$(new_database "${label}_${instances}_$run")"
  for i in $(seq 1 "$instances"); do
    start_service "$label-$instances-$i-$run" "$database"
    pids+=("$SERVICE_PID")
    ports+=("$SERVICE_PORT")
  done
  local ticks0 flushes0 machine0
  ticks0="$(pg_ticks)"
  flushes0="$(wal_flushes)"
  read -r -a machine0 <<<"$(machine_ticks)"
  for i in $(seq 1 "$instances"); do
    load "$RAW/service_${label}_${instances}_$run.jsonl" "$label-$instances-$i-$run" \
      "${ports[$((i - 1))]}" "$CONNECTIONS" 2 &
    waiting+=($!)
  done
  for pid in "${waiting[@]}"; do
    wait "$pid" || die "a load run failed"
  done
  local ticks1 flushes1 machine1
  ticks1="$(pg_ticks)"
  flushes1="$(wal_flushes)"
  read -r -a machine1 <<<"$(machine_ticks)"
  printf '{"seconds":%s,"db_cpu_s":%s,"wal_flushes":%s,"machine_idle":%s,"cores":%s}\n' \
    "$SECONDS_PER_RUN" "$(awk -v t=$((ticks1 - ticks0)) -v hz="$(getconf CLK_TCK)" 'BEGIN { print t / hz }')" \
    $((flushes1 - flushes0)) \
    "$(awk -v i=$((machine1[0] - machine0[0])) -v t=$((machine1[1] - machine0[1])) 'BEGIN { print (t > 0 ? i / t : 0) }')" \
    "$(nproc)" >"$RAW/service_${label}_${instances}_$run.use.json"
  for pid in "${pids[@]}"; do
    stop_service "$pid"
  done
}

# A streaming standby of the run's PostgreSQL, made synchronous: every commit
# then waits for the standby to have its log.
start_standby() {
  mkdir -p "$DIR/standby"
  [ "$(id -u)" -ne 0 ] || chown nobody: "$DIR/standby"
  "${as_pg[@]}" "$PG_BIN/pg_basebackup" -D "$DIR/standby/data" -R -X stream -c fast \
    -h "$DIR/pg" -p "$PG_PORT" -U postgres >"$DIR/basebackup.log" 2>&1 ||
    { cat "$DIR/basebackup.log" >&2; die "pg_basebackup failed"; }
  STANDBY_DATA="$DIR/standby/data"
  local port
  port="$(free_port)"
  "${as_pg[@]}" "$PG_BIN/pg_ctl" -D "$STANDBY_DATA" -l "$DIR/standby/log" -w -o \
    "-p $port -c listen_addresses=127.0.0.1 -c unix_socket_directories=$DIR/standby" \
    start >/dev/null || { cat "$DIR/standby/log" >&2; die "the standby did not start"; }
  psql -q -h 127.0.0.1 -p "$PG_PORT" -U postgres -d postgres \
    -c "ALTER SYSTEM SET synchronous_standby_names = '*'" -c "SELECT pg_reload_conf()" >/dev/null
  for _ in $(seq 1 300); do
    [ "$(psql -qAt -h 127.0.0.1 -p "$PG_PORT" -U postgres -d postgres \
      -c "SELECT sync_state FROM pg_stat_replication")" = sync ] && return 0
    sleep 0.1
  done
  die "the standby did not become synchronous"
}

last_field() {
  tail -n 1 "$1" | sed -n "s/.*\"$2\":\([0-9.]*\).*/\1/p"
}

start_postgres

# QUILLFERN_BENCH_ONLY=reads: the reads group alone.
if [ "${QUILLFERN_BENCH_ONLY:-}" != reads ]; then
for run in $(seq 1 "$RUNS"); do
  printf '  run %s: nginx, the stores alone, the service on each\n' "$run"
  load "$RAW/service_nginx.jsonl" "nginx-$run" "$NGINX_PORT" "$CONNECTIONS" 4
  "$BIN/quillfern_bench_store_floor" "sqlite:$DIR/floor-$run.db" "$SECONDS_PER_RUN" \
    "floor-$run" >>"$RAW/service_floor_sqlite.jsonl"
  "$BIN/quillfern_bench_store_floor" "$(new_database "floor_$run")" "$SECONDS_PER_RUN" \
    "floor-$run" >>"$RAW/service_floor_postgres.jsonl"

  for store in sqlite postgres; do
    if [ "$store" = sqlite ]; then
      database="sqlite:$DIR/service-$run.db"
    else
      database="$(new_database "service_$run")"
    fi
    start_service "$store-$run" "$database"
    load "$RAW/service_$store.jsonl" "$store-$run" "$SERVICE_PORT" "$CONNECTIONS" 4
    rate="$(last_field "$RAW/service_$store.jsonl" rate)"
    p50="$(last_field "$RAW/service_$store.jsonl" p50_us)"
    load "$RAW/service_${store}_paced.jsonl" "$store-paced-$run" "$SERVICE_PORT" "$CONNECTIONS" 4 \
      "$(half_rate_delay "$rate" "$p50")"
    stop_service "$SERVICE_PID"
  done

  printf '  run %s: 1 to 4 instances on one PostgreSQL database\n' "$run"
  for instances in 1 2 3 4; do
    scale_run scale "$instances" "$run"
  done
done

printf '  1 and 4 instances with a synchronous standby\n'
start_standby
for run in $(seq 1 "$RUNS"); do
  for instances in 1 4; do
    scale_run scale_sync "$instances" "$run"
  done
done
psql -q -h 127.0.0.1 -p "$PG_PORT" -U postgres -d postgres \
  -c "ALTER SYSTEM RESET synchronous_standby_names" -c "SELECT pg_reload_conf()" >/dev/null

printf '  resident memory with 64 and 512 idle connections\n'
start_service memory "sqlite:$DIR/memory.db"
load "$DIR/warm.jsonl" warm "$SERVICE_PORT" "$CONNECTIONS" 4
rss() { sed -n 's/^VmRSS:[[:space:]]*\([0-9]*\) kB/\1/p' "/proc/$SERVICE_PID/status"; }
rss_before="$(rss)"
# Each holder keeps its connections while its fifo stays open.
hold() {
  mkfifo "$DIR/hold-$1"
  "$BIN/quillfern_bench_idle_connections" "$SERVICE_PORT" "$WORK/ca.pem" "$2" \
    <"$DIR/hold-$1" >"$DIR/hold-$1.out" &
  HOLDERS+=($!)
}
HOLDERS=()
wait_ready() {
  for _ in $(seq 1 300); do grep -q ready "$DIR/hold-$1.out" && break; sleep 0.1; done
  grep -q ready "$DIR/hold-$1.out" || die "idle connections could not be opened ($1 holder)"
  sleep 1
}
# 64, then 288, then 512 connections held open.
hold first 64
exec 7>"$DIR/hold-first"
wait_ready first
rss_64="$(rss)"
hold second 224
exec 8>"$DIR/hold-second"
wait_ready second
rss_288="$(rss)"
hold third 224
exec 9>"$DIR/hold-third"
wait_ready third
rss_512="$(rss)"
exec 7>&- 8>&- 9>&-
for pid in "${HOLDERS[@]}"; do
  wait "$pid" || die "an idle-connection holder failed: $(cat "$DIR"/hold-*.out)"
done
printf '{"rss_before_kb":%s,"rss_64_kb":%s,"rss_288_kb":%s,"rss_512_kb":%s}\n' "$rss_before" \
  "$rss_64" "$rss_288" "$rss_512" \
  >"$RAW/service_memory.json"
stop_service "$SERVICE_PID"
SERVICE_PIDS=()
fi

printf '  reads: stats, exports and the WAL at 10 thousand to 10 million devices\n'
# shellcheck source=run_reads_bench.sh
. "$HERE/run_reads_bench.sh"
