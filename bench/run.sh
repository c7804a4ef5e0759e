#!/usr/bin/env bash
# Runs every benchmark: each folder under bench/ with a run.sh gets the build folder as argument.
# BENCH=name runs only bench/name.
set -euo pipefail
# Every process a benchmark starts lives in a PID namespace of its own, which the kernel empties
# when this script ends, however it ends: a killed run leaves nothing behind.
if [ -z "${DV_BENCH_NS:-}" ] && unshare --pid --fork --kill-child --mount-proc true 2>/dev/null; then
  export DV_BENCH_NS=1
  exec unshare --pid --fork --kill-child --mount-proc "$0" "$@"
fi
build=$(realpath "${1:-build}")
here=$(dirname "$(realpath "$0")")
for script in "$here"/*/run.sh; do
  name=$(basename "$(dirname "$script")")
  if [ -n "${BENCH:-}" ] && [ "$BENCH" != "$name" ]; then continue; fi
  echo "== $name"
  "$script" "$build"
done
