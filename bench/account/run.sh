#!/usr/bin/env bash
# The client against an account service gone bad: its memory around replies of 100,000 nodes,
# and the local controls' answer times while 40 account calls hang (ACCOUNT_ROUNDS, default 5).
set -euo pipefail
build=$(realpath "${1:-build}")
[ -x "$build/bench/account_bench" ] || cmake --build "$build" --target account_bench >/dev/null
cd "$build"
DV_BUILD_DIR="$build" "$build/bench/account_bench" "${ACCOUNT_ROUNDS:-5}"
