#!/usr/bin/env bash
# Installs everything the client needs to build, run and test on Debian 12.
# Idempotent: packages already present are skipped, so a second run is quick.
set -euo pipefail

packages=(
  build-essential cmake pkg-config ninja-build
  libboost1.81-dev libcurl4-openssl-dev libssl-dev nlohmann-json3-dev libre2-dev zlib1g-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  libgtk-3-dev libwebkit2gtk-4.1-dev
  curl python3 python3-botocore openssl v2ray xvfb xauth iproute2 procps
  clang libclang-rt-14-dev lld
)

# `setup.sh bench` also installs the peers that the benchmarks compare against. Their packages
# would start system services on installation; the benchmarks start their own copies instead.
bench_packages=(dante-server tinyproxy)
no_services=0
if [ "${1:-}" = "bench" ]; then
  packages+=("${bench_packages[@]}")
  no_services=1
fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if ((${#missing[@]})); then
  echo "setup: installing ${missing[*]}"
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  export DEBIAN_FRONTEND=noninteractive
  policy=/usr/sbin/policy-rc.d
  if ((no_services)) && [ ! -e "$policy" ]; then
    # invoke-rc.d asks this file whether a package may start its service: 101 means no.
    printf '#!/bin/sh\nexit 101\n' | $sudo tee "$policy" >/dev/null
    $sudo chmod 755 "$policy"
    trap '$sudo rm -f "$policy"' EXIT
  fi
  $sudo apt-get update -qq
  $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi
