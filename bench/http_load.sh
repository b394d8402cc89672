#!/usr/bin/env bash
# Load test of the HTTP layer: wrk against a tiny JSON route (behind a full-size route table and
# a layer) on loopback, bounded in time. Uses the release build.
#   bench/http_load.sh                 # 10 s, 64 connections, 2 wrk threads, 2 server threads
#   DURATION=5s CONNECTIONS=16 SERVER_THREADS=4 bench/http_load.sh
#   ROUTE=/api/file WRK_SCRIPT=bench/http_range.lua bench/http_load.sh   # 64 KiB byte ranges of a file
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build/release}
duration=${DURATION:-10s}
connections=${CONNECTIONS:-64}
wrk_threads=${WRK_THREADS:-2}
server_threads=${SERVER_THREADS:-2}
path=${ROUTE:-/api/ping}
script=${WRK_SCRIPT:-}

command -v wrk >/dev/null || { echo "wrk is not installed (apt-get install wrk)" >&2; exit 1; }
if [ ! -x "$build/bin/http_bench" ]; then
  cmake --preset release >/dev/null
  cmake --build --preset release -j4 --target http_bench
fi

out=$(mktemp)
"$build/bin/http_bench" --serve 0 "$server_threads" >"$out" &
pid=$!
trap 'kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; rm -f "$out"' EXIT
for _ in $(seq 100); do grep -q '^listening on' "$out" && break; sleep 0.05; done
port=$(awk '/^listening on/ {print $3}' "$out")
[ -n "$port" ] || { echo "the benchmark server did not start" >&2; exit 1; }

timeout 120 wrk -t"$wrk_threads" -c"$connections" -d"$duration" --latency ${script:+-s "$script"} \
  "http://127.0.0.1:$port$path"
