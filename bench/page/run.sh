#!/usr/bin/env bash
# The page: its document's size, its ready time in Chromium with an empty and a warm cache, and
# the CPU its renderer (and the native window's web process) uses while connected with traffic
# flowing, over PAGE_SECONDS (default 60); PAGE_LOADS loads of each kind (default 7).
set -euo pipefail
build=$(realpath "${1:-build}")
source=$(cd "$(dirname "$0")/../.." && pwd)
[ -x "$build/bench/page_bench" ] || cmake --build "$build" --target page_bench >/dev/null
cd "$build"
# The endpoint race stays on the machine, as in the tests.
DV_BUILD_DIR="$build" DV_SOURCE_DIR="$source" DORVINET_API_RACER=cache DORVINET_API_NO_CACHE=1 \
  "$build/bench/page_bench" "${PAGE_SECONDS:-60}" "${PAGE_LOADS:-7}"
