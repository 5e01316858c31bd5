#!/usr/bin/env bash
# The latency of honest reports while another address floods the service,
# run by bench/run_bench.sh after the service's group, with the run's CA and
# server certificate:
#
#   run_flood_bench.sh BIN_DIR BUILD_DIR RAW_DIR WORK_DIR
#
# One service on SQLite with its default limits, but a rate limit that the
# honest client stays under (--rate-limit 100:200) and no limit on
# connections per address. Each round measures the honest client (50
# reports/s over 4 keep-alive connections from 127.0.0.2, each report a new
# random DeviceId) without a flood, then again while 127.0.0.3 sends 5000
# reports/s of random DeviceIds over 16 keep-alive connections, which the
# limiter answers 429 once its burst is spent. Each honest run is a different
# app, so that no run spends another's new-device budget (127.0.0.2 and
# 127.0.0.3 are one /24). Raw figures: RAW_DIR/service_flood_*.
#
# Settings (environment):
#   QUILLFERN_BENCH_FLOOD_ROUNDS   rounds (default 2)
#   QUILLFERN_BENCH_FLOOD_SECONDS  length of one honest run (default 15)
set -euo pipefail

BIN="$1"
BUILD="$2"
RAW="$3"
WORK="$4"
SERVICE="$BUILD/service/quillfern-service"
ROUNDS="${QUILLFERN_BENCH_FLOOD_ROUNDS:-2}"
SECONDS_PER_RUN="${QUILLFERN_BENCH_FLOOD_SECONDS:-15}"
HONEST_SOURCE=127.0.0.2
HONEST_CONNECTIONS=4
HONEST_RATE=50
FLOOD_SOURCE=127.0.0.3
FLOOD_CONNECTIONS=16
FLOOD_RATE=5000

die() { printf '\nbench: %s\n' "$*" >&2; exit 1; }
[ -x "$SERVICE" ] || die "quillfern-service was not built ($SERVICE)"
[ -x "$BIN/quillfern_bench_flood" ] || die "quillfern_bench_flood was not built"

DIR="$(mktemp -d "${TMPDIR:-/tmp}/quillfern-bench-flood.XXXXXX")"
SERVICE_PID=""
FLOOD_PID=""
cleanup() {
  exec 7>&- 2>/dev/null || true
  [ -z "$FLOOD_PID" ] || wait "$FLOOD_PID" 2>/dev/null || true
  if [ -n "$SERVICE_PID" ]; then
    kill -TERM "$SERVICE_PID" 2>/dev/null || true
    wait "$SERVICE_PID" 2>/dev/null || true
  fi
  rm -rf "$DIR"
}
trap cleanup EXIT

"$SERVICE" --listen 127.0.0.1:0 --admin-listen 127.0.0.1:0 --tls-cert "$WORK/server.pem" \
  --tls-key "$WORK/server.key" --database "sqlite:$DIR/flood.db" --rate-limit 100:200 \
  --max-connections-per-address 0 >"$DIR/service.out" 2>"$DIR/service.err" &
SERVICE_PID=$!
for _ in $(seq 1 100); do
  grep -q '^admin on ' "$DIR/service.out" && break
  kill -0 "$SERVICE_PID" 2>/dev/null || die "quillfern-service did not start: $(cat "$DIR/service.err")"
  sleep 0.1
done
PORT="$(sed -n 's|^listening on https://127\.0\.0\.1:\([0-9]*\)$|\1|p' "$DIR/service.out")"
[ -n "$PORT" ] || die "quillfern-service printed no port"

rm -f "$RAW"/service_flood_*
# honest KIND ROUND: one honest run into RAW/service_flood_KIND.{jsonl,samples}.
honest() {
  "$BIN/quillfern_bench_flood" "$PORT" "$WORK/ca.pem" "$HONEST_SOURCE" "$HONEST_CONNECTIONS" \
    "$HONEST_RATE" "$SECONDS_PER_RUN" "org.quillfern.bench-honest-$1-$2" \
    "$RAW/service_flood_$1.jsonl" "$RAW/service_flood_$1.samples" ||
    die "the honest client failed"
}

for round in $(seq 1 "$ROUNDS"); do
  printf '  round %s: honest reports alone, then during a flood\n' "$round"
  honest quiet "$round"

  # The flood runs until its fifo closes; the honest run starts once the
  # limiter answers it 429.
  mkfifo "$DIR/flood-$round"
  "$BIN/quillfern_bench_flood" "$PORT" "$WORK/ca.pem" "$FLOOD_SOURCE" "$FLOOD_CONNECTIONS" \
    "$FLOOD_RATE" 0 org.quillfern.bench-flood "$RAW/service_flood_flood.jsonl" \
    <"$DIR/flood-$round" >"$DIR/flood-$round.out" &
  FLOOD_PID=$!
  exec 7>"$DIR/flood-$round"
  for _ in $(seq 1 100); do
    grep -q limited "$DIR/flood-$round.out" && break
    sleep 0.1
  done
  grep -q limited "$DIR/flood-$round.out" || die "the flood was never answered 429"
  honest during "$round"
  exec 7>&-
  wait "$FLOOD_PID" || die "the flood client failed"
  FLOOD_PID=""
done

kill -TERM "$SERVICE_PID"
wait "$SERVICE_PID" || die "quillfern-service did not stop cleanly"
SERVICE_PID=""
