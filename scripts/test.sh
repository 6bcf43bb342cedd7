#!/usr/bin/env bash
# Installs what is missing, builds the agent and runs every test.
#   scripts/test.sh                 normal build in build/
#   scripts/test.sh address         ASan+UBSan build in build-asan/
#   scripts/test.sh thread          TSan build in build-tsan/
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/bootstrap.sh

san="${1:-}"
case "$san" in
  "")       dir=build;      type=RelWithDebInfo; bench=ON;  debug_flags=(-DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG") ;;
  address)  dir=build-asan; type=Debug;          bench=OFF; debug_flags=(-DCMAKE_CXX_FLAGS_DEBUG=-g1) ;;
  thread)   dir=build-tsan; type=Debug;          bench=OFF; debug_flags=(-DCMAKE_CXX_FLAGS_DEBUG=-g1) ;;
  *) echo "usage: $0 [address|thread]" >&2; exit 2 ;;
esac

jobs=$(nproc)
# Every build keeps line tables only (-g1): reports, stacks and profiles still name files and
# lines, and the builds are faster.
# ccache (installed by the set-up, used by CMake when present) shares its cache between
# checkouts in different directories.
export CCACHE_BASEDIR="$PWD"
# Unity builds compile the sources in batches of eight: the heavy headers (gRPC, Beast,
# gtest) are parsed and their templates instantiated once per batch instead of per file.
cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE="$type" -DVEXOLT_WERROR=ON -DCMAKE_UNITY_BUILD=ON \
      -DVEXOLT_SANITIZE="$san" -DVEXOLT_BUILD_BENCH="$bench" "${debug_flags[@]}" >/dev/null
cmake --build "$dir" -j "$jobs"

export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
export TSAN_OPTIONS="suppressions=$PWD/scripts/tsan.supp:halt_on_error=1:second_deadlock_stack=1"
export LSAN_OPTIONS="suppressions=$PWD/scripts/lsan.supp"

cd "$dir"
ctest --output-on-failure --timeout 600 -j "$jobs"
