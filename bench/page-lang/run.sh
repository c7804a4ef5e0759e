#!/usr/bin/env bash
# The page's languages: how long switching takes on the orders sub-page with 200 orders fetched
# (PAGE_LANG_SWITCHES switches to each language, default 9), and the CPU the renderer uses on
# the home page, connected, with the language watcher active and without it, PAGE_LANG_SECONDS
# each (default 60).
set -euo pipefail
build=$(realpath "${1:-build}")
source=$(cd "$(dirname "$0")/../.." && pwd)
[ -x "$build/bench/page_lang_bench" ] || cmake --build "$build" --target page_lang_bench >/dev/null
cd "$build"
# The endpoint race stays on the machine, as in the tests.
DV_BUILD_DIR="$build" DV_SOURCE_DIR="$source" DORVINET_API_RACER=cache DORVINET_API_NO_CACHE=1 \
  "$build/bench/page_lang_bench" "${PAGE_LANG_SECONDS:-60}" "${PAGE_LANG_SWITCHES:-9}"
