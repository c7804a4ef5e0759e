#!/usr/bin/env bash
# Throughput of mux over obfs over loopback TCP, with 1 and 64 streams, one way and echoed.
set -euo pipefail
build=$(realpath "${1:-build}")
bin="$build/bench/mux_bench"
[ -x "$bin" ] || cmake --build "$build" --target mux_bench >/dev/null
mib=${MUX_BENCH_MIB:-1024}
"$bin" --streams 1 --mib "$mib"
"$bin" --streams 64 --mib "$mib"
"$bin" --streams 1 --mib "$((mib / 2))" --echo
"$bin" --streams 64 --mib "$((mib / 2))" --echo
