#!/usr/bin/env bash
# The local proxies side by side with raw loopback TCP, Debian's dante-server (SOCKS5) and
# tinyproxy (HTTP CONNECT), each peer started here with its own configuration on loopback ports:
#   - bulk throughput of one connection (PROXY_BENCH_MIB, default 4096 MiB) to a sink;
#   - connection rate: 64 clients, each CONNECT + 1 KiB request/response (PROXY_BENCH_SECONDS, 5);
#   - resident memory of the client with PROXY_BENCH_IDLE (1000) idle relayed connections.
# Throughput and rate run PROXY_BENCH_ROUNDS (3) interleaved rounds; ratios are per round and the
# median is reported, since the machine may be shared. CPU is the peer's user+system time.
# PROXY_BENCH_BASE=/path/to/dorvinet runs that build of the client beside this one (same rounds,
# same measurements, its own configuration), so a change is measured against the old code in the
# same run.
set -euo pipefail
build=$(realpath "${1:-build}")
here=$(dirname "$(realpath "$0")")
bin="$build/bench/proxy_bench"
[ -x "$bin" ] || cmake --build "$build" --target proxy_bench >/dev/null
[ -x "$build/dorvinet" ] || cmake --build "$build" --target dorvinet >/dev/null
for tool in danted tinyproxy python3; do
  command -v "$tool" >/dev/null || { echo "proxy bench: $tool is missing (tools/setup.sh bench)" >&2; exit 1; }
done
mib=${PROXY_BENCH_MIB:-4096}
rounds=${PROXY_BENCH_ROUNDS:-3}
secs=${PROXY_BENCH_SECONDS:-5}
idle=${PROXY_BENCH_IDLE:-1000}
base=${PROXY_BENCH_BASE:-}
if [ -n "$base" ] && [ ! -x "$base" ]; then echo "proxy bench: $base is not a program" >&2; exit 1; fi

work=$(mktemp -d)
chmod 755 "$work"
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }
wait_port() {
  for _ in $(seq 1 200); do
    python3 -c 'import socket,sys; socket.create_connection(("127.0.0.1", int(sys.argv[1])), 0.2)' "$1" 2>/dev/null && return 0
    sleep 0.05
  done
  echo "proxy bench: nothing listens on port $1" >&2
  exit 1
}
# User+system CPU seconds of a process, its threads and its live children.
cpu_of() {
  if [ "$1" = - ]; then echo 0; return; fi  # no peer: the raw transfer
  python3 - "$1" <<'EOF'
import os, sys
root, tick, total = sys.argv[1], os.sysconf("SC_CLK_TCK"), 0
for pid in os.listdir("/proc"):
    if not pid.isdigit():
        continue
    try:
        fields = open(f"/proc/{pid}/stat").read().rsplit(")", 1)[1].split()
    except OSError:
        continue
    if pid == root:  # with its children that have ended and been reaped
        total += sum(int(f) for f in fields[11:15])
    elif fields[1] == root:  # a live (or not yet reaped) child
        total += int(fields[11]) + int(fields[12])
print(f"{total / tick:.2f}")
EOF
}

# ---- the peers ----
dv_socks=$(free_port) dv_http=$(free_port) dante=$(free_port) tiny=$(free_port)
mkdir -p "$work/dv"
cat >"$work/dv/dorvinet-client.json" <<EOF
{"broker_url":"http://127.0.0.1:$(free_port)","control_addr":"127.0.0.1:$(free_port)","socks_addr":"127.0.0.1:$dv_socks","http_addr":"127.0.0.1:$dv_http","socks5_addr":"127.0.0.1:$(free_port)"}
EOF
"$build/dorvinet" -no-open -c "$work/dv/dorvinet-client.json" >"$work/dorvinet.log" 2>&1 &
dv_pid=$!
pids+=("$dv_pid")
if [ -n "$base" ]; then
  base_socks=$(free_port) base_http=$(free_port)
  mkdir -p "$work/base"
  cat >"$work/base/dorvinet-client.json" <<EOF
{"broker_url":"http://127.0.0.1:$(free_port)","control_addr":"127.0.0.1:$(free_port)","socks_addr":"127.0.0.1:$base_socks","http_addr":"127.0.0.1:$base_http","socks5_addr":"127.0.0.1:$(free_port)"}
EOF
  "$base" -no-open -c "$work/base/dorvinet-client.json" >"$work/base.log" 2>&1 &
  base_pid=$!
  pids+=("$base_pid")
fi

cat >"$work/danted.conf" <<EOF
logoutput: $work/danted.log
internal: 127.0.0.1 port = $dante
external: 127.0.0.1
clientmethod: none
socksmethod: none
user.privileged: root
user.unprivileged: nobody
client pass {
  from: 127.0.0.0/8 to: 0.0.0.0/0
  log: error
}
socks pass {
  from: 127.0.0.0/8 to: 127.0.0.0/8
  command: connect
  log: error
}
EOF
danted -f "$work/danted.conf" -p "$work/danted.pid" >>"$work/danted.log" 2>&1 &
dante_pid=$!
pids+=("$dante_pid")

mkdir -m 1777 "$work/tinyproxy"  # it drops to nobody before opening its files
cat >"$work/tinyproxy.conf" <<EOF
User nobody
Group nogroup
Port $tiny
Listen 127.0.0.1
Timeout 600
MaxClients 1024
Allow 127.0.0.1
DisableViaHeader Yes
LogLevel Critical
LogFile "$work/tinyproxy/tinyproxy.log"
PidFile "$work/tinyproxy/tinyproxy.pid"
EOF
tinyproxy -d -c "$work/tinyproxy.conf" >>"$work/tinyproxy.out" 2>&1 &
tiny_pid=$!
pids+=("$tiny_pid")

wait_port "$dv_socks"
wait_port "$dv_http"
wait_port "$dante"
wait_port "$tiny"
if [ -n "$base" ]; then
  wait_port "$base_socks"
  wait_port "$base_http"
fi

results="$work/results"
: >"$results"
field() { sed -n "s/.* $1=\([0-9.]*\).*/\1/p"; }
# run NAME PID MODE ARGS...: one measurement, recorded as "NAME value cpu".
run() {
  local name=$1 pid=$2 mode=$3
  shift 3
  local before after out value
  before=$(cpu_of "$pid")
  out=$("$bin" "$mode" "$@")
  after=$(cpu_of "$pid")
  if [ "$mode" = throughput ]; then value=$(field mib_per_s <<<"$out"); else value=$(field conns_per_s <<<"$out"); fi
  echo "$name $value $(python3 -c "print(f'{$after - $before:.2f}')")" | tee -a "$results"
}

echo "-- throughput: one connection, $mib MiB (MiB/s, peer CPU s)"
for r in $(seq 1 "$rounds"); do
  run "tp.raw.$r" - throughput --proxy none --mib "$mib"
  run "tp.dorvinet.$r" "$dv_pid" throughput --proxy "socks5://127.0.0.1:$dv_socks" --mib "$mib"
  run "tp.dante.$r" "$dante_pid" throughput --proxy "socks5://127.0.0.1:$dante" --mib "$mib"
  if [ -n "$base" ]; then run "tp.base.$r" "$base_pid" throughput --proxy "socks5://127.0.0.1:$base_socks" --mib "$mib"; fi
done
echo "-- connection rate: 64 clients, CONNECT + 1 KiB each way, $secs s (connections/s, peer CPU s)"
for r in $(seq 1 "$rounds"); do
  run "socks.dorvinet.$r" "$dv_pid" rate --proxy "socks5://127.0.0.1:$dv_socks" --clients 64 --seconds "$secs"
  run "socks.dante.$r" "$dante_pid" rate --proxy "socks5://127.0.0.1:$dante" --clients 64 --seconds "$secs"
  run "http.dorvinet.$r" "$dv_pid" rate --proxy "http://127.0.0.1:$dv_http" --clients 64 --seconds "$secs"
  run "http.tinyproxy.$r" "$tiny_pid" rate --proxy "http://127.0.0.1:$tiny" --clients 64 --seconds "$secs"
  if [ -n "$base" ]; then
    run "socks.base.$r" "$base_pid" rate --proxy "socks5://127.0.0.1:$base_socks" --clients 64 --seconds "$secs"
    run "http.base.$r" "$base_pid" rate --proxy "http://127.0.0.1:$base_http" --clients 64 --seconds "$secs"
  fi
done
echo "-- memory: $idle idle relayed connections through the client's SOCKS5 proxy"
"$bin" idle --proxy "socks5://127.0.0.1:$dv_socks" --pid "$dv_pid" --conns "$idle"

python3 - "$results" "$rounds" "$mib" "$secs" "$base" <<'EOF'
import statistics, sys
vals, cpu = {}, {}
for line in open(sys.argv[1]):
    name, value, c = line.split()
    vals[name], cpu[name] = float(value), float(c)
rounds, mib, secs = int(sys.argv[2]), float(sys.argv[3]), float(sys.argv[4])
def show(label, a, b, goal):
    rs = [vals[f"{a}.{r}"] / vals[f"{b}.{r}"] for r in range(1, rounds + 1)]
    print(f"{label:48s} median {statistics.median(rs):.2f} (rounds {min(rs):.2f}..{max(rs):.2f}); goal >= {goal}")
def cpu_per_gib(peer):
    return statistics.median(cpu[f"tp.{peer}.{r}"] / (mib / 1024) for r in range(1, rounds + 1))
def cpu_per_conn_us(kind, peer):  # a run lasts its measured seconds plus a 0.5 s warm-up
    return statistics.median(cpu[f"{kind}.{peer}.{r}"] / (vals[f"{kind}.{peer}.{r}"] * (secs + 0.5)) * 1e6
                             for r in range(1, rounds + 1))
print("-- summary")
show("throughput dorvinet / raw loopback", "tp.dorvinet", "tp.raw", 0.8)
show("throughput dorvinet / dante", "tp.dorvinet", "tp.dante", 1.0)
show("SOCKS5 connections/s dorvinet / dante", "socks.dorvinet", "socks.dante", 1.0)
show("HTTP CONNECT connections/s dorvinet / tinyproxy", "http.dorvinet", "http.tinyproxy", 1.0)
def cpu_ratio(a, b):  # per round: CPU per GiB of a over that of b (the same amount each)
    rs = [cpu[f"tp.{a}.{r}"] / cpu[f"tp.{b}.{r}"] for r in range(1, rounds + 1) if cpu[f"tp.{b}.{r}"] > 0]
    return f"median {statistics.median(rs):.2f} (rounds {min(rs):.2f}..{max(rs):.2f})" if rs else "n/a"
print(f"peer CPU per GiB relayed: dorvinet {cpu_per_gib('dorvinet'):.2f} s, dante {cpu_per_gib('dante'):.2f} s")
print(f"{'CPU per GiB dorvinet / dante':48s} {cpu_ratio('dorvinet', 'dante')}")
print(f"peer CPU per connection: SOCKS5 dorvinet {cpu_per_conn_us('socks', 'dorvinet'):.0f} us, "
      f"dante {cpu_per_conn_us('socks', 'dante'):.0f} us; HTTP dorvinet {cpu_per_conn_us('http', 'dorvinet'):.0f} us, "
      f"tinyproxy {cpu_per_conn_us('http', 'tinyproxy'):.0f} us")
if sys.argv[5]:
    show("throughput dorvinet / base build", "tp.dorvinet", "tp.base", 1.0)
    show("throughput base build / dante", "tp.base", "tp.dante", 1.0)
    print(f"{'CPU per GiB dorvinet / base build':48s} {cpu_ratio('dorvinet', 'base')}")
    print(f"{'CPU per GiB base build / dante':48s} {cpu_ratio('base', 'dante')}")
    show("SOCKS5 connections/s dorvinet / base build", "socks.dorvinet", "socks.base", 1.0)
    show("HTTP CONNECT connections/s dorvinet / base build", "http.dorvinet", "http.base", 1.0)
    print(f"peer CPU per GiB relayed: base build {cpu_per_gib('base'):.2f} s; per connection: SOCKS5 "
          f"{cpu_per_conn_us('socks', 'base'):.0f} us, HTTP {cpu_per_conn_us('http', 'base'):.0f} us")
EOF
