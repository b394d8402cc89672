#!/usr/bin/env bash
# A 64 KiB byte range of a file while 32 slow database calls (16 writes, 16 reads, 50 ms each) keep
# coming, against the same load of plain blocking-pool jobs (what database calls were before they
# waited for their turn as coroutines). Loopback only, bounded in time. Uses the release build.
#   bench/db_saturation.sh            (SECONDS_EACH=10)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build/release}
seconds=${SECONDS_EACH:-10}
command -v wrk >/dev/null || { echo "wrk is not installed (apt-get install wrk)" >&2; exit 1; }
if [ ! -x "$build/bin/db_saturation_bench" ]; then
  cmake --preset release >/dev/null
  cmake --build --preset release -j4 --target db_saturation_bench
fi

out=$(mktemp)
"$build/bin/db_saturation_bench" 0 >"$out" &
pid=$!
trap 'kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; rm -f "$out"' EXIT
for _ in $(seq 100); do grep -q '^listening on' "$out" && break; sleep 0.05; done
port=$(awk '/^listening on/ {print $3}' "$out")
[ -n "$port" ] || { echo "the benchmark server did not start" >&2; exit 1; }
base="http://127.0.0.1:$port/api"

ranges() {
  timeout 60 wrk -t2 -c8 -d"${seconds}s" --latency -s "$root/bench/http_range.lua" "$base/file" |
    awk '/Requests\/sec/ { rps = $2 } $1 == "50%" { p50 = $2 } $1 == "99%" { p99 = $2 }
         END { printf "%s req/s, p50 %s, p99 %s\n", rps, p50, p99 }'
}

# Runs the range load while `wrk` keeps the given slow routes busy, 16 connections each.
under() {
  local loads=()
  for route in "$@"; do
    timeout 60 wrk -t1 -c16 -d"$((seconds + 2))s" "$base/$route" >/dev/null 2>&1 &
    loads+=($!)
  done
  sleep 0.5
  ranges
  wait "${loads[@]}" || true
}

echo "64 KiB ranges, 8 connections:"
echo "  alone:                                   $(ranges)"
echo "  under 16 slow writes + 16 slow reads:    $(under slow-write slow-read)"
echo "  under 32 slow plain pool jobs:           $(under slow-job slow-job)"
