#!/usr/bin/env bash
# Rule-set figures: memory of the built-in set, its build time, and lookup times (median of five
# repetitions). Usage: bench/china/run.sh <build-dir>
set -euo pipefail
build=$(realpath "${1:-build}")
bin="$build/bench/china_bench"
[ -x "$bin" ] || cmake --build "$build" --target china_bench -j2
"$bin" --benchmark_repetitions=5 --benchmark_report_aggregates_only=true \
       --benchmark_display_aggregates_only=true "${@:2}"
