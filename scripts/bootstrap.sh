#!/usr/bin/env bash
# Installs the Debian 12 packages needed to build the agent and run its tests.
# Idempotent: when every package is already present nothing is installed.
set -euo pipefail

PACKAGES=(
  build-essential cmake git pkg-config
  libgrpc++-dev libgrpc-dev protobuf-compiler-grpc protobuf-compiler libprotobuf-dev
  libzookeeper-mt-dev zookeeper default-jre-headless
  libre2-dev nlohmann-json3-dev libboost-dev libcurl4-openssl-dev
  prometheus-cpp-dev libgoogle-perftools-dev google-perftools libfmt-dev libabsl-dev
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  procps iproute2 curl ccache lld
  lintian systemd init-system-helpers
  prometheus
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  echo "bootstrap: all packages present"
  exit 0
fi

if [ "$(id -u)" -ne 0 ]; then
  echo "bootstrap: missing packages: ${missing[*]}" >&2
  echo "bootstrap: run as root (apt-get install) to install them" >&2
  exit 1
fi

echo "bootstrap: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
apt-get install -y -qq --no-install-recommends "${missing[@]}"
