# Sourced by the scripts that start a service in the background with its
# standard output in a file (the demo and the host app's tests).

# wait_for_line FILE PATTERN PID TRIES INTERVAL: true once a line of FILE
# matches the grep pattern PATTERN; false when TRIES looks, INTERVAL seconds
# apart, do not find one, or as soon as the process PID has ended without it.
wait_for_line() {
  local file="$1" pattern="$2" pid="$3" tries="$4" interval="$5"
  for _ in $(seq 1 "$tries"); do
    grep -q -- "$pattern" "$file" 2>/dev/null && return 0
    kill -0 "$pid" 2>/dev/null || break
    sleep "$interval"
  done
  grep -q -- "$pattern" "$file" 2>/dev/null
}
