#!/usr/bin/env bash
# Installs the amd64 agent package on this machine (as root), checks it, removes and purges it:
# the agent answers -v, the unit passes systemd-analyze verify and is enabled, a removal
# leaves only the conffile, a purge leaves nothing.
set -euo pipefail
cd "$(dirname "$0")/.."
deb=$(ls dist/vexolt-agent_*_amd64.deb)
[ "$(id -u)" -eq 0 ] || { echo "package-check: run as root" >&2; exit 1; }
if dpkg-query -W -f='${Status}' vexolt-agent 2>/dev/null | grep -q installed; then
  echo "package-check: vexolt-agent is already installed here; not touching it" >&2
  exit 1
fi
fail() { echo "package-check: $*" >&2; exit 1; }
snapshot() {
  find /opt /etc /lib/systemd /usr/lib/systemd /var/lib/systemd /var/log /var/lib -xdev \
       -path /var/lib/dpkg -prune -o -path /var/lib/apt -prune -o -path /var/log/apt -prune -o \
       -path /var/log/dpkg.log -prune -o -path /var/lib/ucf -prune -o -print 2>/dev/null | sort
}
before=$(mktemp); after=$(mktemp); trap 'rm -f "$before" "$after"' EXIT
snapshot > "$before"

DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "./$deb" >/dev/null
v=$(/opt/vexolt-agent/bin/agent -v)
echo "package-check: installed; agent -v: $v"
[ -n "$v" ] || fail "agent -v printed nothing"
systemd-analyze verify /lib/systemd/system/vexolt-agent.service || fail "systemd-analyze verify failed"
[ -L /etc/systemd/system/multi-user.target.wants/vexolt-agent.service ] || fail "unit not enabled"
[ -f /opt/vexolt-agent/etc/cfg.json ] || fail "default configuration path missing"

dpkg -r vexolt-agent >/dev/null
snapshot > "$after"
left=$(comm -13 "$before" "$after")
[ "$left" = "/etc/vexolt-agent
/etc/vexolt-agent/cfg.json" ] || fail "after remove, left behind: $left"
echo "package-check: removed; only the conffile stays"

dpkg -P vexolt-agent >/dev/null
snapshot > "$after"
left=$(comm -13 "$before" "$after")
[ -z "$left" ] || fail "after purge, left behind: $left"
echo "package-check: purged; nothing left"
