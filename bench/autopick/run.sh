#!/usr/bin/env bash
# The automatic node choice over 50 candidates of which 10 never answer: the time to the decision
# against the 3 s probe limit (goal: at most the limit + 50 ms), and with every candidate
# answering; then the node picker's latency test over the same 50: the time to every result
# (goal: at most the limit + 100 ms). The silent candidates' SYNs go into a TUN device that nobody reads, inside a network
# namespace of the benchmark's own (unshare), which ends with it: nothing is left behind.
# Needs root. AUTOPICK_RUNS sets the number of runs (default 5).
set -euo pipefail
build=$(realpath "${1:-build}")
if [ "$(id -u)" != 0 ]; then
  echo "autopick: needs root (a network namespace of its own); skipped" >&2
  exit 0
fi
[ -x "$build/bench/autopick_bench" ] || cmake --build "$build" --target autopick_bench >/dev/null
exec unshare --net sh -c '
  ip link set lo up &&
  ip tuntap add dev dvsilent mode tun &&
  ip addr add 10.9.9.1/24 dev dvsilent &&
  ip link set dvsilent up &&
  exec "$0" "$@"' "$build/bench/autopick_bench" 10.9.9 "${AUTOPICK_RUNS:-5}"
