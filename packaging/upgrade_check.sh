#!/bin/bash
# Upgrade check (not part of ./run test: it builds an older tree). Builds the
# quillfern-service package of the last 1.0.0 commit and of the current tree,
# unpacks each into a scratch root as the package tests do, posts reports with
# the old program, runs the new one on the same SQLite database (which it
# migrates at start) and compares the stats figures of both. Also prints the
# unit's exposure from systemd-analyze security --offline=true where that runs.
#
# Usage: packaging/upgrade_check.sh [WORK_DIR]   (JOBS=N sets the build jobs)
set -euo pipefail

# The last commit of version 1.0.0.
readonly OLD_COMMIT=36d6551782ef9a76c1957f80464b8feaf20490c0
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
readonly ROOT
WORK="${1:-$(mktemp -d)}"
readonly WORK
JOBS="${JOBS:-4}"
mkdir -p "$WORK"
say() { printf '== %s\n' "$*"; }
die() { printf 'upgrade check: %s\n' "$*" >&2; exit 1; }

# build_service_package SOURCE BUILD: the quillfern-service .deb of SOURCE.
build_service_package() {
  local source="$1" build="$2"
  cmake -S "$source" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_INSTALL_PREFIX=/usr \
    -DQUILLFERN_INSTALL=ON -DQUILLFERN_TESTS=OFF -DQUILLFERN_EXAMPLES=OFF -DQUILLFERN_OBJC=OFF \
    -DQUILLFERN_DOCS=OFF -DQUILLFERN_BENCH=OFF -DQUILLFERN_FUZZ=OFF -DQUILLFERN_SERVICE=ON \
    >"$build.configure.log" 2>&1 || die "configuring $source failed: see $build.configure.log"
  cmake --build "$build" --parallel "$JOBS" --target quillfern-service >"$build.log" 2>&1 ||
    die "building $source failed: see $build.log"
  (cd "$build" && cpack -G DEB -D CPACK_COMPONENTS_ALL=Service >>"$build.log" 2>&1) ||
    die "cpack in $build failed: see $build.log"
  find "$build/packages" -maxdepth 1 -name 'quillfern-service_*.deb' | head -n 1
}

say "sources: $OLD_COMMIT and the current tree"
rm -rf "$WORK/old-src"
mkdir -p "$WORK/old-src"
git -C "$ROOT" archive "$OLD_COMMIT" | tar -x -C "$WORK/old-src"

say "building the 1.0.0 service package"
old_deb="$(build_service_package "$WORK/old-src" "$WORK/old-build")"
say "building the current service package"
new_deb="$(build_service_package "$ROOT" "$WORK/new-build")"
if [ -z "$old_deb" ] || [ -z "$new_deb" ]; then die "no service package was made"; fi
rm -rf "$WORK/old-root" "$WORK/new-root"
dpkg-deb -x "$old_deb" "$WORK/old-root"
dpkg-deb -x "$new_deb" "$WORK/new-root"
old_bin="$WORK/old-root/usr/bin/quillfern-service"
new_bin="$WORK/new-root/usr/bin/quillfern-service"
say "$("$old_bin" --version) -> $("$new_bin" --version)"

# A certificate for localhost.
openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=localhost \
  -addext subjectAltName=DNS:localhost,IP:127.0.0.1 \
  -keyout "$WORK/key.pem" -out "$WORK/cert.pem" >/dev/null 2>&1
rm -f "$WORK/reports.db" "$WORK/reports.db-wal" "$WORK/reports.db-shm"

# start BINARY: runs it on the database, sets PID, PUBLIC and ADMIN.
start() {
  local out="$WORK/service.out"
  : >"$out"
  "$1" --listen 127.0.0.1:0 --tls-cert "$WORK/cert.pem" --tls-key "$WORK/key.pem" \
    --database "sqlite:$WORK/reports.db" >"$out" 2>"$WORK/service.err" &
  PID=$!
  for _ in $(seq 1 100); do
    if grep -q '^admin on ' "$out"; then
      PUBLIC="$(sed -n 's/^listening on //p' "$out")"
      ADMIN="$(sed -n 's/^admin on //p' "$out")"
      return 0
    fi
    sleep 0.1
  done
  die "$1 did not get ready: $(cat "$WORK/service.err")"
}
stop() {
  kill -TERM "$PID"
  wait "$PID" || die "the service exited with $?: $(cat "$WORK/service.err")"
}
report() {  # BUNDLE DEVICE VERSION
  curl -sS --cacert "$WORK/cert.pem" -H 'Content-Type: application/x-www-form-urlencoded' \
    --data "{\"BundleId\":\"$1\",\"AppName\":\"App\",\"BuildVersion\":\"$3\",\"DeviceId\":\"$2\",\"ModelNumber\":\"host\",\"osVersion\":\"12\"}" \
    "$PUBLIC/api/api/download-check"
}
device() { printf '%08X-0000-4000-8000-%012X' "$1" "$1"; }

say "reports with the 1.0.0 program"
start "$old_bin"
for i in $(seq 1 40); do
  report org.example.One "$(device "$i")" "Version: 1.$((i % 3))" >/dev/null
done
for i in $(seq 1 15); do
  report org.example.Two "$(device "$i")" "Version: 2.0" >/dev/null
  report org.example.Two "$(device "$i")" "Version: 2.1" >/dev/null
done
curl -sS --cacert "$WORK/cert.pem" "$ADMIN/api/stats" >"$WORK/stats-1.0.0.json"
stop

say "the same database under the current program"
start "$new_bin"
curl -sS --cacert "$WORK/cert.pem" "$ADMIN/api/stats" >"$WORK/stats-new.json"
again="$(report org.example.One "$(device 1)" "Version: 1.1")"
stop

# The figures both versions give: every member of the 1.0.0 answer but the
# endpoint (its port changes) must be the same in the new one, which may add
# members of its own.
python3 - "$WORK/stats-1.0.0.json" "$WORK/stats-new.json" <<'EOF'
import json, sys
old = json.load(open(sys.argv[1]))
new = json.load(open(sys.argv[2]))
def differences(a, b, path):
    if isinstance(a, dict) and isinstance(b, dict):
        for key, value in a.items():
            if path == "" and key == "endpoint":
                continue
            if key not in b:
                yield f"{path}/{key}: missing"
            else:
                yield from differences(value, b[key], f"{path}/{key}")
    elif isinstance(a, list) and isinstance(b, list) and len(a) == len(b):
        for i, (x, y) in enumerate(zip(a, b)):
            yield from differences(x, y, f"{path}[{i}]")
    elif a != b:
        yield f"{path}: {a!r} then {b!r}"
found = list(differences(old, new, ""))
for app in old.get("apps", []):
    print(f"  {app.get('bundleId')}: {app.get('installs')} installs, {app.get('reports')} reports")
if found:
    print("the figures differ:\n  " + "\n  ".join(found))
    sys.exit(1)
print("the figures are the same under both versions")
EOF
case "$again" in
  *'"first":false'*) say "a device stored by 1.0.0 is known to the new version" ;;
  *) die "a device stored by 1.0.0 was not known after the upgrade: $again" ;;
esac

unit="$WORK/new-root/usr/lib/systemd/system/quillfern-service.service"
if systemd-analyze security --offline=true "$unit" >"$WORK/security.txt" 2>&1; then
  say "$(tail -n 1 "$WORK/security.txt")"
else
  say "systemd-analyze security --offline=true does not run here: $(tail -n 1 "$WORK/security.txt")"
fi
grep -q '^Restart=on-failure$' "$unit" || die "the unit lost Restart=on-failure"
say "upgrade check passed (work folder $WORK)"
