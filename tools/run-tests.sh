#!/usr/bin/env bash
# Runs every test: first in the normal build, then in a second build with AddressSanitizer and
# UndefinedBehaviorSanitizer (skip that one with SANITIZE=0).
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
jobs=$(nproc)

ctest --test-dir "$build" --output-on-failure -j "$jobs" --timeout 900

if [ "${SANITIZE:-1}" != "0" ]; then
  asan=build-asan
  cmake -S . -B $asan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DDV_SANITIZE=ON -DDV_BENCH=OFF >/dev/null
  cmake --build $asan -j "$jobs"
  export ASAN_OPTIONS=detect_stack_use_after_return=0:abort_on_error=0:strict_string_checks=1
  export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
  export LSAN_OPTIONS=suppressions=$PWD/tools/lsan.supp:print_suppressions=0
  ctest --test-dir $asan --output-on-failure -j "$jobs" --timeout 1800
fi
