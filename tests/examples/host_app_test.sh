#!/usr/bin/env bash
# The example host app, run from its app folder in the build tree.
#   host_app_test.sh already-tracked APP WORK
#   host_app_test.sh reports APP WORK SERVICE PORT   (the build reports to localhost:PORT)
#   host_app_test.sh unreachable APP WORK PORT       (nothing listens on PORT)
set -euo pipefail
# shellcheck source=../support/wait_for_line.sh
. "$(dirname "${BASH_SOURCE[0]}")/../support/wait_for_line.sh"

mode="$1" app="$2" work="$3"
rm -rf "$work"
mkdir -p "$work/config"
export XDG_CONFIG_HOME="$work/config"
# The report goes straight to loopback.
unset https_proxy HTTPS_PROXY all_proxy ALL_PROXY
defaults="$XDG_CONFIG_HOME/org.quillfern.example.HostApp.plist"
service_pid=""

fail() { printf 'host_app_test: %s\n' "$*" >&2; exit 1; }
cleanup() {
  if [ -n "$service_pid" ]; then
    kill "$service_pid" 2>/dev/null || true
    wait "$service_pid" 2>/dev/null || true
  fi
}
trap cleanup EXIT

# run_app [VAR=VALUE...]: the app's standard output; the library itself prints
# nothing, so anything on standard error fails the test.
run_app() {
  local out
  out="$(env "$@" "$app" 2>"$work/stderr")" || fail "the app exited with $?"
  [ ! -s "$work/stderr" ] || fail "the app wrote to standard error: $(cat "$work/stderr")"
  printf '%s' "$out"
}

# expect_output OUTPUT LINE...: every LINE is a whole line of OUTPUT.
expect_output() {
  local output="$1" line
  shift
  for line in "$@"; do
    grep -qxF -- "$line" <<<"$output" || fail "expected the line '$line' in:
$output"
  done
}

already_tracked_lines=(
  'result: (none)'
  'error: domain "", code 477, description "Download already tracked for this app"'
)

case "$mode" in
already-tracked)
  # The flag under the key made from the Info.plist's CFBundleIdentifier, in
  # the defaults domain of that identifier.
  cat >"$defaults" <<'PLIST'
<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">
<plist version="1.0">
<dict>
	<key>org.quillfern.example.HostAppAppLaunched</key>
	<true/>
</dict>
</plist>
PLIST
  output="$(run_app)"
  expect_output "$output" "${already_tracked_lines[@]}"
  ;;

reports)
  service="$4" port="$5"
  "$service" --port "$port" --host-name localhost --ca-out "$work/ca.pem" --log "$work/requests.jsonl" \
    >"$work/service.out" 2>"$work/service.err" &
  service_pid=$!
  wait_for_line "$work/service.out" '^PORT ' "$service_pid" 200 0.05 || true
  grep -q "^PORT $port\$" "$work/service.out" || fail "the service did not start on port $port: $(cat "$work/service.err")"

  output="$(run_app SSL_CERT_FILE="$work/ca.pem")"
  expect_output "$output" 'result: Quillfern: SUCCESS- App Download Tracked' 'error: (none)'
  [ -f "$defaults" ] || fail "no defaults file $defaults after a tracked download"
  grep -q '<key>org.quillfern.example.HostAppAppLaunched</key>' "$defaults" ||
    fail "the launch flag is not in $defaults"

  output="$(run_app SSL_CERT_FILE="$work/ca.pem")"
  expect_output "$output" "${already_tracked_lines[@]}"

  # One report, carrying the app's Info.plist facts.
  [ "$(wc -l <"$work/requests.jsonl")" -eq 1 ] || fail "the service received $(wc -l <"$work/requests.jsonl") requests, not 1"
  for fact in '\"BundleId\":\"org.quillfern.example.HostApp\"' '\"AppName\":\"HostApp\"' \
              '\"BuildVersion\":\"Version: 1.0.1\"'; do
    grep -qF -- "$fact" "$work/requests.jsonl" || fail "the report lacks $fact: $(cat "$work/requests.jsonl")"
  done

  # The device facts, as this machine's own tools tell them.
  report="$(head -n 1 "$work/requests.jsonl")"
  expect_fact() {  # expect_fact KEY VALUE
    grep -qF -- "\\\"$1\\\":\\\"$2\\\"" <<<"$report" || fail "expected $1 = '$2' in: $report"
  }
  # os-release(5) and machine-info(5) are shell-compatible assignments.
  os_file=/etc/os-release
  [ -e "$os_file" ] || os_file=/usr/lib/os-release
  version="$( (. "$os_file" 2>/dev/null; printf '%s' "${VERSION_ID:-}") )"
  [ -n "$version" ] || version="$(uname -r)"
  expect_fact osVersion "$version"
  name="$( ([ -r /etc/machine-info ] && . /etc/machine-info 2>/dev/null; printf '%s' "${PRETTY_HOSTNAME:-}") )"
  [ -n "$name" ] || name="$(hostname)"
  expect_fact ModelNumber "$name"
  if command -v systemd-id128 >/dev/null && [ -s /etc/machine-id ]; then
    # The vendor is the bundle identifier without its last component.
    app_id="$(printf '%s' org.quillfern.example | sha256sum | cut -c1-32)"
    device_id="$(systemd-id128 machine-id --app-specific="$app_id" --uuid | tr a-f A-F)"
    expect_fact DeviceId "$device_id"
  fi

  # The same app with a binary Info.plist and defaults of its own reports the
  # very same six texts.
  if command -v plistutil >/dev/null; then
    contents="$(dirname "$(dirname "$app")")"
    cp -R "$contents/.." "$work/BinaryApp.app"
    plistutil -i "$contents/Info.plist" -o "$work/BinaryApp.app/Contents/Info.plist" -f bin
    head -c 8 "$work/BinaryApp.app/Contents/Info.plist" | grep -q bplist00 || fail "plistutil wrote no binary plist"
    app="$work/BinaryApp.app/Contents/MacOS/$(basename "$app")"
    export XDG_CONFIG_HOME="$work/config-binary"
    mkdir -p "$XDG_CONFIG_HOME"
    output="$(run_app SSL_CERT_FILE="$work/ca.pem")"
    expect_output "$output" 'result: Quillfern: SUCCESS- App Download Tracked' 'error: (none)'
    [ "$(wc -l <"$work/requests.jsonl")" -eq 2 ] || fail "the binary-plist app sent no report"
    body() { sed -n "$1p" "$work/requests.jsonl" | sed 's/.*"body":\("[^}]*}"\).*/\1/'; }
    [ "$(body 1)" = "$(body 2)" ] || fail "the reports differ: $(body 1) vs $(body 2)"
  fi
  ;;

unreachable)
  port="$4"
  output="$(run_app)"
  expect_output "$output" 'result: Quillfern: Error- App download coule not be tracked'
  grep -qE '^error: domain "NSURLErrorDomain", code -[0-9]+, description ".+"$' <<<"$output" ||
    fail "expected the session's error in:
$output"
  [ ! -f "$defaults" ] || ! grep -q 'HostAppAppLaunched' "$defaults" || fail "the flag was set"
  ;;

*)
  fail "unknown mode $mode"
  ;;
esac
