#!/usr/bin/env bash
# Builds the libFuzzer targets of tests/fuzz with clang and runs each for a while.
#   scripts/fuzz.sh [seconds per target, default 5]
# Prints one line per target (executions, seconds, result) and exits non-zero when any
# target crashes, leaks, times out, runs out of memory or gets a sanitizer report.
# Environment: FUZZ_BUILD_DIR (default build-fuzz), FUZZ_CC / FUZZ_CXX (clang-14 /
# clang++-14), FUZZ_JOBS (2), FUZZ_TARGETS (names to run, e.g. "config top"; default all),
# FUZZ_RUNS (run each target for this many executions instead of a time). New corpus
# entries go to <build>/fuzz-corpus/<name>, failing inputs to <build>/fuzz-artifacts/,
# each run's output to <build>/fuzz-logs/<name>.log.
set -euo pipefail

secs=${1:-5}
root=$(cd "$(dirname "$0")/.." && pwd)
build=${FUZZ_BUILD_DIR:-$root/build-fuzz}
export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$root}
start=$(date +%s)

# clang is needed here only, so the test set-up does not install it.
if ! command -v "${FUZZ_CXX:-clang++-14}" >/dev/null; then
  if [ "$(id -u)" -ne 0 ]; then
    echo "fuzz: ${FUZZ_CXX:-clang++-14} is missing; install clang-14 (as root: apt-get install clang-14)" >&2
    exit 1
  fi
  export DEBIAN_FRONTEND=noninteractive
  apt-get install -y -qq --no-install-recommends clang-14 >/dev/null 2>&1 ||
    { apt-get update -qq && apt-get install -y -qq --no-install-recommends clang-14 >/dev/null; }
fi

if [ ! -f "$build/CMakeCache.txt" ]; then
  # Little optimisation and line tables only: the build is most of a short run's time.
  cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O1 -gline-tables-only" \
    -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -gline-tables-only" \
    -DCMAKE_C_COMPILER="${FUZZ_CC:-clang-14}" -DCMAKE_CXX_COMPILER="${FUZZ_CXX:-clang++-14}" \
    -DVEXOLT_FUZZ=ON -DVEXOLT_BUILD_TESTS=OFF -DVEXOLT_BUILD_BENCH=OFF >/dev/null
fi

names=()
if [ -n "${FUZZ_TARGETS:-}" ]; then
  read -r -a names <<<"$FUZZ_TARGETS"
else
  for src in "$root"/tests/fuzz/*_fuzz.cc; do names+=("$(basename "$src" _fuzz.cc)"); done
fi
targets=("${names[@]/%/_fuzz}")
cmake --build "$build" --target "${targets[@]}" -j"${FUZZ_JOBS:-2}" >"$build/fuzz-build.log" 2>&1 || {
  tail -n 50 "$build/fuzz-build.log" >&2
  echo "fuzz: build failed; see $build/fuzz-build.log" >&2
  exit 1
}
echo "fuzz: built ${#targets[@]} targets in $(($(date +%s) - start)) s"

if [ -n "${FUZZ_RUNS:-}" ]; then
  limit=(-runs="$FUZZ_RUNS")
  bound=$((7 * 24 * 3600))
else
  limit=(-max_total_time="$secs")
  bound=$((secs + 120))  # loading the corpus comes on top of the fuzzing time
fi

status=0
mkdir -p "$build/fuzz-artifacts" "$build/fuzz-logs"
for name in "${names[@]}"; do
  corpus="$build/fuzz-corpus/$name"
  log="$build/fuzz-logs/$name.log"
  mkdir -p "$corpus"
  seeds=()
  [ -d "$root/tests/fuzz/$name" ] && seeds=("$root/tests/fuzz/$name")
  t0=$(date +%s)
  rc=0
  timeout --kill-after=10 "$bound" "$build/bin/${name}_fuzz" "$corpus" "${seeds[@]}" "${limit[@]}" \
    -timeout=10 -rss_limit_mb=2048 -max_len=65536 -print_final_stats=1 \
    -artifact_prefix="$build/fuzz-artifacts/$name-" >"$log" 2>&1 || rc=$?
  t=$(($(date +%s) - t0))
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)
  speed=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log" | tail -n 1)
  result=ok
  if [ "$rc" -ne 0 ]; then
    result="FAILED (exit $rc)"
  elif grep -qE 'ERROR: (AddressSanitizer|LeakSanitizer|libFuzzer)|runtime error:|fuzz property broken' "$log"; then
    result="FAILED (report in log)"
  fi
  printf 'fuzz: %-16s %12s execs %5s s %8s exec/s  %s\n' "$name" "${execs:-?}" "$t" "${speed:-?}" "$result"
  if [ "$result" != ok ]; then
    grep -E -A12 'ERROR: |runtime error:|fuzz property broken' "$log" | head -n 30 >&2 || true
    echo "fuzz: $name failed; input in $build/fuzz-artifacts/, output in $log" >&2
    status=1
  fi
done
echo "fuzz: total $(($(date +%s) - start)) s"
exit $status
