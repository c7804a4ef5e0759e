#!/usr/bin/env bash
# Builds the libFuzzer harnesses with clang (ASan + UBSan) and runs each for FUZZ_SECONDS.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${FUZZ_SECONDS:-20}
build=build-fuzz
CC=clang CXX=clang++ cmake -S . -B $build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DDV_FUZZ=ON >/dev/null
cmake --build $build -j "$(nproc)"
shopt -s nullglob
for f in $build/fuzz/*; do
  name=$(basename "$f")
  corpus=$build/corpus/$name
  mkdir -p "$corpus"
  seeds=tests/fuzz/seeds/$name
  echo "== fuzz $name (${seconds}s)"
  args=("$corpus")
  [ -d "$seeds" ] && args+=("$seeds")
  # CPU time, not wall time, is what a campaign is judged by on a busy machine.
  TIMEFORMAT="   $name: %U s user + %S s sys CPU, %R s wall"
  time { "$f" -max_total_time="$seconds" -print_final_stats=0 "${args[@]}" 2>&1 | tail -n 3; }
done
