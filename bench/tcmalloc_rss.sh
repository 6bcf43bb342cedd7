#!/usr/bin/env bash
# Resident memory of the agent on tcmalloc beside the same agent on the C library's
# allocator: each binary runs alone for the same time with short intervals against a local
# agent-sink, then VmRSS and RssAnon are read.
#
#   bench/tcmalloc_rss.sh AGENT_WITH_TCMALLOC AGENT_WITHOUT [seconds]   (default 60)
# A binary without tcmalloc: configure a build with -DVEXOLT_TCMALLOC=OFF.
set -euo pipefail
cd "$(dirname "$0")/.."
with="$1"; without="$2"; secs="${3:-60}"

work=$(mktemp -d)
pids=()
cleanup() { for p in "${pids[@]}"; do kill -TERM "$p" 2>/dev/null || true; done; wait 2>/dev/null || true; rm -rf "$work"; }
trap cleanup EXIT

sink_port=18534
build/bin/agent-sink --listen 127.0.0.1:$sink_port >/dev/null 2>&1 &
pids+=($!)

run() {
  local bin="$1" name="$2"
  cat > "$work/$name.json" <<JSON
{
  "ip": "127.0.0.2",
  "transfer": {"addr": "127.0.0.1:$sink_port", "enabled": true, "interval": 1, "timeout": 5},
  "interval": {"cpu": 1, "net": 1, "mem": 1, "load": 1, "diskio": 1, "agent": 1},
  "log": {"logdir": "$work/log-$name", "loglevel": "INFO"},
  "package": {"size": 1000, "frequency": 1, "queuelen": 10000},
  "resend": {"enabled": true, "splittime": 600, "retentiontime": 86400, "datadir": "$work/data-$name"}
}
JSON
  "$bin" -c "$work/$name.json" >/dev/null 2>&1 &
  local pid=$!
  sleep "$secs"
  local rss anon
  rss=$(awk '/^VmRSS/ {print $2}' "/proc/$pid/status")
  anon=$(awk '/^RssAnon/ {print $2}' "/proc/$pid/status")
  kill -TERM "$pid"; wait "$pid" 2>/dev/null || true
  printf '%-16s VmRSS %6d KiB   RssAnon %6d KiB   (after %ss)\n' "$name" "$rss" "$anon" "$secs"
}

run "$with" tcmalloc
run "$without" libc-malloc
