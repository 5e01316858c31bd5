#!/usr/bin/env bash
# Runs the shell blocks of the quick start and of each getting-started page as
# a user pasting them would: the quick start in one shell, each page after it
# in a shell of its own that starts at the top of the source tree. The pages'
# ports (8443, 8444) become free ones and HOME a new folder. Then every app
# named must have one install in the local service's stats.
#
# usage: run_pages.sh SOURCE_DIR QUICK_START PAGE:BUNDLE_ID...
set -euo pipefail

source_dir="$1"
quick_start="$2"
shift 2

work="$(mktemp -d "${TMPDIR:-/tmp}/quillfern-pages.XXXXXX")"
service_pid=""
cleanup() {
  [ -n "$service_pid" ] && kill "$service_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

port=""
for _ in $(seq 1 100); do
  candidate=$((20000 + RANDOM % 40000))
  if ! (exec 3<>"/dev/tcp/127.0.0.1/$candidate") 2>/dev/null &&
    ! (exec 3<>"/dev/tcp/127.0.0.1/$((candidate + 1))") 2>/dev/null; then
    port="$candidate"
    break
  fi
done
[ -n "$port" ] || { echo "found no free loopback port" >&2; exit 1; }

# The fenced blocks marked sh of the page's steps (before its first "## "
# heading, where the reference part begins), in order, with the test's ports.
blocks() {
  awk '/^## / { exit } /^```sh$/ { inside = 1; next } /^```/ { inside = 0; next } inside { print }' "$1" |
    sed -e "s/8443/$port/g" -e "s/8444/$((port + 1))/g"
}

# Package installs are not run: the test checks that what they name is there.
cat >"$work/prelude.sh" <<'PRELUDE'
set -euo pipefail
sudo() {
  [ "$1" = apt-get ] && [ "$2" = install ] || { echo "the pages run sudo only for apt-get install" >&2; return 1; }
  shift 2
  local package
  for package in "$@"; do
    case "$package" in
      -*) ;;
      npm) command -v npm >/dev/null || { echo "npm is missing" >&2; return 1; } ;;
      *) dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed' ||
           { echo "the page installs $package, which this machine lacks" >&2; return 1; } ;;
    esac
  done
}
PRELUDE

export HOME="$work/home"
mkdir -p "$HOME"
cd "$source_dir"

{ cat "$work/prelude.sh"; blocks "$quick_start"; echo 'echo "service pid $!" >&3'; echo 'wait'; } >"$work/quick-start.sh"
exec 3>"$work/service.pid"
echo "==> $(basename "$quick_start")"
bash "$work/quick-start.sh" &
runner_pid=$!
# The quick start leaves the service running in the background of its shell.
until grep -q '^service pid' "$work/service.pid" 2>/dev/null; do
  kill -0 "$runner_pid" 2>/dev/null || { echo "the quick start failed" >&2; exit 1; }
  sleep 0.5
done
service_pid="$(sed -n 's/^service pid //p' "$work/service.pid")"

cacert="$HOME/quillfern-local/cert.pem"
for entry in "$@"; do
  page="${entry%%:*}"
  bundle="${entry#*:}"
  echo "==> $(basename "$page")"
  { cat "$work/prelude.sh"; blocks "$page"; } >"$work/page.sh"
  (cd "$source_dir" && bash "$work/page.sh") || { echo "$(basename "$page") failed" >&2; exit 1; }
  curl -sf --cacert "$cacert" "https://localhost:$((port + 1))/api/stats?bundleId=$bundle" >"$work/stats.json"
  python3 - "$work/stats.json" "$bundle" <<'CHECK'
import json, sys
stats = json.load(open(sys.argv[1]))
installs = [app["installs"] for app in stats["apps"] if app["bundleId"] == sys.argv[2]]
if installs != [1]:
    sys.exit("%s: expected one install of %s in the stats, found %r" % (sys.argv[1], sys.argv[2], installs))
CHECK
  echo "$bundle: 1 install"
done
