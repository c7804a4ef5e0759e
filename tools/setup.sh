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
  dnsmasq-base bind9-dnsutils  # a DNS server (no system service) and dig, for the TUN tests
  clang libclang-rt-14-dev lld  # the compiler new build folders use, its sanitizer run time, the linker
  dpkg-dev
  # The page's browser tests: Playwright (tests/browser) drives Debian's Chromium; the CJK font
  # makes Chinese text render in them, and in the window, as users see it, and the colour emoji
  # font the page's one emoji (the first-purchase banner's gift) instead of an empty box.
  chromium fonts-noto-cjk fonts-noto-color-emoji nodejs
  # The window tests click and type into the client's own window on a virtual display.
  xdotool
)
# Debian's npm, unless Node came with its own.
command -v npm >/dev/null 2>&1 || packages+=(npm)

# `setup.sh bench` also installs the peers that the benchmarks compare against. Their packages
# would start system services on installation; the benchmarks start their own copies instead.
bench_packages=(dante-server tinyproxy ethtool)  # ethtool: the TUN bench turns the link's offloads off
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

# lwIP, the user-space TCP/IP stack of TUN mode. Debian's binary package is built for threads with
# a 64 KiB window, so CMake compiles the stack itself with the project's own options
# (lib/tunstack/lwip/lwipopts.h) from Debian's source package, unpacked once into $lwip_dir.
lwip_dir=${DV_LWIP_DIR:-/usr/local/src/dorvinet-lwip}
if [ ! -f "$lwip_dir/src/core/tcp.c" ]; then
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  if ! apt-get source --print-uris lwip >/dev/null 2>&1; then
    # No source entries yet: add them for the same archive the machine's binary entries name.
    if [ -f /etc/apt/sources.list.d/debian.sources ]; then
      sed 's/^Types:.*/Types: deb-src/' /etc/apt/sources.list.d/debian.sources \
        | $sudo tee /etc/apt/sources.list.d/dorvinet-src.sources >/dev/null
    elif [ -f /etc/apt/sources.list ]; then
      sed -n 's/^deb \(.*\)$/deb-src \1/p' /etc/apt/sources.list | $sudo tee /etc/apt/sources.list.d/dorvinet-src.list >/dev/null
    fi
    $sudo apt-get update -qq
  fi
  work=$(mktemp -d)
  echo "setup: unpacking Debian's lwip source package into $lwip_dir"
  (cd "$work" && apt-get source -qq lwip >/dev/null 2>&1)
  unpacked=$(find "$work" -mindepth 1 -maxdepth 1 -type d -name 'lwip-*' | head -n 1)
  if [ ! -f "$unpacked/src/core/tcp.c" ]; then
    rm -rf "$work"
    echo "setup: the lwip source package did not unpack" >&2
    exit 1
  fi
  $sudo mkdir -p "$(dirname "$lwip_dir")"
  $sudo rm -rf "$lwip_dir"
  $sudo mv "$unpacked" "$lwip_dir"
  rm -rf "$work"
fi

# The browser tests' Node packages, exactly as locked; again only when the lock has changed.
browser_dir="$(cd "$(dirname "$0")/.." && pwd)/tests/browser"
if ! cmp -s "$browser_dir/package-lock.json" "$browser_dir/node_modules/.dorvinet-lock"; then
  (cd "$browser_dir" && npm ci --no-audit --no-fund --loglevel=error >/dev/null)
  cp "$browser_dir/package-lock.json" "$browser_dir/node_modules/.dorvinet-lock"
fi
