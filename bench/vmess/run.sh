#!/usr/bin/env bash
# VMess client throughput and cost per GiB through a local v2ray server, beside Debian's v2ray as
# the client through the same server (ours/v2ray ratios from the same run).
# VMESS_BENCH_MIB sets the amount per direction and cipher (default 1024).
set -euo pipefail
build=$(realpath "${1:-build}")
bin="$build/bench/vmess_bench"
if [ ! -x "$bin" ]; then
  echo "vmess: $bin not built (cmake --build $build --target vmess_bench)" >&2
  exit 1
fi
"$bin" "${VMESS_BENCH_MIB:-1024}"
