#!/usr/bin/env bash
# Load figures of the server on loopback (release build): GET /api/me from 64 connections for
# 10 s with wrk, idle memory, and SIGTERM under load. Every request goes to 127.0.0.1 only, and
# each step is bounded in time. Usage: bench/server_load.sh [path/to/morvel]
set -euo pipefail
cd "$(dirname "$0")/.."
bin=${1:-build/release/bin/morvel}
command -v wrk >/dev/null || { echo "wrk is not installed (apt-get install wrk)"; exit 1; }

work=$(mktemp -d)
pid=""
cleanup() {
  [[ -n "$pid" ]] && kill -KILL "$pid" 2>/dev/null || true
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

rss_mb() { awk '/VmRSS/ { printf "%.1f", $2 / 1024 }' "/proc/$1/status"; }

start_server
sleep 1
echo "idle memory (RSS): $(rss_mb "$pid") MB"

echo "GET /api/me, 64 connections, 4 threads, 10 s:"
timeout 30 wrk -t4 -c64 -d10s --latency "http://127.0.0.1:$port/api/me" | sed -n '/Requests\/sec/p;/Latency Distribution/,/99%/p'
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
