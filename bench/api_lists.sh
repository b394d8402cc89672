#!/usr/bin/env bash
# Latency of the library endpoints over loopback HTTP (release build) on the generated 100,000-track
# library: wrk against one client and 16, p99 of each target, then the same while another process
# rewrites every track row again and again (what a rescan of a changed 100,000-track folder does to
# the database), with GET /api/me beside it. Every request goes to 127.0.0.1 only.
# Usage: bench/api_lists.sh [build/release/bin]      (DURATION=10s by default)
set -euo pipefail
cd "$(dirname "$0")/.."
bin=${1:-build/release/bin}
duration=${DURATION:-10s}
command -v wrk >/dev/null || { echo "wrk is not installed (apt-get install wrk)"; exit 1; }

source bench/api_common.sh

# p99 and requests/s of one wrk run: NAME CONNECTIONS PATH
run() {
  local threads=$(( $2 < 4 ? $2 : 4 ))
  local out
  out=$(wrk -t"$threads" -c"$2" -d"$duration" --latency "$base$3")
  local p99 rps errors
  p99=$(awk '/ 99%/ {print $2}' <<<"$out")
  rps=$(awk '/Requests\/sec/ {print $2}' <<<"$out")
  errors=$(grep -E "Non-2xx|Socket errors" <<<"$out" || true)
  printf '%-34s %3s clients  p99 %8s  %9s req/s %s\n' "$1" "$2" "$p99" "$rps" "$errors"
}

# Five single requests one after another: milliseconds each.
single() {
  local times=""
  for _ in 1 2 3 4 5; do
    times+=" $(curl -sf -o /dev/null -w '%{time_total}' "$base$2" | awk '{printf "%.1f", $1 * 1000}')"
  done
  printf '%-34s one request, ms:%s\n' "$1" "$times"
}

curl -sf "$base/api/tracks?limit=1" | head -c 200; echo
echo "releases: $(curl -sf "$base/api/inbox/releases" | grep -o '"key"' | wc -l)"
single "GET /api/tracks (500)" /api/tracks
single "GET /api/library/counts" /api/library/counts
single "GET /api/folders" /api/folders
single "GET /api/inbox/releases" /api/inbox/releases
# The anchor: sqlite3 reading the Inbox rows the list is made of, grouped by release (a new process
# each time, as the CLI runs).
anchor=""
for _ in 1 2 3 4 5; do
  start=$(date +%s%N)
  sqlite3 "$work/data/morvel.db" "SELECT folder, release_dir, COUNT(*), MIN(artist), MIN(title), MAX(year),
    SUM(duration_ms), MAX(mtime) FROM tracks WHERE role = 'inbox' AND state NOT IN ('missing', 'pending_delete')
    GROUP BY folder, release_dir" >/dev/null
  anchor+=" $(( ($(date +%s%N) - start) / 100000 ))"
done
printf '%-34s one run, ms/10:%s\n' "sqlite3: the Inbox rows by release" "$anchor"
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"
run "GET /api/tracks (500)" 1 /api/tracks
run "GET /api/tracks (500)" 16 /api/tracks
run "GET /api/library/counts" 1 /api/library/counts
run "GET /api/folders" 1 /api/folders
run "GET /api/inbox/releases" 1 /api/inbox/releases
run "GET /api/me" 16 /api/me

# Another connection rewrites all rows in one transaction after another.
( while true; do
    sqlite3 "$work/data/morvel.db" "PRAGMA busy_timeout=5000; UPDATE tracks SET rating = (rating + 1) % 6;" >/dev/null 2>&1 || true
  done ) &
writer=$!
sleep 1
run "GET /api/tracks, rows rewritten" 1 /api/tracks
run "GET /api/tracks, rows rewritten" 16 /api/tracks
run "GET /api/inbox/releases, rewritten" 1 /api/inbox/releases
run "GET /api/me, rows rewritten" 16 /api/me
kill "$writer"; writer=""
if grep -q " ERROR " "$work/serve.log"; then echo "the log has errors:"; grep " ERROR " "$work/serve.log" | head; fi
