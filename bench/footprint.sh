#!/usr/bin/env bash
# The agent's own cost at its default intervals: CPU time (its own and that of the commands it
# runs), wake-ups and memory over one run, beside prometheus-node-exporter (scraped once per
# interval) and collectd sampling the same host at the same time, and beside a bare gRPC
# client that makes one call per interval (what the agent's upstream library costs alone),
# then where the agent's CPU went, thread by thread. Everything runs on loopback.
#
#   bench/footprint.sh [seconds]        (default 60; needs build/bin/agent, agent-sink and
#                                        grpc_idle_client)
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

build/bin/grpc_idle_client 127.0.0.1:$sink_port $interval >/dev/null 2>&1 &
bare=$!; pids+=($bare)

sleep 2
ticks=$(getconf CLK_TCK)
# own CPU ticks, children's CPU ticks (the commands it ran and reaped)
cpu_own() { awk '{print $14 + $15}' "/proc/$1/stat"; }
cpu_children() { awk '{print $16 + $17}' "/proc/$1/stat"; }
rss_kib() { awk '/^VmRSS/ {print $2}' "/proc/$1/status"; }
anon_kib() { awk '/^RssAnon/ {print $2}' "/proc/$1/status"; }
private_kib() { awk '/^Private_(Clean|Dirty)/ {s += $2} END {print s}' "/proc/$1/smaps_rollup"; }
# One line per thread: tid, CPU nanoseconds (schedstat), context switches (voluntary +
# involuntary), name.
threads() {
  local t
  for t in /proc/$1/task/*; do
    [ -r "$t/schedstat" ] || continue
    awk -v tid="${t##*/}" 'FNR == 1 && FILENAME ~ /schedstat$/ { cpu = $1 }
      /^Name:/ { name = $2 } /ctxt_switches/ { cs += $2 }
      END { printf "%s %d %d %s\n", tid, cpu, cs, name }' "$t/schedstat" "$t/status" 2>/dev/null || true
  done
}

names=(agent node_exporter collectd "gRPC alone")
procs=($agent $nodeexp $collectd $bare)
declare -A own0 kids0
for i in "${!procs[@]}"; do
  own0[$i]=$(cpu_own "${procs[$i]}"); kids0[$i]=$(cpu_children "${procs[$i]}")
  threads "${procs[$i]}" >"$work/threads0.$i"
done
end=$(( $(date +%s) + secs ))
next_scrape=0
while [ "$(date +%s)" -lt "$end" ]; do
  if [ "$(date +%s)" -ge "$next_scrape" ]; then
    curl -s -o /dev/null http://127.0.0.1:19101/metrics || true
    next_scrape=$(( $(date +%s) + interval ))
  fi
  sleep 1
done

echo "footprint over ${secs}s at ${interval}s intervals (CPU in seconds per minute; wake-ups = context switches per minute of the threads alive at the end):"
printf '%-14s %9s %9s %9s %9s %9s %9s\n' "" "own CPU" "children" "wake-ups" "rss MiB" "anon MiB" "private"
for i in "${!procs[@]}"; do
  pid=${procs[$i]}
  threads "$pid" >"$work/threads1.$i"
  own=$(( $(cpu_own "$pid") - own0[$i] )); kids=$(( $(cpu_children "$pid") - kids0[$i] ))
  wake=$(awk 'NR == FNR { cs[$1] = $3; next } { total += $3 - (($1 in cs) ? cs[$1] : 0) } END { print total }' \
           "$work/threads0.$i" "$work/threads1.$i")
  awk -v n="${names[$i]}" -v o="$own" -v k="$kids" -v w="$wake" -v t="$ticks" -v s="$secs" \
      -v r="$(rss_kib "$pid")" -v a="$(anon_kib "$pid")" -v p="$(private_kib "$pid")" \
    'BEGIN { printf "%-14s %9.3f %9.3f %9.0f %9.1f %9.1f %9.1f\n", n, o / t * 60 / s, k / t * 60 / s, w * 60 / s, r / 1024, a / 1024, p / 1024 }'
done

echo
echo "agent CPU by thread (seconds per minute, share of the agent's own CPU, wake-ups per minute):"
awk -v t=1000000000 -v s="$secs" 'NR == FNR { cpu[$1] = $2; cs[$1] = $3; next }
  { d = $2 - (($1 in cpu) ? cpu[$1] : 0); w = $3 - (($1 in cs) ? cs[$1] : 0)
    name = $4; for (i = 5; i <= NF; i++) name = name " " $i
    byname[name] += d; wakes[name] += w; n[name]++; total += d }
  END { for (k in byname) printf "%-18s x%-3d %8.4f %6.1f%% %8.0f\n", k, n[k], byname[k] / t * 60 / s,
                                 total ? 100 * byname[k] / total : 0, wakes[k] * 60 / s }' \
  "$work/threads0.0" "$work/threads1.0" | sort -k3 -rn
