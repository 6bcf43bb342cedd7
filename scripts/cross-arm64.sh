#!/usr/bin/env bash
# Cross-builds the agent, the sink and the unit tests for 64-bit Arm on an x86-64 Debian 12
# host, then runs the unit tests that need no ZooKeeper server and one end-to-end check
# (the arm64 agent sends CPU points to the native sink on loopback) under qemu-user.
#
#   scripts/cross-arm64.sh [--no-test | --sysroot-only]
#
# The sysroot is made from Debian's arm64 packages of the same libraries, downloaded with a
# private apt configuration (the host's package database is not touched) into
# ${VEXOLT_ARM64_CACHE:-$HOME/.cache/vexolt-arm64} and unpacked with dpkg -x. The host's
# protoc and grpc_cpp_plugin generate the code. Output: build-arm64/bin/{agent,agent-sink,
# unit_tests}.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
run_tests=1
sysroot_only=0
case "${1:-}" in
  --no-test) run_tests=0 ;;
  --sysroot-only) sysroot_only=1 ;;
esac

bash scripts/bootstrap.sh
host_pkgs=(crossbuild-essential-arm64 qemu-user-static)
missing=()
for p in "${host_pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

cache=${VEXOLT_ARM64_CACHE:-$HOME/.cache/vexolt-arm64}
sysroot=$cache/sysroot
mkdir -p "$cache/state/lists/partial" "$cache/cache/archives/partial" "$cache/sources" "$cache/debs"
touch "$cache/state/status"
cp /etc/apt/sources.list.d/*.sources "$cache/sources/" 2>/dev/null || true
[ -f /etc/apt/sources.list ] && cp /etc/apt/sources.list "$cache/sources/host.list"
apt_opts=(-o Dir::State="$cache/state" -o Dir::State::status="$cache/state/status"
          -o Dir::Cache="$cache/cache" -o Dir::Etc::SourceList=/dev/null
          -o Dir::Etc::SourceParts="$cache/sources" -o APT::Architecture=arm64
          -o APT::Architectures::=arm64 -o Debug::NoLocking=1 -o APT::Sandbox::User=root)

# The development packages the build needs; their run-time libraries and everything those
# need come from the dependency closure below.
dev_pkgs=(libc6-dev libstdc++-12-dev libgcc-12-dev linux-libc-dev
          libgrpc++-dev libgrpc-dev libprotobuf-dev libabsl-dev libre2-dev libssl-dev libc-ares-dev
          zlib1g-dev libcurl4-openssl-dev libzookeeper-mt-dev prometheus-cpp-dev libfmt-dev
          nlohmann-json3-dev libboost-dev libgoogle-perftools-dev libgtest-dev libgmock-dev
          protobuf-compiler protobuf-compiler-grpc)
stamp=$cache/sysroot.stamp
want=$(printf '%s\n' "${dev_pkgs[@]}" | sort | tr '\n' ' ')
if [ ! -f "$stamp" ] || [ "$(cat "$stamp")" != "$want" ]; then
  echo "cross-arm64: resolving and downloading the arm64 packages"
  apt-get "${apt_opts[@]}" -qq update
  mapfile -t closure < <(apt-cache "${apt_opts[@]}" depends --recurse --no-recommends --no-suggests \
      --no-conflicts --no-breaks --no-replaces --no-enhances "${dev_pkgs[@]}" |
    grep -v '^ ' | grep -v '^<' | sort -u)
  (cd "$cache/debs" && apt-get "${apt_opts[@]}" -qq download "${closure[@]}")
  rm -rf "$sysroot"
  mkdir -p "$sysroot"
  for d in "$cache"/debs/*_arm64.deb "$cache"/debs/*_all.deb; do
    [ -f "$d" ] && dpkg -x "$d" "$sysroot"
  done
  # Absolute links inside the sysroot (libfoo.so -> /lib/...) must point into it.
  find "$sysroot" -type l -lname '/*' | while read -r l; do
    ln -sfn "$sysroot$(readlink "$l")" "$l"
  done
  echo "$want" > "$stamp"
fi

[ "$sysroot_only" = 1 ] && { echo "cross-arm64: sysroot in $sysroot"; exit 0; }

cat > "$cache/toolchain.cmake" <<EOF
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)
set(CMAKE_SYSROOT $sysroot)
set(CMAKE_FIND_ROOT_PATH $sysroot)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(ENV{PKG_CONFIG_SYSROOT_DIR} $sysroot)
set(ENV{PKG_CONFIG_LIBDIR} $sysroot/usr/lib/aarch64-linux-gnu/pkgconfig:$sysroot/usr/share/pkgconfig)
set(CMAKE_EXE_LINKER_FLAGS_INIT "-Wl,-rpath-link,$sysroot/lib/aarch64-linux-gnu:$sysroot/usr/lib/aarch64-linux-gnu")
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-aarch64-static;-L;$sysroot)
EOF

export CCACHE_BASEDIR="$root"
# Line tables only (-g1): the packaged binaries are stripped anyway, and the build is faster.
cmake -S . -B build-arm64 -DCMAKE_TOOLCHAIN_FILE="$cache/toolchain.cmake" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
      -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG" -DCMAKE_UNITY_BUILD=ON \
      -DVEXOLT_WERROR=ON -DVEXOLT_BUILD_BENCH=OFF >/dev/null
cmake --build build-arm64 -j "$(nproc)" --target agent agent-sink unit_tests
file build-arm64/bin/agent

[ "$run_tests" = 1 ] || exit 0
# Left out under emulation:
# - tests that start a ZooKeeper server (the suites below; the native suites run them);
# - death tests in the "threadsafe" style, which re-execute the test binary: an arm64
#   binary cannot be executed directly without binfmt_misc, which containers often lack;
# - two command-runner tests that watch the exact moment a child is reaped and how a
#   failed exec is reported: qemu-user runs a spawned program's exec and its signals itself
#   and reports a failed exec as exit status 127.
excluded=(
  '*ZooKeeper*' '*Zk*' '*NameService*' '*Zookeeper*'
  InitLoggerDeathTest.FailureExits255 LoadConfigDeathTest.FailureEndsProcessWithStatusOne
  InitLocalIpTest.StoresAddressAndEndsProcessOnFailure
  CmdRunWithTimeoutTest.OutcomesWithinTheTimeout CmdRunWithTimeoutTest.CommandNeverWaitedForIsKilledAndReaped
)
filter="-$(IFS=:; echo "${excluded[*]}")"
echo "cross-arm64: unit tests under qemu-aarch64 (filter $filter)"
QEMU_LD_PREFIX=$sysroot qemu-aarch64-static -L "$sysroot" build-arm64/bin/unit_tests \
  --gtest_filter="$filter" --gtest_brief=1

echo "cross-arm64: end-to-end check: the arm64 agent sends CPU points to the native sink"
[ -x build/bin/agent-sink ] || cmake --build build -j "$(nproc)" --target agent-sink
work=$(mktemp -d)
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
python3 - "$work" "$port" <<'PY'
import json, sys
work, port = sys.argv[1], sys.argv[2]
c = json.load(open("etc/demo.json"))
c["transfer"]["addr"] = "127.0.0.1:" + port
c["heartbeat"]["addr"] = "127.0.0.1:" + port
c["http"]["enabled"] = False
c["log"]["logdir"] = work + "/log"
c["resend"]["datadir"] = work + "/data"
c["resend"]["datadirgray"] = work + "/data_gray"
json.dump(c, open(work + "/cfg.json", "w"))
PY
build/bin/agent-sink --listen "127.0.0.1:$port" --record "$work/sink.jsonl" > "$work/sink.out" 2>&1 &
sink=$!
qemu-aarch64-static -L "$sysroot" build-arm64/bin/agent -c "$work/cfg.json" > "$work/agent.out" 2>&1 &
agent=$!
trap 'kill $agent $sink 2>/dev/null; wait 2>/dev/null; rm -rf "$work"' EXIT
ok=0
for _ in $(seq 1 60); do
  if grep -q '"sys.host.cpu.usage"' "$work/sink.jsonl" 2>/dev/null; then ok=1; break; fi
  sleep 1
done
rss_arm=$(awk '/VmRSS/{print $2}' /proc/$agent/status 2>/dev/null || echo "?")
kill -TERM $agent; wait $agent 2>/dev/null || true
if [ "$ok" != 1 ]; then
  echo "cross-arm64: no CPU point reached the sink within 60 s" >&2
  tail -20 "$work/agent.out" >&2
  exit 1
fi
echo "cross-arm64: CPU points arrived; resident memory of qemu running the arm64 agent: ${rss_arm} KiB"
