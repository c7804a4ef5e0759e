#!/usr/bin/env bash
# Runs every benchmark: each folder under bench/ with a run.sh gets the build folder as argument.
# BENCH=name runs only bench/name.
set -euo pipefail
build=$(realpath "${1:-build}")
here=$(dirname "$(realpath "$0")")
for script in "$here"/*/run.sh; do
  name=$(basename "$(dirname "$script")")
  if [ -n "${BENCH:-}" ] && [ "$BENCH" != "$name" ]; then continue; fi
  echo "== $name"
  "$script" "$build"
done
