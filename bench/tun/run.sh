#!/usr/bin/env bash
# TUN mode in two network namespaces (needs root): one TCP stream through the tunnel against the
# same transfer over the link directly, 1,000 idle captured connections, and the tunnel's DNS
# (cached answers per second, upstream exchanges per uncached query). TUN_MIB sets the size of
# each transfer (default 256), TUN_RUNS the transfers per figure (median; default 3), and
# TUN_BENCH_BASE=/path/to/dorvinet measures an older build's tunnel beside this one in the same run.
set -euo pipefail
build=$(realpath "${1:-build}")
[ -x "$build/bench/tun_bench" ] || cmake --build "$build" --target tun_bench dorvinet >/dev/null
cd "$build"
DV_BUILD_DIR="$build" DORVINET_API_RACER=cache DORVINET_API_NO_CACHE=1 "$build/bench/tun_bench" "${TUN_MIB:-256}"
