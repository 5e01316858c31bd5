#!/usr/bin/env bash
# Runs every fuzz target (or the ones named) under libFuzzer with
# AddressSanitizer and UndefinedBehaviorSanitizer, each for a set time.
#
#   fuzz/run_fuzz.sh [SECONDS] [TARGET...]
#
# SECONDS per target: the first argument when it is a number, else
# $QUILLFERN_FUZZ_SECONDS, else 60. TARGET: response, info_plist,
# defaults_file, key_value, flatpak, report (default: all). $QUILLFERN_FUZZ_JOBS sets the
# build's parallel jobs (default 8).
#
# Builds in build/fuzz with clang. Each target starts from its seed corpus in
# fuzz/corpus/<target> and its kept regressions in fuzz/regressions/<target>;
# inputs it discovers go to build/fuzz/corpus/<target>, not into the repo. A
# crash, leak, timeout or out-of-memory input is copied into
# fuzz/regressions/<target>/, where `./run test` replays it from then on; the
# script then exits non-zero.
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD="$ROOT/build/fuzz"
ALL_TARGETS=(response info_plist defaults_file key_value flatpak report)

seconds="${QUILLFERN_FUZZ_SECONDS:-60}"
if [ $# -gt 0 ] && [[ "$1" =~ ^[0-9]+$ ]]; then
  seconds="$1"
  shift
fi
targets=("$@")
[ ${#targets[@]} -gt 0 ] || targets=("${ALL_TARGETS[@]}")
for t in "${targets[@]}"; do
  [ -d "$ROOT/fuzz/corpus/$t" ] || { echo "run_fuzz: no target '$t' (known: ${ALL_TARGETS[*]})" >&2; exit 2; }
done

command -v clang++ >/dev/null || { echo "run_fuzz: clang++ is needed (Debian: clang, libclang-rt-14-dev)" >&2; exit 1; }

mkdir -p "$BUILD"
echo "==> building the fuzz targets in build/fuzz"
# The fuzz folder belongs to the test build; only its targets are built.
cmake -S "$ROOT" -B "$BUILD" \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DQUILLFERN_FUZZ=ON -DQUILLFERN_SANITIZE=address,undefined \
  -DQUILLFERN_TESTS=ON -DQUILLFERN_EXAMPLES=OFF -DQUILLFERN_INSTALL=OFF \
  -DQUILLFERN_WERROR=ON -DQUILLFERN_SERVICE=ON >"$BUILD.configure.log" 2>&1 ||
  { cat "$BUILD.configure.log"; echo "run_fuzz: configuring build/fuzz failed" >&2; exit 1; }
cmake --build "$BUILD" -j"${QUILLFERN_FUZZ_JOBS:-8}" --target "${targets[@]/%/_fuzz}"

export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"

failed=()
for t in "${targets[@]}"; do
  work="$BUILD/corpus/$t"
  artifacts="$BUILD/artifacts/$t"
  kept="$ROOT/fuzz/regressions/$t"
  mkdir -p "$work" "$artifacts" "$kept"
  echo "==> fuzzing $t for ${seconds}s"
  status=0
  "$BUILD/fuzz/${t}_fuzz" -max_total_time="$seconds" -timeout=20 -rss_limit_mb=4096 \
    -max_len=65536 -print_final_stats=1 -artifact_prefix="$artifacts/" \
    "$work" "$ROOT/fuzz/corpus/$t" "$kept" 2>"$BUILD/$t.log" || status=$?
  tail -n 12 "$BUILD/$t.log"
  found=0
  for f in "$artifacts"/crash-* "$artifacts"/leak-* "$artifacts"/timeout-* "$artifacts"/oom-*; do
    [ -e "$f" ] || continue
    cp "$f" "$kept/"
    echo "run_fuzz: $t: kept $(basename "$f") in fuzz/regressions/$t/"
    rm -f "$f"
    found=1
  done
  if [ "$status" -ne 0 ] || [ "$found" -ne 0 ]; then
    failed+=("$t")
  fi
done

if [ ${#failed[@]} -gt 0 ]; then
  echo "run_fuzz: failures in: ${failed[*]} (logs in build/fuzz/<target>.log)" >&2
  exit 1
fi
echo "==> all fuzz targets ran ${seconds}s each without a failure"
