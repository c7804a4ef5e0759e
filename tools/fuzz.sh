#!/usr/bin/env bash
# Builds the libFuzzer harnesses with clang (ASan + UBSan) and runs each until it has had
# FUZZ_SECONDS of CPU time (user + system). On a busy machine a harness gets less than a whole
# core, so it is run again on its corpus for the CPU time still missing (at most 5 rounds).
# FUZZ_ONLY="name ..." runs only the harnesses named. A finding stops the run with the
# fuzzer's report; the input that caused it is written to the current folder.
set -euo pipefail
cd "$(dirname "$0")/.."
target=${FUZZ_SECONDS:-20}
build=build-fuzz
CC=clang CXX=clang++ cmake -S . -B $build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DDV_FUZZ=ON >/dev/null
cmake --build $build -j "$(nproc)"
mkdir -p $build/logs
shopt -s nullglob
for f in $build/fuzz/*; do
  name=$(basename "$f")
  if [ -n "${FUZZ_ONLY:-}" ] && [[ " $FUZZ_ONLY " != *" $name "* ]]; then continue; fi
  corpus=$build/corpus/$name
  mkdir -p "$corpus"
  seeds=tests/fuzz/seeds/$name
  args=("$corpus")
  [ -d "$seeds" ] && args+=("$seeds")
  echo "== fuzz $name (${target} CPU-seconds)"
  log=$build/logs/$name.log
  timing=$build/logs/$name.time
  : >"$log"
  cpu=0 wall=0 rounds=0
  TIMEFORMAT='%3U %3S %3R'
  while awk -v c="$cpu" -v t="$target" 'BEGIN { exit !(c < t) }' && [ "$rounds" -lt 5 ]; do
    left=$(awk -v c="$cpu" -v t="$target" 'BEGIN { l = int(t - c + 0.999); print (l < 1 ? 1 : l) }')
    if ! { time "$f" -max_total_time="$left" -print_final_stats=0 "${args[@]}" >>"$log" 2>&1; } 2>"$timing"; then
      tail -n 40 "$log"
      echo "!! $name: finding (full log: $log)"
      exit 1
    fi
    read -r user sys real <"$timing"
    cpu=$(awk -v c="$cpu" -v u="$user" -v s="$sys" 'BEGIN { printf "%.1f", c + u + s }')
    wall=$(awk -v w="$wall" -v r="$real" 'BEGIN { printf "%.1f", w + r }')
    rounds=$((rounds + 1))
  done
  grep -E '^Done [0-9]+ runs' "$log" | awk '{ n += $2 } END { printf "   %d executions", n }'
  echo ", ${cpu} CPU-s in ${rounds} round(s), ${wall} s wall"
done
