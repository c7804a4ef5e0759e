#!/usr/bin/env bash
# A million short SOCKS5 connections through the client to a loopback sink, with 200 long-lived
# ones open throughout: the client's memory and descriptors every 10 s, failures, and its memory
# once all have closed. SOAK_TOTAL (default 1000000) and SOAK_WORKERS (16) change the run; it
# takes some minutes. Not part of make test.
set -euo pipefail
build=$(realpath "${1:-build}")
[ -x "$build/bench/soak_bench" ] || cmake --build "$build" --target soak_bench dorvinet >/dev/null
cd "$build"
DV_BUILD_DIR="$build" DORVINET_API_RACER=cache DORVINET_API_NO_CACHE=1 \
  "$build/bench/soak_bench" "${SOAK_TOTAL:-1000000}" "${SOAK_WORKERS:-16}"
