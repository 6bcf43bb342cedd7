#!/usr/bin/env bash
# The agent's own cost at its default intervals: CPU time and resident memory over one
# minute, measured beside prometheus-node-exporter (scraped once per interval) and collectd
# sampling the same host in the same minute. Everything runs on loopback.
#
#   bench/footprint.sh [seconds]        (default 60; needs build/bin/agent and agent-sink)
set -euo pipefail
cd "$(dirname "$0")/.."
secs="${1:-60}"
interval=60

need=()
command -v prometheus-node-exporter >/dev/null || need+=(prometheus-node-exporter)
[ -x /usr/sbin/collectd ] || need+=(collectd-core)
if [ ${#need[@]} -gt 0 ]; then
  apt-get install -y -qq --no-install-recommends "${need[@]}" >/dev/null
fi

work=$(mktemp -d)
pids=()
cleanup() { for p in "${pids[@]}"; do kill -TERM "$p" 2>/dev/null || true; done; wait 2>/dev/null || true; rm -rf "$work"; }
trap cleanup EXIT

sink_port=18533
build/bin/agent-sink --listen 127.0.0.1:$sink_port >/dev/null 2>&1 &
pids+=($!)

cat > "$work/agent.json" <<JSON
{
  "ip": "127.0.0.2",
  "transfer": {"addr": "127.0.0.1:$sink_port", "enabled": true, "interval": $interval, "timeout": 5},
  "heartbeat": {"timeout": 5, "alive_interval": $interval},
  "log": {"logdir": "$work/log", "loglevel": "INFO"},
  "package": {"size": 1000, "frequency": 10, "queuelen": 10000},
  "resend": {"enabled": true, "splittime": 600, "retentiontime": 86400, "datadir": "$work/data"}
}
JSON
build/bin/agent -c "$work/agent.json" >/dev/null 2>&1 &
agent=$!; pids+=($agent)

prometheus-node-exporter --web.listen-address=127.0.0.1:19101 >/dev/null 2>&1 &
nodeexp=$!; pids+=($nodeexp)

cat > "$work/collectd.conf" <<CONF
Hostname "bench"
BaseDir "$work/collectd"
PIDFile "$work/collectd.pid"
PluginDir "/usr/lib/collectd"
Interval $interval
LoadPlugin cpu
LoadPlugin memory
LoadPlugin load
LoadPlugin interface
LoadPlugin disk
LoadPlugin df
LoadPlugin processes
LoadPlugin csv
<Plugin csv>
  DataDir "$work/collectd/csv"
</Plugin>
CONF
mkdir -p "$work/collectd"
/usr/sbin/collectd -f -C "$work/collectd.conf" >/dev/null 2>&1 &
collectd=$!; pids+=($collectd)

sleep 2
ticks=$(getconf CLK_TCK)
cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
rss_kib() { awk '/^VmRSS/ {print $2}' "/proc/$1/status"; }
anon_kib() { awk '/^RssAnon/ {print $2}' "/proc/$1/status"; }

a0=$(cpu_ticks $agent); n0=$(cpu_ticks $nodeexp); c0=$(cpu_ticks $collectd)
end=$(( $(date +%s) + secs ))
next_scrape=0
while [ "$(date +%s)" -lt "$end" ]; do
  if [ "$(date +%s)" -ge "$next_scrape" ]; then
    curl -s -o /dev/null http://127.0.0.1:19101/metrics || true
    next_scrape=$(( $(date +%s) + interval ))
  fi
  sleep 1
done
a1=$(cpu_ticks $agent); n1=$(cpu_ticks $nodeexp); c1=$(cpu_ticks $collectd)

report() {
  local name=$1 d=$2 pid=$3
  awk -v n="$name" -v d="$d" -v t="$ticks" -v s="$secs" -v r="$(rss_kib "$pid")" -v a="$(anon_kib "$pid")" \
    'BEGIN { printf "%-16s cpu %7.3f s per minute   rss %6.1f MiB (private anonymous %6.1f MiB)\n", n, d / t * 60 / s, r / 1024, a / 1024 }'
}
echo "footprint over ${secs}s at ${interval}s intervals:"
report agent $((a1 - a0)) $agent
report node_exporter $((n1 - n0)) $nodeexp
report collectd $((c1 - c0)) $collectd
