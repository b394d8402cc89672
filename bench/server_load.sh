#!/usr/bin/env bash
# Load figures of the server on loopback (release build): GET /api/me from 64 connections with wrk
# against nginx serving the same bytes as a static file (same wrk settings, runs alternating, best
# of three each, so the machine's load weighs on both alike) with each server's CPU time per request,
# idle memory, and SIGTERM under load.
# Every request goes to 127.0.0.1 only, and each step is bounded in time.
# Usage: bench/server_load.sh [path/to/morvel]      (RUNS=3 DURATION=10s by default)
set -euo pipefail
cd "$(dirname "$0")/.."
bin=${1:-build/release/bin/morvel}
runs=${RUNS:-3}
duration=${DURATION:-10s}
command -v wrk >/dev/null || { echo "wrk is not installed (apt-get install wrk)"; exit 1; }
nginx_bin=$(command -v nginx || echo /usr/sbin/nginx)
[[ -x "$nginx_bin" ]] || { echo "nginx is not installed (apt-get install nginx-light)"; exit 1; }

work=$(mktemp -d)
chmod 755 "$work"  # nginx's workers read the static file as another user
pid=""
nginx_pids=()
cleanup() {
  [[ -n "$pid" ]] && kill -KILL "$pid" 2>/dev/null || true
  for p in "${nginx_pids[@]}"; do kill -TERM "$p" 2>/dev/null || true; done
  sleep 0.2
  rm -rf "$work"
}
trap cleanup EXIT
mkdir -p "$work/Inbox" "$work/Library"
HOME=$work "$bin" --config "$work/config" --data "$work/data" init --inbox "$work/Inbox" --library "$work/Library" >/dev/null
sed -i 's/127.0.0.1:8686/127.0.0.1:0/' "$work/config/config.toml"

start_server() {
  HOME=$work MORVEL_LOG=morvel=info "$bin" --config "$work/config" --data "$work/data" serve >"$work/serve.log" 2>&1 &
  pid=$!
  for _ in $(seq 1 500); do
    port=$(sed -n 's|.*listening on http://127.0.0.1:\([0-9]*\).*|\1|p' "$work/serve.log")
    [[ -n "$port" ]] && return 0
    sleep 0.01
  done
  echo "the server did not start:"; cat "$work/serve.log"; exit 1
}

# nginx serving /api/me as a file, twice: as Debian installs it (one worker per core, an access log
# line per request, 1,000 requests per kept-alive connection) and lean (no access log, connections
# kept for good), which is the harder mark.
start_nginx() {  # NAME ACCESS_LOG KEEPALIVE_REQUESTS
  local dir=$work/nginx-$1
  mkdir -p "$dir/html/api" "$dir/logs"
  cp "$work/me.json" "$dir/html/api/me"
  local p
  p=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
  cat >"$dir/nginx.conf" <<CONF
worker_processes auto;
pid $dir/nginx.pid;
error_log $dir/logs/error.log;
events { worker_connections 768; }
http {
  sendfile on;
  tcp_nopush on;
  default_type application/json;
  access_log $2;
  keepalive_requests $3;
  client_body_temp_path $dir/tmp;
  server {
    listen 127.0.0.1:$p;
    root $dir/html;
  }
}
CONF
  "$nginx_bin" -p "$dir" -c "$dir/nginx.conf" -g 'daemon off;' &
  nginx_pids+=($!)
  for _ in $(seq 1 200); do
    if curl -sf "http://127.0.0.1:$p/api/me" >/dev/null; then
      eval "port_$1=$p"
      return 0
    fi
    sleep 0.02
  done
  echo "nginx did not start:"; cat "$dir/logs/error.log"; exit 1
}

# CPU ticks (user + system) of the given processes and their children processes (nginx's workers).
cpu_ticks() {
  local total=0 p
  for p in "$@" $(for q in "$@"; do pgrep -P "$q"; done); do
    [[ -r /proc/$p/stat ]] && total=$(awk -v t="$total" '{ print t + $14 + $15 }' "/proc/$p/stat")
  done
  echo "$total"
}

# One wrk run against URL, the server being PIDS: "REQUESTS_PER_S P99_MS CPU_US_PER_REQUEST".
measure() {
  local url=$1 before after
  shift
  before=$(cpu_ticks "$@")
  timeout 60 wrk -t4 -c64 -d"$duration" --latency "$url" >"$work/wrk.out"
  after=$(cpu_ticks "$@")
  awk -v ticks=$((after - before)) -v hz="$(getconf CLK_TCK)" '
    /requests in/ { requests = $1 }
    /Requests\/sec/ { rps = $2 }
    $1 == "99%" { v = $2; unit = v; sub(/[0-9.]+/, "", unit); sub(/[a-z]+$/, "", v)
                  p99 = unit == "us" ? v / 1000 : unit == "s" ? v * 1000 : v }
    END { printf "%.0f %.2f %.1f\n", rps, p99, requests ? ticks / hz * 1e6 / requests : 0 }' "$work/wrk.out"
}

rss_mb() { awk '/VmRSS/ { printf "%.1f", $2 / 1024 }' "/proc/$1/status"; }

start_server
sleep 1
echo "idle memory (RSS): $(rss_mb "$pid") MB"
curl -s "http://127.0.0.1:$port/api/me" >"$work/me.json"
start_nginx stock "$work/nginx-stock/logs/access.log" 1000
start_nginx lean off 1000000000

echo "GET /api/me against nginx serving the same bytes: wrk -t4 -c64 -d$duration, alternating, best of $runs"
echo "(each: requests/s, p99 ms, server CPU µs per request)"
best_m="0 0"
best_s="0 0"
best_l="0 0"
for i in $(seq 1 "$runs"); do
  m=$(measure "http://127.0.0.1:$port/api/me" "$pid")
  n=$(measure "http://127.0.0.1:$port_stock/api/me" "${nginx_pids[0]}")
  l=$(measure "http://127.0.0.1:$port_lean/api/me" "${nginx_pids[1]}")
  echo "  run $i: morvel $m   nginx $n   lean nginx $l"
  (( ${m%% *} > ${best_m%% *} )) && best_m=$m
  (( ${n%% *} > ${best_s%% *} )) && best_s=$n
  (( ${l%% *} > ${best_l%% *} )) && best_l=$l
done
awk -v m="$best_m" -v n="$best_s" -v l="$best_l" 'BEGIN {
  split(m, a, " "); split(n, b, " "); split(l, c, " ")
  printf "best: morvel %d req/s (p99 %.2f ms, %.1f µs CPU); nginx %d (p99 %.2f ms, %.1f µs): %.2f x; lean nginx %d (p99 %.2f ms, %.1f µs): %.2f x\n",
         a[1], a[2], a[3], b[1], b[2], b[3], a[1] / b[1], c[1], c[2], c[3], a[1] / c[1] }'
echo "memory after the load (RSS): $(rss_mb "$pid") MB"

echo "SIGTERM under load:"
timeout 30 wrk -t4 -c64 -d8s "http://127.0.0.1:$port/api/me" >/dev/null 2>&1 &
load=$!
sleep 2
t0=$(date +%s%N)
kill -TERM "$pid"
status=0
wait "$pid" || status=$?
t1=$(date +%s%N)
pid=""
wait "$load" || true
echo "  exit status $status after $(( (t1 - t0) / 1000000 )) ms"
