#!/usr/bin/env bash
# The demo: quillfern-service runs on loopback with a fresh test CA and a new
# SQLite file; the example host app reports its download (first launch), then
# learns that it already has (second launch); the demo prints what the
# service now knows, how to start it again on the same file, and the
# dashboard's address. On a terminal the service runs until Enter is pressed.
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
# shellcheck source=../tests/support/wait_for_line.sh
. "$ROOT/tests/support/wait_for_line.sh"
BUILD="$ROOT/build/demo"
JOBS="$(nproc)"
# Kept after the demo, so that the service can be started again on them.
FILES="$BUILD/demo-files"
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

say "building quillfern-service"
cmake -S "$ROOT" -B "$BUILD" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUILLFERN_TRACKING_HOST=localhost -DQUILLFERN_SERVICE=ON \
  >"$WORK/configure.log" 2>&1 || { cat "$WORK/configure.log" >&2; fail "configuring failed"; }
build quillfern-service
SERVICE="$BUILD/service/quillfern-service"
[ -x "$SERVICE" ] || fail "quillfern-service was not built"

say "a fresh test CA and a certificate for localhost ($FILES)"
rm -rf "$FILES"
mkdir -p "$FILES"
(
  cd "$FILES"
  umask 077
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 30 \
    -subj "/CN=Quillfern demo CA" -keyout ca-key.pem -out ca.pem \
    -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign" 2>/dev/null
  openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -subj "/CN=localhost" \
    -keyout key.pem -out cert.csr 2>/dev/null
  printf 'subjectAltName=DNS:localhost,IP:127.0.0.1,IP:::1\nextendedKeyUsage=serverAuth\n' >ext.cnf
  openssl x509 -req -in cert.csr -CA ca.pem -CAkey ca-key.pem -CAcreateserial -days 30 \
    -extfile ext.cnf -out cert.pem 2>/dev/null
  rm -f cert.csr ext.cnf ca.srl
) || fail "openssl could not make the test CA"

say "starting quillfern-service on loopback with a new SQLite file"
PORT="${QUILLFERN_DEMO_PORT:-0}"
"$SERVICE" --listen "127.0.0.1:$PORT" --tls-cert "$FILES/cert.pem" --tls-key "$FILES/key.pem" \
  --database "sqlite:$FILES/demo.db" --rate-limit 0 --new-device-limit 0 \
  >"$WORK/service.out" 2>"$WORK/service.err" &
SERVICE_PID=$!
wait_for_line "$WORK/service.out" '^admin on ' "$SERVICE_PID" 100 0.1 ||
  { cat "$WORK/service.err" >&2; fail "quillfern-service did not start (set QUILLFERN_DEMO_PORT to a free port)"; }
cat "$WORK/service.out"
PORT="$(sed -n 's|^listening on https://127.0.0.1:||p' "$WORK/service.out")"
ADMIN="$(sed -n 's|^admin on ||p' "$WORK/service.out")"

say "building the library and the example host app for https://localhost:$PORT"
cmake -S "$ROOT" -B "$BUILD" -DQUILLFERN_TRACKING_HOST="localhost:$PORT" >"$WORK/configure.log" 2>&1 ||
  { cat "$WORK/configure.log" >&2; fail "configuring failed"; }
build Quillfern quillfern-host-app
APP="$(find "$BUILD/examples" -type f -name HostApp -perm -u+x -path '*MacOS*' | head -n 1)"
[ -n "$APP" ] || fail "the example host app was not built"

# The app's own user defaults, fresh for the demo; the demo CA is trusted for
# these runs only.
export XDG_CONFIG_HOME="$WORK/config"
mkdir -p "$XDG_CONFIG_HOME"

say "first launch of the host app (reports its download)"
SSL_CERT_FILE="$FILES/ca.pem" "$APP" || fail "the host app failed on its first launch"

say "second launch of the host app (already tracked)"
SSL_CERT_FILE="$FILES/ca.pem" "$APP" || fail "the host app failed on its second launch"

say "what the service knows about the example app ($ADMIN/api/stats)"
STATS="$(curl -sS --cacert "$FILES/ca.pem" "$ADMIN/api/stats?bundleId=org.quillfern.example.HostApp")" ||
  fail "the admin API did not answer"
if command -v python3 >/dev/null 2>&1; then
  python3 -c 'import json, sys
for key, value in json.loads(sys.argv[1]).items():
    print(f"  {key}: {json.dumps(value)}")' "$STATS"
else
  echo "$STATS"
fi

say "to look at them later, start the service again on the same file (admin on port $((PORT + 1))):"
echo "$SERVICE --listen 127.0.0.1:$PORT --tls-cert $FILES/cert.pem --tls-key $FILES/key.pem --database sqlite:$FILES/demo.db"
echo "curl --cacert $FILES/ca.pem https://127.0.0.1:$((PORT + 1))/api/stats"

# The dashboard, while the service runs. Its certificate comes from the demo
# CA, which a browser does not know: it warns once (or import ca.pem).
DASHBOARD_QUERY="/?bundleId=org.quillfern.example.HostApp"
stop_service() {
  kill "$SERVICE_PID"
  wait "$SERVICE_PID" || fail "quillfern-service did not stop cleanly: $(cat "$WORK/service.err")"
  SERVICE_PID=""
}
if [ -t 0 ]; then
  say "the dashboard (certificate of the demo CA $FILES/ca.pem); Enter stops the service:"
  echo "$ADMIN$DASHBOARD_QUERY"
  read -r _ || true
  stop_service
else
  stop_service
  say "the dashboard, once the service runs again as above (certificate of the demo CA $FILES/ca.pem):"
  echo "https://127.0.0.1:$((PORT + 1))$DASHBOARD_QUERY"
fi
