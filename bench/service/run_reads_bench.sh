# The reads group of the service benchmarks, sourced by
# bench/service/run_service_bench.sh (its PostgreSQL server, start_service,
# load and new_database). For each store, one database grown to 10 thousand,
# 1 million and 10 million devices (1,000 apps over 3 years, written by
# quillfern_bench_reads seed):
# - /api/stats p50/p99 for one app (bundleId=) and for every app over the
#   last 30 days (from/to), one keep-alive connection (wrk), beside the floor
#   (the summary rows the answer needs, read with the database's own client);
# - the all-time answer for every app: time and size;
# - the database's size;
# - at 1 million: CSV export rows/s (one client as fast as it reads), and
#   reports/s while a slow export (a client reading 4 MB/s) runs, beside
#   reports/s without one (the mean of a run before and one after); on
#   SQLite the WAL file's largest size during that run and its size after
#   the run that follows.
#
# Settings (environment):
#   QUILLFERN_BENCH_READS_SIZES  device counts (default "10000 1000000 10000000")

READS_SIZES="${QUILLFERN_BENCH_READS_SIZES:-10000 1000000 10000000}"
STATS_SECONDS=6
# The service counts the stored installs (a full stats read) before it
# listens: at 10 million devices that takes seconds.
START_WAIT=1200

# stats_latency OUT LABEL ADMIN_PORT TARGET
stats_latency() {
  QUILLFERN_BENCH_OUT="$1" QUILLFERN_BENCH_LABEL="$2" \
    wrk -t1 -c1 -d"${STATS_SECONDS}s" --timeout 30s -s "$HERE/stats.lua" \
    "https://127.0.0.1:$3$4" >>"$DIR/wrk.log" 2>&1 ||
    { tail -n 20 "$DIR/wrk.log" >&2; die "wrk failed on $4"; }
}

admin_port() {
  sed -n 's|^admin on https://127\.0\.0\.1:\([0-9]*\)$|\1|p' "$DIR/$1.out"
}

# The largest size of FILE while PID runs, sampled every 50 ms, into OUT.
watch_size() {
  local file="$1" pid="$2" out="$3" largest=0 size
  while kill -0 "$pid" 2>/dev/null; do
    size="$(stat -c %s "$file" 2>/dev/null || echo 0)"
    [ "$size" -gt "$largest" ] && largest="$size"
    sleep 0.05
  done
  echo "$largest" >"$out"
}

day_of() { echo $(($(date -u -d "$1" +%s) / 86400)); }

today="$(date -u +%F)"
from30="$(date -u -d "$today - 29 days" +%F)"

for store in sqlite postgres; do
  if [ "$store" = sqlite ]; then
    database="sqlite:$DIR/reads.db"
  else
    database="$(new_database reads)"
  fi
  seeded=0
  bytes=0
  for size in $READS_SIZES; do
    # A size whose database (estimated from the last, half as much again
    # for the log) would leave less than 4 GiB free on the file system is
    # left out: the machine is shared.
    free=$(($(df --output=avail -k "$DIR" | tail -n 1) * 1024))
    need=$((seeded > 0 ? bytes / seeded * size * 3 / 2 : 0))
    if [ $((free - need)) -lt $((4 << 30)) ]; then
      printf '  reads, %s: %s devices left out: about %s MiB needed, %s MiB free\n' "$store" \
        "$size" $((need >> 20)) $((free >> 20))
      printf '{"store":"%s","size":%s,"needed":%s,"free":%s}\n' "$store" "$size" "$need" "$free" \
        >>"$RAW/reads_skipped.jsonl"
      break
    fi
    printf '  reads, %s: %s devices\n' "$store" "$size"
    "$BIN/quillfern_bench_reads" seed "$database" "$seeded" "$size" \
      >>"$RAW/reads_seed_$store.jsonl" || die "the reads generator failed"
    seeded="$size"
    if [ "$store" = sqlite ]; then
      bytes=$(($(stat -c %s "$DIR/reads.db") + $(stat -c %s "$DIR/reads.db-wal" 2>/dev/null || echo 0)))
    else
      bytes="$(psql -At -h 127.0.0.1 -p "$PG_PORT" -U postgres -d reads \
        -c "SELECT pg_database_size('reads')")"
    fi
    "$BIN/quillfern_bench_reads" floor "$database" com.example.app0500 "$(day_of "$from30")" \
      "$(day_of "$today")" 200 | sed "s/^{/{\"store\":\"$store\",\"size\":$size,\"bytes\":$bytes,/" \
      >>"$RAW/reads_floor.jsonl" || die "the reads floor failed"

    start_service "reads-$store-$size" "$database"
    port="$(admin_port "reads-$store-$size")"
    stats_latency "$RAW/reads_stats.jsonl" "$store:$size:app" "$port" \
      "/api/stats?bundleId=com.example.app0500"
    stats_latency "$RAW/reads_stats.jsonl" "$store:$size:days" "$port" \
      "/api/stats?from=$from30&to=$today"
    for run in 1 2 3; do
      curl -sS -o "$DIR/all.json" -w "{\"store\":\"$store\",\"size\":$size,\"seconds\":%{time_total},\"bytes\":%{size_download}}\n" \
        --cacert "$WORK/ca.pem" "https://127.0.0.1:$port/api/stats" >>"$RAW/reads_all.jsonl" ||
        die "the all-time stats failed"
    done

    if [ "$size" = 1000000 ]; then
      printf '  reads, %s: export, and reports during a slow export\n' "$store"
      curl -sS -o /dev/null -w "{\"store\":\"$store\",\"rows\":$size,\"seconds\":%{time_total},\"bytes\":%{size_download}}\n" \
        --cacert "$WORK/ca.pem" "https://127.0.0.1:$port/api/installs.csv" \
        >>"$RAW/reads_export.jsonl" || die "the export failed"
      load "$RAW/reads_reports_alone.jsonl" "$store-alone" "$SERVICE_PORT" "$CONNECTIONS" 4
      curl -sS -o /dev/null --limit-rate 4M --cacert "$WORK/ca.pem" \
        "https://127.0.0.1:$port/api/installs.csv" 2>/dev/null &
      export_pid=$!
      if [ "$store" = sqlite ]; then
        watch_size "$DIR/reads.db-wal" "$export_pid" "$DIR/wal_largest" &
        watcher=$!
      fi
      load "$RAW/reads_reports_export.jsonl" "$store-export" "$SERVICE_PORT" "$CONNECTIONS" 4
      kill -0 "$export_pid" 2>/dev/null || die "the slow export ended before the load did"
      kill "$export_pid" 2>/dev/null || true
      wait "$export_pid" 2>/dev/null || true
      [ "$store" != sqlite ] || wait "$watcher"
      # Without an export again, so that a drift of the machine shows.
      load "$RAW/reads_reports_alone.jsonl" "$store-alone-after" "$SERVICE_PORT" "$CONNECTIONS" 4
      if [ "$store" = sqlite ]; then
        printf '{"largest":%s,"after":%s}\n' "$(cat "$DIR/wal_largest")" \
          "$(stat -c %s "$DIR/reads.db-wal")" >"$RAW/reads_wal.json"
      fi
    fi
    stop_service "$SERVICE_PID"
  done
  if [ "$store" = sqlite ]; then
    rm -f "$DIR/reads.db" "$DIR/reads.db-wal" "$DIR/reads.db-shm"
  else
    psql -q -h 127.0.0.1 -p "$PG_PORT" -U postgres -d postgres -c "DROP DATABASE reads" >/dev/null
  fi
done
