#!/usr/bin/env bash
# Builds the Debian packages of the agent and of its development sink:
#   dist/vexolt-agent_<version>_<arch>.deb        the agent, its configuration, its systemd unit
#   dist/vexolt-agent-sink_<version>_<arch>.deb   the development upstream (agent-sink)
#
#   scripts/package.sh [amd64] [arm64]      (default: amd64)
#
# amd64 packages the native build in build/ (built here when missing or stale); arm64 packages
# build-arm64/ made by scripts/cross-arm64.sh. Dependencies are derived with dpkg-shlibdeps
# from the native binaries; Debian gives both architectures the same library packages, so the
# arm64 packages carry the same list.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

version=$(sed -n 's/.*kVersion = "\([0-9.]*\)".*/\1/p' src/agent/version.h)
maintainer="vexolt agent team <agent@vexolt.invalid>"
archs=("$@")
[ ${#archs[@]} -eq 0 ] && archs=(amd64)

export CCACHE_BASEDIR="$root"
if [ ! -f build/CMakeCache.txt ]; then
  cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
fi
cmake --build build -j "$(nproc)" --target agent agent-sink

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# Depends of a binary, from the native build.
shlibdeps() {
  local bin=$1 dir
  dir=$(mktemp -d -p "$work")
  mkdir -p "$dir/debian"
  printf 'Source: vexolt-agent\n\nPackage: vexolt-agent\nArchitecture: any\n' > "$dir/debian/control"
  (cd "$dir" && dpkg-shlibdeps -O "$bin" 2>/dev/null) | sed -n 's/^shlibs:Depends=//p'
}
# The shared libraries a binary names (DT_NEEDED), sorted; readelf reads any architecture.
needed() {
  readelf -d "$1" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' | sort
}
agent_deps=$(shlibdeps "$root/build/bin/agent")
sink_deps=$(shlibdeps "$root/build/bin/agent-sink")

# Common documentation files of a package under $1 for package $2.
add_docs() {
  local pkg_root=$1 name=$2 doc
  doc="$pkg_root/usr/share/doc/$name"
  install -d "$doc"
  cat > "$doc/copyright" <<EOF
Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/
Upstream-Name: vexolt-agent
Source: internal

Files: *
Copyright: 2026 vexolt agent team
License: proprietary
 Internal software of the vexolt monitoring team; not for redistribution.
EOF
  printf '%s (%s) stable; urgency=medium\n\n  * Release %s.\n\n -- %s  %s\n' \
    "$name" "$version" "$version" "$maintainer" "$(date -R -d @"${SOURCE_DATE_EPOCH:-$(git log -1 --format=%ct 2>/dev/null || date +%s)}")" \
    | gzip -9n > "$doc/changelog.gz"
}

# control <dir> <name> <arch> <depends> <description...>
control() {
  local dir=$1 name=$2 arch=$3 deps=$4 short=$5 long=$6 size
  size=$(du -ks --exclude=DEBIAN "$dir" | cut -f1)
  install -d "$dir/DEBIAN"
  {
    echo "Package: $name"
    echo "Version: $version"
    echo "Architecture: $arch"
    echo "Maintainer: $maintainer"
    echo "Installed-Size: $size"
    echo "Depends: $deps"
    echo "Section: admin"
    echo "Priority: optional"
    echo "Description: $short"
    echo "$long" | fold -s -w 78 | sed 's/^/ /; s/ *$//'
  } > "$dir/DEBIAN/control"
}

md5sums() {
  (cd "$1" && find . -path ./DEBIAN -prune -o -type f -printf '%P\0' | sort -z | xargs -0 md5sum) > "$1/DEBIAN/md5sums"
}

mkdir -p dist
for arch in "${archs[@]}"; do
  case "$arch" in
    amd64) bindir=build/bin; strip=strip ;;
    arm64) bindir=build-arm64/bin; strip=aarch64-linux-gnu-strip ;;
    *) echo "package: unknown architecture $arch (amd64 or arm64)" >&2; exit 2 ;;
  esac
  for b in agent agent-sink; do
    if [ ! -x "$bindir/$b" ]; then
      echo "package: $bindir/$b is missing (arm64: run scripts/cross-arm64.sh first)" >&2
      exit 1
    fi
    # The dependency list comes from the native binary; it holds for another architecture
    # only when that binary needs exactly the same shared libraries.
    if [ "$arch" != amd64 ] && [ "$(needed "$bindir/$b")" != "$(needed "build/bin/$b")" ]; then
      echo "package: $bindir/$b needs other shared libraries than build/bin/$b:" >&2
      diff <(needed "build/bin/$b") <(needed "$bindir/$b") >&2 || true
      exit 1
    fi
  done

  # The agent.
  p="$work/vexolt-agent-$arch"
  install -d "$p/opt/vexolt-agent/bin" "$p/opt/vexolt-agent/etc" "$p/etc/vexolt-agent" \
             "$p/lib/systemd/system" "$p/usr/share/lintian/overrides"
  install -m 0755 "$bindir/agent" "$p/opt/vexolt-agent/bin/agent"
  "$strip" --strip-unneeded --remove-section=.comment --remove-section=.note "$p/opt/vexolt-agent/bin/agent"
  # The configuration is a conffile under /etc; the agent's default path points at it.
  install -m 0644 packaging/cfg.json "$p/etc/vexolt-agent/cfg.json"
  ln -s /etc/vexolt-agent/cfg.json "$p/opt/vexolt-agent/etc/cfg.json"
  install -m 0644 packaging/vexolt-agent.service "$p/lib/systemd/system/vexolt-agent.service"
  install -m 0644 packaging/lintian-overrides "$p/usr/share/lintian/overrides/vexolt-agent"
  add_docs "$p" vexolt-agent
  install -m 0644 README.md "$p/usr/share/doc/vexolt-agent/README.md"
  control "$p" vexolt-agent "$arch" "$agent_deps" "host monitoring agent" \
    "Samples the host (CPU, memory, disks, network, processes, kernel log), sends the points to the upstream ingest service over gRPC, spools what it cannot deliver and resends it, and serves a small local HTTP API."
  echo "/etc/vexolt-agent/cfg.json" > "$p/DEBIAN/conffiles"
  install -m 0755 packaging/debian/postinst packaging/debian/prerm packaging/debian/postrm "$p/DEBIAN/"
  md5sums "$p"
  dpkg-deb --root-owner-group -Zxz --build "$p" "dist/vexolt-agent_${version}_${arch}.deb" >/dev/null

  # The development sink.
  s="$work/vexolt-agent-sink-$arch"
  install -d "$s/usr/bin" "$s/usr/share/lintian/overrides"
  install -m 0755 "$bindir/agent-sink" "$s/usr/bin/vexolt-agent-sink"
  "$strip" --strip-unneeded --remove-section=.comment --remove-section=.note "$s/usr/bin/vexolt-agent-sink"
  install -m 0644 packaging/lintian-overrides-sink "$s/usr/share/lintian/overrides/vexolt-agent-sink"
  add_docs "$s" vexolt-agent-sink
  control "$s" vexolt-agent-sink "$arch" "$sink_deps" "development upstream for the vexolt host agent" \
    "A small transfer and heartbeat server that accepts what the agent sends and prints it; for development, demos and tests, not for production."
  md5sums "$s"
  dpkg-deb --root-owner-group -Zxz --build "$s" "dist/vexolt-agent-sink_${version}_${arch}.deb" >/dev/null

  ls -l "dist/vexolt-agent_${version}_${arch}.deb" "dist/vexolt-agent-sink_${version}_${arch}.deb"
done
