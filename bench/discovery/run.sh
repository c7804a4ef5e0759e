#!/usr/bin/env bash
# The endpoint race with one route answering in 20 ms and two that never answer: the time
# resolveAPIBase takes (goal: at most 20 ms + 10 ms) and the descriptors the losing routes leave
# open once it has returned (goal: none, at once). DISCOVERY_RUNS sets the number of runs.
set -euo pipefail
build=$(realpath "${1:-build}")
[ -x "$build/bench/discovery_bench" ] || cmake --build "$build" --target discovery_bench >/dev/null
exec "$build/bench/discovery_bench" "${DISCOVERY_RUNS:-30}"
