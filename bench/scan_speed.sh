#!/usr/bin/env bash
# `morvel scan` as a user runs it, a whole process: the first scan of N tagged MP3s and FLACs (half
# each) into a new database (files/s, wall and CPU time), an unchanged rescan beside a `find` walk
# that stats every file of the same tree, and `morvel check-config` for the start-up cost. Best of
# three runs each; the machine's load is printed first.
#   bench/scan_speed.sh [N...]      (default 4000 10000; uses build/release/bin/morvel)
set -euo pipefail
cd "$(dirname "$0")/.."
bin=$PWD/build/release/bin/morvel
[[ -x $bin ]] || { echo "build the release preset first (cmake --preset release && cmake --build --preset release --target morvel)"; exit 1; }
sizes=("$@")
[[ ${#sizes[@]} -gt 0 ]] || sizes=(4000 10000)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export MORVEL_LOG=off
# Ten distinct tagged files a release, five MP3s and five FLACs; every release a hard-linked copy.
mkdir -p "$work/template"
for ((t = 0; t < 10; t++)); do
  ext=mp3
  ((t % 2)) && ext=flac
  ffmpeg -v error -f lavfi -i sine=frequency=$((440 + t * 20)):duration=0.5 -metadata artist="Artist $t" \
    -metadata title="Track $t (Extended Mix)" -metadata album="Album" -metadata date=2024 -metadata track=$((t + 1)) \
    -metadata publisher="Label" "$work/template/$t Track $t.$ext"
done
touch -d '1 hour ago' "$work/template"/*
echo "load: $(uptime)"

best() {  # best of three: "<wall> <cpu>" of the command
  local best_wall= best_cpu=
  for _ in 1 2 3; do
    "$@" # prepares
    local out TIMEFORMAT='%3R %3U %3S'
    out=$( { time "$bin" --config "$work/config" --data "$work/data" "${run_args[@]}" >/dev/null; } 2>&1 | tail -1)
    read -r wall user sys <<<"$out"
    local cpu
    cpu=$(echo "$user + $sys" | bc)
    if [[ -z $best_wall ]] || (($(echo "$wall < $best_wall" | bc))); then best_wall=$wall best_cpu=$cpu; fi
  done
  echo "$best_wall $best_cpu"
}

for n in "${sizes[@]}"; do
  rm -rf "$work/Inbox" "$work/Library" "$work/config" "$work/data"
  mkdir -p "$work/Inbox" "$work/Library"
  for ((r = 0; r < n / 10; r++)); do cp -al "$work/template" "$work/Inbox/Artist $r - Release $r (2024)"; done
  "$bin" --config "$work/config" --data "$work/data" init --inbox "$work/Inbox" --library "$work/Library" >/dev/null
  cat "$work/Inbox"/*/* >/dev/null  # warm cache, as right after a download
  fresh() { rm -rf "$work/data"; mkdir -p "$work/data"; }
  nothing() { :; }
  run_args=(scan)
  read -r wall cpu < <(best fresh)
  echo "first scan of $n files: ${wall} s wall, ${cpu} s CPU, $(echo "$n / $wall" | bc) files/s"
  read -r wall cpu < <(best nothing)
  rescan=$wall
  echo "rescan of $n unchanged files: ${wall} s wall, ${cpu} s CPU"
  find_best=
  for _ in 1 2 3; do
    TIMEFORMAT='%3R'
    t=$( { time find "$work/Inbox" "$work/Library" -printf '%s %T@ %p\n' >/dev/null; } 2>&1 | tail -1)
    if [[ -z $find_best ]] || (($(echo "$t < $find_best" | bc))); then find_best=$t; fi
  done
  echo "find walk stating the same $n files: ${find_best} s wall; rescan / find: $(echo "scale=1; $rescan / $find_best" | bc)x"
  run_args=(check-config)
  read -r wall cpu < <(best nothing)
  echo "check-config: ${wall} s wall, ${cpu} s CPU"
done
