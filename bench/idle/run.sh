#!/usr/bin/env bash
# An idle client, signed in and connected to an account node (v2ray), with the presence
# heartbeat and the session watch at their real 30 s periods: its CPU use, memory and open
# descriptors over IDLE_SECONDS (default 300).
set -euo pipefail
build=$(realpath "${1:-build}")
[ -x "$build/bench/idle_bench" ] || cmake --build "$build" --target idle_bench >/dev/null
cd "$build"
DV_BUILD_DIR="$build" "$build/bench/idle_bench" "${IDLE_SECONDS:-300}"
