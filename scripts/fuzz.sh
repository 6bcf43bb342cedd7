#!/usr/bin/env bash
# Builds the libFuzzer targets of tests/fuzz with clang and runs each for a while.
#   scripts/fuzz.sh [seconds per target, default 60]
# Environment: FUZZ_BUILD_DIR (default build-fuzz), FUZZ_CC / FUZZ_CXX (clang-14 /
# clang++-14), FUZZ_JOBS (2). New corpus entries go to <build>/fuzz-corpus/<name>, crashes
# to <build>/fuzz-artifacts/. Exits non-zero when a target finds a failure.
set -euo pipefail

secs=${1:-60}
root=$(cd "$(dirname "$0")/.." && pwd)
build=${FUZZ_BUILD_DIR:-$root/build-fuzz}
export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$root}

# clang is needed here only, so the test set-up does not install it.
if ! command -v "${FUZZ_CXX:-clang++-14}" >/dev/null; then
  if [ "$(id -u)" -ne 0 ]; then
    echo "fuzz: ${FUZZ_CXX:-clang++-14} is missing; install clang-14 (as root: apt-get install clang-14)" >&2
    exit 1
  fi
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends clang-14
fi

if [ ! -f "$build/CMakeCache.txt" ]; then
  cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_C_COMPILER="${FUZZ_CC:-clang-14}" -DCMAKE_CXX_COMPILER="${FUZZ_CXX:-clang++-14}" \
    -DVEXOLT_FUZZ=ON -DVEXOLT_BUILD_TESTS=OFF -DVEXOLT_BUILD_BENCH=OFF >/dev/null
fi

targets=()
for src in "$root"/tests/fuzz/*_fuzz.cc; do targets+=("$(basename "$src" .cc)"); done
cmake --build "$build" --target "${targets[@]}" -j"${FUZZ_JOBS:-2}"

status=0
mkdir -p "$build/fuzz-artifacts"
for t in "${targets[@]}"; do
  name=${t%_fuzz}
  corpus="$build/fuzz-corpus/$name"
  mkdir -p "$corpus"
  echo "== $t for ${secs}s"
  if ! "$build/bin/$t" "$corpus" "$root/tests/fuzz/$name" -max_total_time="$secs" -timeout=10 \
       -rss_limit_mb=2048 -max_len=65536 -print_final_stats=1 \
       -artifact_prefix="$build/fuzz-artifacts/$name-"; then
    echo "!! $t found a failure; see $build/fuzz-artifacts/" >&2
    status=1
  fi
done
exit $status
