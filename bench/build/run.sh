#!/usr/bin/env bash
# Fresh-build time: the client alone (what make run compiles) and the whole default build (what
# make build compiles), each from an empty build folder with the configuration make uses, ccache
# off, JOBS jobs (default: the cores). The folders are scratch ones beside the given build folder
# and are removed afterwards.
set -euo pipefail
build=$(realpath "${1:-build}")
source=$(cd "$(dirname "$0")/../.." && pwd)
jobs=${JOBS:-$(nproc)}
scratch="$build/bench-fresh-build"
trap 'rm -rf "$scratch"' EXIT

fresh() {  # fresh <label> [target]: configures and builds in an empty folder; prints the wall time
  rm -rf "$scratch"
  cmake -S "$source" -B "$scratch" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DDV_CCACHE=OFF >/dev/null
  local start=$SECONDS
  cmake --build "$scratch" -j "$jobs" ${2:+--target "$2"} >/dev/null
  printf '  %-40s %6d s wall (%d jobs)\n' "$1" $((SECONDS - start)) "$jobs"
}

echo "fresh build, empty folder, no ccache (goal: under 5 minutes)"
fresh "client (make run: target dorvinet)" dorvinet
fresh "everything (make build)"
