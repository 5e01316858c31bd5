#!/usr/bin/env bash
# The benchmarks: what the library costs a host, each figure beside the floor
# it could at best reach, measured in the same run.
#
#   bench/run_bench.sh            (or ./run bench)
#   bench/run_bench.sh service    (or ./run bench service): the service's groups only
#   bench/run_bench.sh health     (or ./run bench health): the service's /healthz group only
#   bench/run_bench.sh reads      (or ./run bench reads): the service's reads group only
#
# Builds a Release tree in build/bench, starts nginx on a free loopback port
# (TLS 1.3, a certificate from a CA made for this run, answering {} to the
# download-check POST), runs every group, prints one table and writes it to
# build/bench/results.md with the plot build/bench/scale_latency.png. The
# tracking service's groups are bench/service/run_service_bench.sh and
# bench/service/run_health_bench.sh.
#
# Settings (environment):
#   QUILLFERN_BENCH_BUILD  build folder (default build/bench)
#   QUILLFERN_BENCH_REPS   repetitions of the in-process benchmarks (default 7)
#   QUILLFERN_BENCH_RUNS   repetitions of each process-level run (default 3 for
#                          the scale runs, 5x that for the end-to-end ones)
#   QUILLFERN_BENCH_JOBS   build jobs (default: the cores, at most 8)
set -euo pipefail
ONLY="${1:-}"
case "$ONLY" in
  "" | service | health | reads) ;;
  *) echo "usage: $0 [service|health|reads]" >&2; exit 2 ;;
esac

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD="${QUILLFERN_BENCH_BUILD:-$ROOT/build/bench}"
REPS="${QUILLFERN_BENCH_REPS:-7}"
RUNS="${QUILLFERN_BENCH_RUNS:-3}"
cores="$(nproc)"
JOBS="${QUILLFERN_BENCH_JOBS:-$((cores < 8 ? cores : 8))}"

# Debian packages the benchmarks need beyond the build's own.
BENCH_PACKAGES=(nginx-light hyperfine gnuplot-nox libbenchmark-dev binutils wrk postgresql)

say() { printf '\n==> %s\n' "$*"; }
die() { printf '\nbench: %s\n' "$*" >&2; exit 1; }

ensure_packages() {
  local missing=() p
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  local sudo=()
  [ "$(id -u)" -eq 0 ] || sudo=(sudo)
  say "installing ${missing[*]}"
  "${sudo[@]}" apt-get update -qq || die "apt-get update failed"
  DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -qq --no-install-recommends \
    "${missing[@]}" >/dev/null || die "apt-get install ${missing[*]} failed"
}

port_is_free() {
  ! (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null
}

# The port of the last run when it is still free (the library has it built
# in), else a new free one.
choose_port() {
  local saved="$BUILD/tracking_port" port
  if [ -f "$saved" ]; then
    port="$(cat "$saved")"
    if port_is_free "$port"; then
      echo "$port"
      return 0
    fi
  fi
  for _ in $(seq 1 100); do
    port=$((20000 + RANDOM % 40000))
    if port_is_free "$port"; then
      echo "$port"
      return 0
    fi
  done
  die "found no free loopback port"
}

ensure_packages "${BENCH_PACKAGES[@]}"
command -v nginx >/dev/null || [ -x /usr/sbin/nginx ] || die "nginx is not installed"
NGINX="$(command -v nginx || echo /usr/sbin/nginx)"

mkdir -p "$BUILD"
PORT="$(choose_port)"
echo "$PORT" >"$BUILD/tracking_port"

say "building the benchmarks (Release) for https://localhost:$PORT"
cmake -S "$ROOT" -B "$BUILD" -DCMAKE_BUILD_TYPE=Release -DQUILLFERN_BENCH=ON \
  -DQUILLFERN_TESTS=OFF -DQUILLFERN_EXAMPLES=OFF -DQUILLFERN_WERROR=ON -DQUILLFERN_SERVICE=ON \
  -DQUILLFERN_TRACKING_HOST="localhost:$PORT" >"$BUILD/configure.log" 2>&1 ||
  { cat "$BUILD/configure.log" >&2; die "configuring $BUILD failed"; }
cmake --build "$BUILD" -j"$JOBS" --target \
  quillfern_bench_calls quillfern_bench_response quillfern_bench_e2e quillfern_bench_scale \
  quillfern_bench_load quillfern_bench_idle_host quillfern_bench_deps_host quillfern_bench_report \
  quillfern-service quillfern_bench_store_floor quillfern_bench_idle_connections quillfern_bench_health \
  quillfern_bench_reads \
  quillfern_bench_flood \
  >"$BUILD/build.log" 2>&1 || { tail -n 60 "$BUILD/build.log" >&2; die "building failed (log: $BUILD/build.log)"; }
BIN="$BUILD/bench"
LIB="$(find "$BUILD/src" -maxdepth 1 -name 'libQuillfern.so.*.*' -type f | head -n 1)"
[ -n "$LIB" ] || die "the shared library was not built"

WORK="$(mktemp -d "${TMPDIR:-/tmp}/quillfern-bench.XXXXXX")"
NGINX_PID=""
cleanup() {
  if [ -n "$NGINX_PID" ] && kill -0 "$NGINX_PID" 2>/dev/null; then
    kill -QUIT "$NGINX_PID" 2>/dev/null || true
    for _ in $(seq 1 50); do
      kill -0 "$NGINX_PID" 2>/dev/null || break
      sleep 0.1
    done
  fi
  rm -rf "$WORK"
}
trap cleanup EXIT

say "making a test CA and starting nginx on 127.0.0.1:$PORT (TLS 1.3 only)"
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 1 \
  -subj "/CN=Quillfern Bench CA" -keyout "$WORK/ca.key" -out "$WORK/ca.pem" 2>/dev/null
openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj "/CN=localhost" \
  -keyout "$WORK/server.key" -out "$WORK/server.csr" 2>/dev/null
printf 'subjectAltName=DNS:localhost,IP:127.0.0.1,IP:::1\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n' \
  >"$WORK/server.ext"
openssl x509 -req -in "$WORK/server.csr" -CA "$WORK/ca.pem" -CAkey "$WORK/ca.key" \
  -CAcreateserial -days 1 -extfile "$WORK/server.ext" -out "$WORK/server.pem" 2>/dev/null
CA="$WORK/ca.pem"

# Also on ::1 when the machine has IPv6 loopback: localhost may resolve there first.
listen_v6=""
if [ -s /proc/net/if_inet6 ] && grep -q ' lo$' /proc/net/if_inet6; then
  listen_v6="listen [::1]:$PORT ssl backlog=4096;"
fi
files="$(ulimit -Hn)"
[ "$files" = unlimited ] && files=65536
mkdir -p "$WORK/nginx/tmp"
cat >"$WORK/nginx/nginx.conf" <<EOF
worker_processes 4;
pid $WORK/nginx/nginx.pid;
error_log $WORK/nginx/error.log warn;
worker_rlimit_nofile $files;
events { worker_connections 16384; }
http {
  access_log off;
  client_body_temp_path $WORK/nginx/tmp/body;
  proxy_temp_path $WORK/nginx/tmp/proxy;
  fastcgi_temp_path $WORK/nginx/tmp/fastcgi;
  uwsgi_temp_path $WORK/nginx/tmp/uwsgi;
  scgi_temp_path $WORK/nginx/tmp/scgi;
  keepalive_requests 1000000;
  keepalive_timeout 120s;
  server {
    listen 127.0.0.1:$PORT ssl backlog=4096;
    $listen_v6
    server_name localhost;
    ssl_certificate $WORK/server.pem;
    ssl_certificate_key $WORK/server.key;
    ssl_protocols TLSv1.3;
    location = /api/api/download-check {
      default_type application/json;
      return 200 '{}';
    }
    location / { return 404; }
  }
}
EOF
"$NGINX" -p "$WORK/nginx" -c "$WORK/nginx/nginx.conf" -e "$WORK/nginx/error.log" ||
  die "nginx did not start: $(cat "$WORK/nginx/error.log" 2>/dev/null)"
for _ in $(seq 1 50); do
  [ -s "$WORK/nginx/nginx.pid" ] && ! port_is_free "$PORT" && break
  sleep 0.1
done
NGINX_PID="$(cat "$WORK/nginx/nginx.pid" 2>/dev/null || true)"
[ -n "$NGINX_PID" ] || die "nginx did not start"
URL="https://localhost:$PORT/api/api/download-check"
curl -sS --cacert "$CA" -X POST --data-binary '{}' "$URL" | grep -qx '{}' ||
  die "nginx does not answer the download-check POST"

RAW="$BUILD/raw"
rm -rf "$RAW"
mkdir -p "$RAW"
# Only the benchmark processes trust the run's CA.
with_ca() { SSL_CERT_FILE="$CA" "$@"; }

cat >"$RAW/machine.json" <<EOF
{"cpu": "$(sed -n 's/^model name[[:space:]]*: //p' /proc/cpuinfo | head -n 1 | tr -d '"\\')",
 "cores": $cores,
 "kernel": "$(uname -sr)",
 "curl": "$(curl --version | head -n 1 | cut -d' ' -f1-5)",
 "nginx": "$("$NGINX" -v 2>&1 | sed 's/^nginx version: //')",
 "load": "$(cut -d' ' -f1-3 /proc/loadavg)",
 "date": "$(date -u '+%Y-%m-%d %H:%M UTC')"}
EOF

GBENCH_FLAGS=(--benchmark_repetitions="$REPS" --benchmark_enable_random_interleaving=true
  --benchmark_report_aggregates_only=true --benchmark_out_format=json)

# The library's groups, unless only the service's were asked for.
if [ -z "$ONLY" ]; then
say "1-2. one call on the calling thread: flag set (1 and 8 threads), flag clear by step"
with_ca "$BIN/quillfern_bench_calls" "${GBENCH_FLAGS[@]}" --benchmark_min_time=0.2 \
  --benchmark_out="$RAW/calls.json" >"$RAW/calls.log" 2>&1 ||
  { cat "$RAW/calls.log" >&2; die "the call benchmarks failed"; }

say "6. interpreting 1 KiB, 1 MiB and 16 MiB answers"
"$BIN/quillfern_bench_response" "${GBENCH_FLAGS[@]}" --benchmark_min_time=0.2 \
  --benchmark_out="$RAW/response.json" >"$RAW/response.log" 2>&1 ||
  { cat "$RAW/response.log" >&2; die "the response benchmarks failed"; }

say "3. end to end: first and warm calls, next to libcurl easy (processes interleaved)"
BODY="$RAW/body.json"
with_ca "$BIN/quillfern_bench_e2e" body >"$BODY"
for _ in $(seq 1 $((RUNS * 5))); do
  with_ca "$BIN/quillfern_bench_e2e" library 20 >>"$RAW/e2e.jsonl"
  with_ca "$BIN/quillfern_bench_e2e" library-nostore 20 >>"$RAW/e2e.jsonl"
  with_ca "$BIN/quillfern_bench_e2e" easy 20 "$BODY" >>"$RAW/e2e.jsonl"
done
with_ca hyperfine -N --style none --warmup 3 --runs 30 --export-json "$RAW/e2e_process.json" \
  -n "library host" "$BIN/quillfern_bench_e2e library 0" \
  -n "easy host" "$BIN/quillfern_bench_e2e easy 0 $BODY" \
  -n "curl command" "curl -fsS -o /dev/null --cacert $CA -X POST -H 'Content-Type: application/x-www-form-urlencoded' --data-binary @$BODY $URL" \
  >"$RAW/e2e_process.log" 2>&1 || { cat "$RAW/e2e_process.log" >&2; die "hyperfine failed"; }

say "4. scale: overlapping flag-clear calls by N, next to libcurl multi and a thread per request"
for run in $(seq 1 "$RUNS"); do
  for n in 100 300 1000 3000 10000; do
    printf '  run %s, N=%s\n' "$run" "$n"
    with_ca "$BIN/quillfern_bench_scale" library "$n" >>"$RAW/scale.jsonl"
    with_ca "$BIN/quillfern_bench_scale" multi "$n" "$BODY" >>"$RAW/scale.jsonl"
    with_ca "$BIN/quillfern_bench_scale" multi-fresh "$n" "$BODY" >>"$RAW/scale.jsonl"
    with_ca "$BIN/quillfern_bench_scale" multi-all "$n" "$BODY" >>"$RAW/scale.jsonl"
    with_ca "$BIN/quillfern_bench_scale" threads "$n" "$BODY" >>"$RAW/scale.jsonl"
  done
  for n in 1000 10000; do
    with_ca "$BIN/quillfern_bench_scale" library-waiting "$n" >>"$RAW/scale.jsonl"
    with_ca "$BIN/quillfern_bench_scale" multi-waiting "$n" "$BODY" >>"$RAW/scale.jsonl"
  done
done

say "5. footprint: size, dlopen + first sharedManager(), a linked host that never calls"
read -r text data bss _ < <(size -B "$LIB" | tail -n 1)
# Load-time initialisers: the entries of .init_array (8 bytes each).
init_hex="$(readelf -SW "$LIB" |
  sed -n 's/.*\.init_array[[:space:]]\{1,\}INIT_ARRAY[[:space:]]\{1,\}[0-9a-f]\{1,\}[[:space:]]\{1,\}[0-9a-f]\{1,\}[[:space:]]\{1,\}\([0-9a-f]\{1,\}\).*/\1/p')"
init_entries=0
[ -n "$init_hex" ] && init_entries=$((16#$init_hex / 8))
cat >"$RAW/footprint.json" <<EOF
{"file": "$(basename "$LIB")", "file_bytes": $(stat -c %s "$LIB"),
 "text": $text, "data": $data, "bss": $bss, "init_array_entries": $init_entries}
EOF
mapfile -t deps < <(readelf -dW "$LIB" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' |
  grep -Ev '^(libc|libm|libstdc\+\+|libgcc_s|ld-linux.*)\.so')
for _ in $(seq 1 20); do
  "$BIN/quillfern_bench_load" library "$LIB" >>"$RAW/load.jsonl"
  "$BIN/quillfern_bench_load" deps "${deps[@]}" >>"$RAW/load.jsonl"
done
mkdir -p "$WORK/idle-config"
for _ in $(seq 1 5); do
  XDG_CONFIG_HOME="$WORK/idle-config" "$BIN/quillfern_bench_idle_host" >>"$RAW/idle_host.jsonl"
done
XDG_CONFIG_HOME="$WORK/idle-config" hyperfine -N --style none --warmup 5 --runs 60 \
  --export-json "$RAW/hosts.json" \
  -n "linked host" "$BIN/quillfern_bench_idle_host" -n "deps host" "$BIN/quillfern_bench_deps_host" \
  >"$RAW/hosts.log" 2>&1 || { cat "$RAW/hosts.log" >&2; die "hyperfine failed"; }

fi

if [ "$ONLY" != health ]; then
  say "7, 9. the tracking service: reports/s and latency on SQLite and PostgreSQL, floors, memory, instances; reads"
  QUILLFERN_BENCH_ONLY="$ONLY" "$ROOT/bench/service/run_service_bench.sh" "$BIN" "$BUILD" "$RAW" "$WORK" "$PORT"
fi

if [ -z "$ONLY" ] || [ "$ONLY" = service ]; then
  say "7. the tracking service: honest reports' latency while another address floods it"
  "$ROOT/bench/service/run_flood_bench.sh" "$BIN" "$BUILD" "$RAW" "$WORK"
fi

if [ "$ONLY" != reads ]; then
  say "8. the tracking service: /healthz latency, idle and beside stats reads and a slow export"
  "$ROOT/bench/service/run_health_bench.sh" "$BIN" "$BUILD" "$RAW" "$WORK"
fi

say "results (this machine, this run)"
"$BIN/quillfern_bench_report" "$RAW" "$BUILD/results.md" "$BUILD/scale_latency.dat"
[ -n "$ONLY" ] && { printf '\nwritten: %s\n' "$BUILD/results.md"; exit 0; }
gnuplot -e "data='$BUILD/scale_latency.dat'; out='$BUILD/scale_latency.png'" \
  "$ROOT/bench/scale_latency.gp" 2>"$RAW/gnuplot.log" ||
  { cat "$RAW/gnuplot.log" >&2; die "the plot failed"; }
printf '\nwritten: %s\n         %s\n' "$BUILD/results.md" "$BUILD/scale_latency.png"
