#!/usr/bin/env bash
# Through the client to a sink by way of a node (VMess to v2ray) and of the relay network
# (mux over obfs to the bridge/exit stand-in). PATHS_BENCH_MIB sets the amount (default 1024).
set -euo pipefail
build=$(realpath "${1:-build}")
[ -x "$build/bench/paths_bench" ] || cmake --build "$build" --target paths_bench >/dev/null
cd "$build"
DV_BUILD_DIR="$build" "$build/bench/paths_bench" "${PATHS_BENCH_MIB:-1024}"
