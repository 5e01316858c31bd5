#!/usr/bin/env bash
# The demo: an example host app reports its download to a local tracking
# service over HTTPS, then learns on its second launch that it already has.
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD="$ROOT/build/demo"
JOBS="$(nproc)"
WORK="$(mktemp -d "${TMPDIR:-/tmp}/quillfern-demo.XXXXXX")"
SERVICE_PID=""

say() { printf '\n==> %s\n' "$*"; }
fail() { printf '\ndemo: %s\n' "$*" >&2; exit 1; }

cleanup() {
  if [ -n "$SERVICE_PID" ] && kill -0 "$SERVICE_PID" 2>/dev/null; then
    kill "$SERVICE_PID" 2>/dev/null || true
    wait "$SERVICE_PID" 2>/dev/null || true
  fi
  rm -rf "$WORK"
}
trap cleanup EXIT

build() {
  cmake --build "$BUILD" -j"$JOBS" --target "$@" >"$WORK/build.log" 2>&1 ||
    { tail -n 40 "$WORK/build.log" >&2; fail "build of $* failed (log above)"; }
}

say "building the local tracking service"
cmake -S "$ROOT" -B "$BUILD" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUILLFERN_TRACKING_HOST=localhost \
  >"$WORK/configure.log" 2>&1 || { cat "$WORK/configure.log" >&2; fail "configuring failed"; }
build quillfern-tracking-service
SERVICE="$(find "$BUILD" -type f -name quillfern-tracking-service -perm -u+x | head -n 1)"
[ -n "$SERVICE" ] || fail "the tracking service was not built"

say "starting the tracking service on loopback with a fresh test CA"
PORT="${QUILLFERN_DEMO_PORT:-0}"
"$SERVICE" --port "$PORT" --host-name localhost --ca-out "$WORK/ca.pem" --log "$WORK/requests.jsonl" \
  >"$WORK/service.out" 2>"$WORK/service.err" &
SERVICE_PID=$!
for _ in $(seq 1 100); do
  grep -q '^PORT ' "$WORK/service.out" 2>/dev/null && break
  kill -0 "$SERVICE_PID" 2>/dev/null || break
  sleep 0.1
done
if ! grep -q '^PORT ' "$WORK/service.out" 2>/dev/null; then
  cat "$WORK/service.err" >&2
  fail "the tracking service did not start (is port $PORT busy? set QUILLFERN_DEMO_PORT to another port)"
fi
PORT="$(sed -n 's/^PORT //p' "$WORK/service.out" | head -n 1)"
echo "listening on https://localhost:$PORT"

say "building the library and the example host app for https://localhost:$PORT"
cmake -S "$ROOT" -B "$BUILD" -DQUILLFERN_TRACKING_HOST="localhost:$PORT" >"$WORK/configure.log" 2>&1 ||
  { cat "$WORK/configure.log" >&2; fail "configuring failed"; }
build Quillfern quillfern-host-app
APP="$(find "$BUILD/examples" -type f -name HostApp -perm -u+x -path '*MacOS*' | head -n 1)"
[ -n "$APP" ] || fail "the example host app was not built"

# The app's own user defaults, fresh for the demo, and the demo CA trusted for
# these runs only.
export XDG_CONFIG_HOME="$WORK/config"
mkdir -p "$XDG_CONFIG_HOME"

say "first launch of the host app (reports its download)"
SSL_CERT_FILE="$WORK/ca.pem" "$APP" || fail "the host app failed on its first launch"

say "second launch of the host app (already tracked)"
SSL_CERT_FILE="$WORK/ca.pem" "$APP" || fail "the host app failed on its second launch"

say "what the tracking service received"
[ -s "$WORK/requests.jsonl" ] || fail "the tracking service received nothing"
if command -v python3 >/dev/null 2>&1; then
  python3 - "$WORK/requests.jsonl" <<'PY'
import json, sys
for line in open(sys.argv[1], encoding="utf-8"):
    request = json.loads(line)
    print(f'{request["method"]} {request["path"]}')
    for name, value in request["headers"].items():
        print(f"  {name}: {value}")
    print("report:")
    for key, value in json.loads(request["body"]).items():
        print(f"  {key:12} {value}")
PY
else
  cat "$WORK/requests.jsonl"
fi
echo "requests received: $(wc -l <"$WORK/requests.jsonl") (the first launch reported, the second sent nothing)"

say "the app's user defaults ($XDG_CONFIG_HOME/org.quillfern.example.HostApp.plist)"
cat "$XDG_CONFIG_HOME/org.quillfern.example.HostApp.plist"
