#!/usr/bin/env bash
# Builds the agent and runs it on loopback beside the development sink:
# the sink listens on 127.0.0.1:18433 and prints every request it receives; the agent
# (host address 127.0.0.2, no ZooKeeper) sends its points there. Ctrl-C stops both.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/bootstrap.sh

if [ ! -x build/bin/agent ] || [ ! -x build/bin/agent-sink ] || [ "${REBUILD:-1}" = 1 ]; then
  cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVEXOLT_BUILD_TESTS=OFF -DVEXOLT_BUILD_BENCH=OFF >/dev/null
  cmake --build build -j "$(nproc)" --target agent agent-sink
fi

mkdir -p run
build/bin/agent-sink --listen 127.0.0.1:18433 --record - &
sink=$!
trap 'kill -TERM $sink $agent 2>/dev/null; wait 2>/dev/null' EXIT INT TERM
sleep 0.5
build/bin/agent -c etc/demo.json &
agent=$!
echo "demo: agent pid $agent, sink pid $sink; agent log in run/log/; press Ctrl-C to stop" >&2
wait $agent
