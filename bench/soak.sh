#!/usr/bin/env bash
# Soak: the agent at one-second intervals against an upstream that fails every other 30 s and a
# ZooKeeper restarted every 5 minutes. Resident memory, open descriptors and threads of the agent
# are sampled every 30 s; at the end the slope of each over the samples after the first five
# minutes is printed (goal: flat). Everything runs on loopback.
#
#   bench/soak.sh [minutes]     (default 60; needs build/bin/agent and build/bin/agent-sink,
#                                java and Debian's zookeeper package)
# Environment: SOAK_OUT=file   where the samples go (default soak-<date>.csv in the current dir);
#              SOAK_SINK_EVERY / SOAK_ZK_EVERY  seconds between upstream flips / ZooKeeper restarts
#              SOAK_ALLOC_EVERY=N  every N seconds also record tcmalloc's own statistics (through
#                                  gdb, in <SOAK_OUT>.alloc.csv): what the heap holds for the
#                                  application and what sits in its free lists
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
minutes="${1:-60}"
case "$minutes" in ""|*[!0-9]*) echo "usage: $0 [whole minutes]" >&2; exit 2 ;; esac
out="${SOAK_OUT:-$PWD/soak-$(date +%Y%m%d-%H%M%S).csv}"
agent_bin="$root/build/bin/agent"
sink_bin="$root/build/bin/agent-sink"
for b in "$agent_bin" "$sink_bin"; do
  [ -x "$b" ] || { echo "soak: $b is missing; build the agent first" >&2; exit 1; }
done
[ -f /usr/share/java/zookeeper.jar ] || { echo "soak: zookeeper is not installed (apt-get install zookeeper)" >&2; exit 1; }

work=$(mktemp -d)
zk_port=${SOAK_ZK_PORT:-12281}
sink_port=${SOAK_SINK_PORT:-18633}
http_port=${SOAK_HTTP_PORT:-18634}
zk_pid=""; sink_pid=""; agent_pid=""
cleanup() {
  for p in $agent_pid $sink_pid $zk_pid; do kill -TERM "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT INT TERM

classpath=$(ls /usr/share/java/zookeeper.jar /usr/share/java/zookeeper-jute.jar \
              /usr/share/java/slf4j-api.jar /usr/share/java/slf4j-nop.jar 2>/dev/null | paste -sd:)
mkdir -p "$work/zk/data"
cat > "$work/zk/zoo.cfg" <<CFG
tickTime=2000
dataDir=$work/zk/data
clientPort=$zk_port
clientPortAddress=127.0.0.1
admin.enableServer=false
4lw.commands.whitelist=srvr,ruok
maxClientCnxns=0
CFG

start_zk() {
  java -Xmx128m -XX:+UseSerialGC -XX:TieredStopAtLevel=1 -Djava.net.preferIPv4Stack=true \
    -Dzookeeper.admin.enableServer=false -Dzookeeper.forceSync=no -cp "$classpath" \
    org.apache.zookeeper.server.quorum.QuorumPeerMain "$work/zk/zoo.cfg" >>"$work/zk/server.out" 2>&1 &
  zk_pid=$!
  for _ in $(seq 1 300); do
    if (exec 3<>/dev/tcp/127.0.0.1/$zk_port && echo srvr >&3 && timeout 2 cat <&3) 2>/dev/null | grep -q Mode:; then
      return 0
    fi
    sleep 0.1
  done
  echo "soak: zookeeper did not come up; see $work/zk/server.out" >&2; tail -5 "$work/zk/server.out" >&2; exit 1
}
stop_pid() { kill -TERM "$1" 2>/dev/null || true; wait "$1" 2>/dev/null || true; }

# The sink registers itself as both upstreams; "failing" answers every call UNAVAILABLE.
start_sink() {
  local fail=$1
  "$sink_bin" --listen 127.0.0.1:$sink_port --fail "$fail" --zk 127.0.0.1:$zk_port \
    --register /soak/transfer --register /soak/hbs >>"$work/sink.out" 2>&1 &
  sink_pid=$!
}

start_zk
start_sink 0
cat > "$work/agent.json" <<JSON
{
  "ip": "127.0.0.2",
  "zk": "127.0.0.1:$zk_port",
  "heartbeat": {"ns": "/soak/hbs", "timeout": 5, "alive_interval": 1},
  "transfer": {"ns": "/soak/transfer", "enabled": true, "interval": 1, "timeout": 5},
  "interval": {"cpu": 1, "net": 1, "mem": 1, "load": 1, "diskio": 1, "agent": 1},
  "log": {"logdir": "$work/log", "loglevel": "INFO", "logsize": 10, "logtotalsize": 50},
  "http": {"enabled": true, "listen_port": $http_port},
  "package": {"size": 1000, "frequency": 1, "queuelen": 10000},
  "resend": {"enabled": true, "splittime": 30, "retentiontime": 3600,
             "datadir": "$work/data", "datadirgray": "$work/data_gray"}
}
JSON
"$agent_bin" -c "$work/agent.json" >"$work/agent.out" 2>&1 &
agent_pid=$!
sleep 2
kill -0 $agent_pid 2>/dev/null || { echo "soak: the agent did not start:" >&2; cat "$work/agent.out" >&2; exit 1; }

sample() {
  local t=$1 rss fds thr anon
  rss=$(awk '/^VmRSS/ {print $2}' /proc/$agent_pid/status)
  anon=$(awk '/^RssAnon/ {print $2}' /proc/$agent_pid/status)
  thr=$(awk '/^Threads/ {print $2}' /proc/$agent_pid/status)
  fds=$(ls /proc/$agent_pid/fd | wc -l)
  echo "$t,$rss,$fds,$thr,$anon" >>"$out"
  printf 'soak: %5ds rss %6d KiB (anonymous %6d)  fds %4d  threads %3d\n' "$t" "$rss" "$anon" "$fds" "$thr"
}

# tcmalloc's view, read through gdb: bytes in use by the application, then its free lists
# (page heap, central, transfer, thread caches) and its metadata, in KiB. The buffer comes
# from mmap so that the call does not go through the allocator it inspects.
alloc_out="${out%.csv}.alloc.csv"
alloc_sample() {
  local t=$1 script="$work/stats.gdb"
  cat >"$script" <<'GDB'
set pagination off
set confirm off
call (void*)mmap(0, 262144, 3, 0x22, -1, 0)
set $b = $
call (void)MallocExtension_GetStats((char*)$b, 262144)
printf "%s\n", (char*)$b
call (int)munmap($b, 262144)
detach
quit
GDB
  timeout 120 gdb -q -p "$agent_pid" -batch -x "$script" 2>/dev/null |
    awk -v t="$t" '/^MALLOC:/ && /Bytes in use by application|page heap freelist|central cache freelist|transfer cache freelist|thread cache freelists|malloc metadata/ {
                     for (i = 2; i <= NF; i++) if ($i ~ /^[0-9]+$/) { v[++n] = int($i / 1024); break } }
                   END { if (n == 6) printf "%s,%d,%d,%d,%d,%d,%d\n", t, v[1], v[2], v[3], v[4], v[5], v[6] }' >>"$alloc_out" || true
}
alloc_every=${SOAK_ALLOC_EVERY:-0}
if [ "$alloc_every" -gt 0 ]; then
  command -v gdb >/dev/null || { echo "soak: SOAK_ALLOC_EVERY needs gdb" >&2; exit 1; }
  echo "seconds,app_kib,pageheap_free_kib,central_free_kib,transfer_free_kib,thread_free_kib,metadata_kib" >"$alloc_out"
fi

# Resident memory is anonymous (heap, stacks: what a leak grows) plus file-backed pages of
# the binary and its libraries (which grow as rarely used code runs for the first time).
echo "seconds,rss_kib,fds,threads,anon_kib" >"$out"
start=$(date +%s)
end=$(( start + minutes * 60 ))
failing=0
sink_every=${SOAK_SINK_EVERY:-30}; zk_every=${SOAK_ZK_EVERY:-300}
next_sink=$(( start + sink_every )); next_zk=$(( start + zk_every )); next_sample=$start
next_alloc=$(( start + alloc_every ))
while :; do
  now=$(date +%s)
  [ "$now" -lt "$end" ] || break
  if ! kill -0 $agent_pid 2>/dev/null; then
    echo "soak: the agent died after $(( now - start )) s" >&2; tail -20 "$work/agent.out" >&2; exit 1
  fi
  if [ "$now" -ge "$next_sample" ]; then sample $(( now - start )); next_sample=$(( next_sample + 30 )); fi
  if [ "$alloc_every" -gt 0 ] && [ "$now" -ge "$next_alloc" ]; then
    alloc_sample $(( now - start )); next_alloc=$(( next_alloc + alloc_every ))
  fi
  if [ "$now" -ge "$next_sink" ]; then
    failing=$(( 1 - failing ))
    stop_pid "$sink_pid"; start_sink $(( failing ? 14 : 0 ))
    next_sink=$(( next_sink + sink_every ))
  fi
  if [ "$now" -ge "$next_zk" ]; then
    stop_pid "$zk_pid"; sleep 2; start_zk
    next_zk=$(( next_zk + zk_every ))
  fi
  sleep 1
done
sample $(( $(date +%s) - start ))

spooled=$(du -sk "$work/data" 2>/dev/null | cut -f1 || echo 0)
echo "soak: ${minutes} min done; samples in $out; spool now ${spooled:-0} KiB"
# Least-squares slope per hour over the samples after the first five minutes, and over the
# second half of the run (what is left once the allocator has touched the memory it reserved
# in the first minutes).
slopes() {
awk -F, -v from="$1" -v label="$2" 'NR > 1 && $1 >= from { n++; x = $1 / 3600; sx += x; sxx += x * x
           for (i = 2; i <= 5; i++) { y[i] = $i; sy[i] += y[i]; sxy[i] += x * y[i]
             if (n == 1 || y[i] < lo[i]) lo[i] = y[i]; if (n == 1 || y[i] > hi[i]) hi[i] = y[i] } }
         END {
           if (n < 3) { print "soak: too few samples " label " for a slope"; exit }
           print "soak: " label ":"
           split("rss KiB,descriptors,threads,anon KiB", name, ",")
           for (i = 2; i <= 5; i++) {
             s = (n * sxy[i] - sx * sy[i]) / (n * sxx - sx * sx)
             printf "soak:   %-12s slope %+9.1f per hour   (min %d, max %d over %d samples)\n", name[i - 1], s, lo[i], hi[i], n }
         }' "$out"
}
slopes 300 "after the first five minutes"
slopes $(( minutes * 30 )) "over the second half"
