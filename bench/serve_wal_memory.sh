#!/usr/bin/env bash
# The write-ahead log and the memory of `morvel serve` across big writes: the first scan of an Inbox
# of N files (default 20,000), then ROUNDS rescans (default 8) after every file changed (each reads
# every file again and rewrites every row), each followed by a stretch of reads (GET /api/tracks and
# /api/folders while the server idles). Prints, after each step, the WAL's size beside the
# database's and the server's resident memory (VmRSS, and RssAnon: what the heap holds), and the
# peaks sampled every 0.5 s since the line before.
#   bench/serve_wal_memory.sh [N] [IDLE_SECONDS] [ROUNDS]   (default 20000, 60, 8; build/release/bin/morvel or $MORVEL_BIN)
set -euo pipefail
cd "$(dirname "$0")/.."
bin=${MORVEL_BIN:-$PWD/build/release/bin/morvel}
[[ -x $bin ]] || { echo "build the release server first (cmake --preset release && cmake --build --preset run)"; exit 1; }
n=${1:-20000}
idle=${2:-60}
rounds=${3:-8}
work=$(mktemp -d)
server=
cleanup() {
  if [[ -n $server ]]; then kill "$server" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT
export HOME=$work MORVEL_NET_BIN=/bin/false MORVEL_LOG=morvel=debug,morvel_core=warn

mkdir -p "$work/Inbox" "$work/Library"
ffmpeg -v error -f lavfi -i sine=frequency=440:duration=0.2 -metadata artist="Some Artist" \
  -metadata title="Some Track (Extended Mix)" -metadata album="Some Album" "$work/one.mp3"
per_release=10
tmpl="$work/template"
mkdir -p "$tmpl"
for ((t = 0; t < per_release; t++)); do cp "$work/one.mp3" "$tmpl/$t Track $t.mp3"; done
touch -d '2 hours ago' "$tmpl"/*.mp3
# Every release a hard-linked copy of the template, made in one process.
python3 - "$tmpl" "$work/Inbox" "$((n / per_release))" <<'PY'
import os, sys
tmpl, inbox, releases = sys.argv[1], sys.argv[2], int(sys.argv[3])
names = sorted(os.listdir(tmpl))
for r in range(releases):
    folder = os.path.join(inbox, f"Artist {r} - Release {r} (2024)")
    os.mkdir(folder)
    for name in names:
        os.link(os.path.join(tmpl, name), os.path.join(folder, name))
PY

m="$bin --config $work/config --data $work/data"
$m init --inbox "$work/Inbox" --library "$work/Library" >/dev/null
port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
sed -i "s/127.0.0.1:8686/127.0.0.1:$port/; s/mode = \"tailscale\"/mode = \"none\"/" "$work/config/config.toml"
$m serve >"$work/log" 2>&1 &
server=$!
base="http://127.0.0.1:$port"
until curl -fs -o /dev/null "$base/api/me"; do sleep 0.05; done

db=$work/data/morvel.db
mb() { awk -v b="$(stat -c %s "$1" 2>/dev/null || echo 0)" 'BEGIN {printf "%.1f MB", b / 1048576}'; }
rss() { awk '/VmRSS|RssAnon/ {printf "%s%.0f MB", (n++ ? " (anon " : ""), $2 / 1024} END {print ")"}' "/proc/$server/status"; }
peak_wal=0
peak_rss=0
sample() {
  local w r
  w=$(stat -c %s "$db-wal" 2>/dev/null || echo 0)
  r=$(awk '/VmRSS/ {print $2}' "/proc/$server/status")
  ((w > peak_wal)) && peak_wal=$w
  ((r > peak_rss)) && peak_rss=$r
  return 0
}
# Waits until the log holds `count` lines of finished Inbox scans, sampling meanwhile.
scans_done() { grep -c 'scanned.*folder=Inbox' "$work/log" || true; }
wait_scans() {
  while (($(scans_done) < $1)); do sample; sleep 0.5; done
}
# Reads as an open client does while the server idles.
reads_for() {
  local until=$((SECONDS + $1))
  while ((SECONDS < until)); do
    curl -fs -o /dev/null "$base/api/tracks?limit=200" || true
    curl -fs -o /dev/null "$base/api/folders" || true
    sample
    sleep 0.5
  done
}
# The sizes now, and the peaks sampled since the line before.
report() {
  echo "$1: database $(mb "$db"), WAL $(mb "$db-wal"), RSS $(rss); peaks meanwhile: WAL $(awk -v b=$peak_wal 'BEGIN {printf "%.1f MB", b / 1048576}'), RSS $((peak_rss / 1024)) MB"
  peak_wal=0
  peak_rss=0
}

echo "load: $(uptime)"
report "started"
wait_scans 1
report "first scan of $n files"
reads_for "$idle"
report "after ${idle} s of reads"
for ((round = 1; round <= rounds; round++)); do
  touch -d "$((round * 10)) minutes ago" "$tmpl"/*.mp3  # every hard link: every file changed
  before=$(scans_done)
  curl -fs -o /dev/null -X POST "$base/api/library/rescan"
  wait_scans $((before + 1))
  report "rescan $round (every row rewritten)"
  reads_for "$idle"
  report "after ${idle} s of reads"
done
echo "load: $(uptime)"
