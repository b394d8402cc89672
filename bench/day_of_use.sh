#!/usr/bin/env bash
# Memory over a day of use (release build): an Inbox of 100 releases of 8 tracks (30 s tones, a
# 1200 px JPEG cover each, a tenth of them AIFF so that listening transcodes), scanned, then served
# while bench/day_of_use.py plays a day against it: PERIODS periods ("hours", 8 by default) of
# PERIOD_SECONDS each (60 by default) of VISITS release visits (75 by default) with keeps, undos,
# discards, edits, deletes, lists, listens, covers, waveforms and retags at a scripted pace, with one
# event stream open. Prints the server's RSS at start (the anchor: the same server before any use)
# and after every period, then after a quiet spell. Every request goes to 127.0.0.1 only.
#   bench/day_of_use.sh [path/to/morvel]          e.g. PERIODS=12 PERIOD_SECONDS=300 bench/day_of_use.sh
# (the reference day's pace in real time, an hour and a quarter: PERIODS=5 PERIOD_SECONDS=900
# VISITS=150 RELEASES=300)
# (RELEASES sets the Inbox's size: 8 tracks each, 100 by default; FIXTURE=dir keeps the generated
# Inbox there for the next run.)
set -euo pipefail
cd "$(dirname "$0")/.."
bin=$(realpath "${1:-build/release/bin/morvel}")
[[ -x $bin ]] || { echo "build the release preset first (cmake --preset release && cmake --build --preset release)"; exit 1; }
here=$(pwd)
work=$(mktemp -d)
pid=""
cleanup() {
  if [[ -n "$pid" ]]; then
    # A wrapper's child (the server under WRAP) first, so that a profiler writes its data.
    pkill -TERM -P "$pid" 2>/dev/null || true
    kill -TERM "$pid" 2>/dev/null || true
    for _ in $(seq 1 100); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

# The Inbox is made once into FIXTURE (kept between runs when given) and hard-linked from there:
# copy mode never writes into the Inbox.
fixture=${FIXTURE:-$work/fixture}
releases=${RELEASES:-100}
if [[ ! -f "$fixture/.complete-$releases" ]]; then
  rm -rf "$fixture"
  mkdir -p "$fixture/Inbox" "$fixture/tmpl"
  # One tone of each format and one cover, copied into every release (every path is a track and a
  # cover of its own to the server: its own rows, peaks, cache entries and art copies).
  ffmpeg -v error -f lavfi -i "sine=frequency=440:duration=30" -metadata artist="Some Artist" "$fixture/tmpl/t.mp3"
  ffmpeg -v error -f lavfi -i "sine=frequency=330:duration=30" "$fixture/tmpl/t.aiff"
  ffmpeg -v error -f lavfi -i "testsrc2=size=1200x1200" -frames:v 1 -q:v 2 "$fixture/tmpl/cover.jpg"
  for ((r = 0; r < releases; r++)); do
    dir="$fixture/Inbox/Artist $r - Release $r (2024)"
    mkdir -p "$dir"
    ext=mp3
    ((r % 10 == 9)) && ext=aiff
    cp "$fixture/tmpl/cover.jpg" "$dir/cover.jpg"
    for ((t = 1; t <= 8; t++)); do cp "$fixture/tmpl/t.$ext" "$dir/0$t Track $t.$ext"; done
  done
  touch -d '1 hour ago' "$fixture"/Inbox/*/*
  touch "$fixture/.complete-$releases"
fi
mkdir -p "$work/Library"
cp -al "$fixture/Inbox" "$work/Inbox"
HOME=$work "$bin" --config "$work/config" --data "$work/data" init --inbox "$work/Inbox" --library "$work/Library" >/dev/null
sed -i 's/127.0.0.1:8686/127.0.0.1:0/; s/mode = "tailscale"/mode = "none"/' "$work/config/config.toml"
HOME=$work MORVEL_LOG=off "$bin" --config "$work/config" --data "$work/data" scan >/dev/null

# WRAP runs the server under a profiler, e.g. WRAP="heaptrack -o /tmp/day" (the figures printed are
# then the wrapper's).
HOME=$work MORVEL_LOG=morvel=info ${WRAP:-} "$bin" --config "$work/config" --data "$work/data" serve >"$work/serve.log" 2>&1 &
pid=$!
port=""
for _ in $(seq 1 500); do
  port=$(sed -n 's|.*listening on http://127.0.0.1:\([0-9]*\).*|\1|p' "$work/serve.log")
  [[ -n "$port" ]] && break
  sleep 0.02
done
[[ -n "$port" ]] || { echo "the server did not start:"; cat "$work/serve.log"; exit 1; }
# The start-up scan of the served folders settles first.
sleep 3

echo "day of use: ${PERIODS:-8} periods of ${PERIOD_SECONDS:-60} s, ${VISITS:-75} visits each, ${releases} releases, $(nproc) processors, load $(cut -d' ' -f1-3 /proc/loadavg)"
python3 "$here/bench/day_of_use.py" "$port" "$pid"
echo "database: $(du -k "$work/data/morvel.db" | cut -f1) KB; rows: $(sqlite3 "$work/data/morvel.db" \
  "SELECT (SELECT count(*) FROM tracks) || ' tracks, ' || (SELECT count(*) FROM transfers) || ' transfers, ' || \
   (SELECT count(*) FROM tag_writes) || ' tag writes'" 2>/dev/null || echo '?')"
echo "art copies: $(find "$work/data/art" -type f 2>/dev/null | wc -l); machine load at the end: $(cut -d' ' -f1-3 /proc/loadavg)"
grep -c ' ERROR ' "$work/serve.log" | sed 's/^/server ERROR lines: /' || true
