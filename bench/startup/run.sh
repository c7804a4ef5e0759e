#!/usr/bin/env bash
# Process start to the first /v1/status answer, median of repeated runs.
set -euo pipefail
build=${1:-build}
"$build/bench/startup_bench" "$build/dorvinet" "${RUNS:-21}"
