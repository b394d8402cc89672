#!/usr/bin/env bash
# Peak memory and time of `morvel scan` over a generated Inbox of N files (default 100,000).
# The files are hard links of one short tagged MP3, so the set costs almost no disk; every path is
# still a file of its own to the scanner (its tags are read, a row is written).
#   bench/scan_memory.sh [N]        (uses build/release/bin/morvel)
set -euo pipefail
cd "$(dirname "$0")/.."
n=${1:-100000}
bin=build/release/bin/morvel
[[ -x $bin ]] || { echo "build the release preset first (cmake --preset release && cmake --build --preset release)"; exit 1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/Inbox" "$work/Library"
ffmpeg -v error -f lavfi -i sine=frequency=440:duration=0.2 -metadata artist="Some Artist" \
  -metadata title="Some Track (Extended Mix)" -metadata album="Some Album" "$work/one.mp3"
per_release=10
# One template release of distinct files; every release is a hard-linked copy of it (a file may
# have at most ~65,000 links, so each template file is linked once per release).
tmpl="$work/template"
mkdir -p "$tmpl"
for ((t = 0; t < per_release; t++)); do cp "$work/one.mp3" "$tmpl/$t Track $t.mp3"; done
touch -d '1 hour ago' "$tmpl"/*.mp3
for ((r = 0; r < n / per_release; r++)); do
  cp -al "$tmpl" "$work/Inbox/Artist $r - Release $r (2024)"
done
"$bin" --config "$work/config" --data "$work/data" init --inbox "$work/Inbox" --library "$work/Library" >/dev/null
export MORVEL_LOG=off
for run in first rescan; do
  out=$( { /usr/bin/time -f '%e s %M KB' "$bin" --config "$work/config" --data "$work/data" scan >/dev/null; } 2>&1 )
  echo "scan of $n files ($run): $out"
done
