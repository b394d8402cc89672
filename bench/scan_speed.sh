#!/usr/bin/env bash
# `morvel scan` as a user runs it, a whole process: the first scan of N tagged MP3s and FLACs (half
# each) into a new database (files/s, wall and CPU time), an unchanged rescan beside a `find` walk
# that stats every file of the same tree, a rescan after every file's mode changed (each file read
# again and found unchanged), and `morvel check-config` for the start-up cost. Best of
# three runs each (MORVEL_ROUNDS=<n> for more), with the median CPU time of all runs beside the best
# run's; the machine's load is printed first.
#   bench/scan_speed.sh [N...]      (default 4000 10000; uses build/release/bin/morvel)
# With MORVEL_BESIDE=<another build's morvel> each run of this build is followed by one of that
# build on the same files, and both are printed: a before/after on a shared machine.
set -euo pipefail
cd "$(dirname "$0")/.."
bin=$PWD/build/release/bin/morvel
[[ -x $bin ]] || { echo "build the release preset first (cmake --preset release && cmake --build --preset release --target morvel)"; exit 1; }
bins=("$bin")
if [[ -n ${MORVEL_BESIDE:-} ]]; then
  [[ -x $MORVEL_BESIDE ]] || { echo "MORVEL_BESIDE: no program at $MORVEL_BESIDE"; exit 1; }
  bins+=("$MORVEL_BESIDE")
fi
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

rounds=${MORVEL_ROUNDS:-3}

# Best of the rounds of each build, alternating: "<wall> <cpu> <median cpu>" a line, one line a
# build. `$1` prepares the run (given the build's number); the rest of the arguments go to `morvel`.
best() {
  local prepare=$1
  shift
  local -a best_wall=() best_cpu=() cpus=()
  for ((round = 0; round < rounds; round++)); do
    for i in "${!bins[@]}"; do
      "$prepare" "$i"
      local out TIMEFORMAT='%3R %3U %3S'
      out=$( { time "${bins[$i]}" --config "$work/config-$i" --data "$work/data-$i" "$@" >/dev/null; } 2>&1 | tail -1)
      read -r wall user sys <<<"$out"
      local cpu
      cpu=$(echo "$user + $sys" | bc)
      cpus[$i]="${cpus[$i]:-} $cpu"
      if [[ -z ${best_wall[$i]:-} ]] || (($(echo "$wall < ${best_wall[$i]}" | bc))); then
        best_wall[$i]=$wall best_cpu[$i]=$cpu
      fi
    done
  done
  for i in "${!bins[@]}"; do
    local median
    median=$(tr ' ' '\n' <<<"${cpus[$i]}" | sed '/^$/d' | sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }')
    echo "${best_wall[$i]} ${best_cpu[$i]} $median"
  done
}

# "" for this build, " (beside: <program>)" for the other.
which_build() { ((${1} == 0)) && echo "" || echo " (beside: ${bins[$1]})"; }

fresh() { rm -rf "$work/data-$1"; mkdir -p "$work/data-$1"; }
nothing() { :; }

for n in "${sizes[@]}"; do
  rm -rf "$work/Inbox" "$work/Library" "$work"/config-* "$work"/data-*
  mkdir -p "$work/Inbox" "$work/Library"
  for ((r = 0; r < n / 10; r++)); do cp -al "$work/template" "$work/Inbox/Artist $r - Release $r (2024)"; done
  for i in "${!bins[@]}"; do
    mkdir -p "$work/data-$i"
    "${bins[$i]}" --config "$work/config-$i" --data "$work/data-$i" init --inbox "$work/Inbox" --library "$work/Library" >/dev/null
  done
  cat "$work/Inbox"/*/* >/dev/null  # warm cache, as right after a download
  i=0
  while read -r wall cpu median; do
    echo "first scan of $n files: ${wall} s wall, ${cpu} s CPU (median ${median} s), $(echo "$n / $wall" | bc) files/s$(which_build $i)"
    i=$((i + 1))
  done < <(best fresh scan)
  # Anchor: sqlite3 writing as many rows of the same width (a path, a few tags) into a new WAL file
  # of 16 KiB pages, one transaction, the whole process.
  {
    echo "PRAGMA page_size = 16384; PRAGMA journal_mode = WAL; BEGIN;"
    echo "CREATE TABLE t (id TEXT PRIMARY KEY, path TEXT NOT NULL UNIQUE, artist TEXT, title TEXT, album TEXT, year INTEGER);"
    for ((k = 0; k < n; k++)); do
      echo "INSERT INTO t VALUES ('id$k', '$work/Inbox/Artist $k - Release $k (2024)/$k Track.mp3', 'Artist $k', 'Track $k (Extended Mix)', 'Album', 2024);"
    done
    echo "COMMIT;"
  } >"$work/rows.sql"
  sqlite_best=
  for _ in 1 2 3; do
    rm -f "$work"/anchor.db*
    TIMEFORMAT='%3R'
    t=$( { time sqlite3 "$work/anchor.db" <"$work/rows.sql" >/dev/null; } 2>&1 | tail -1)
    if [[ -z $sqlite_best ]] || (($(echo "$t < $sqlite_best" | bc))); then sqlite_best=$t; fi
  done
  echo "sqlite3 writing $n rows into a new database: ${sqlite_best} s wall"
  rescans=()
  i=0
  while read -r wall cpu median; do
    echo "rescan of $n unchanged files: ${wall} s wall, ${cpu} s CPU (median ${median} s)$(which_build $i)"
    rescans+=("$wall")
    i=$((i + 1))
  done < <(best nothing scan)
  find_best=
  for _ in 1 2 3; do
    TIMEFORMAT='%3R'
    t=$( { time find "$work/Inbox" "$work/Library" -printf '%s %T@ %p\n' >/dev/null; } 2>&1 | tail -1)
    if [[ -z $find_best ]] || (($(echo "$t < $find_best" | bc))); then find_best=$t; fi
  done
  echo "find walk stating the same $n files: ${find_best} s wall; rescan / find: $(echo "scale=1; ${rescans[0]} / $find_best" | bc)x"
  i=0
  while read -r wall cpu _; do
    echo "check-config: ${wall} s wall, ${cpu} s CPU$(which_build $i)"
    i=$((i + 1))
  done < <(best nothing check-config)
  # Every file's mode changed before each run (hard links: ten inodes), so each run reads every file
  # again and finds it as its row says.
  mode_changed() {
    if [[ $(stat -c %A "$work/template/0 Track 0.mp3") == ?????w* ]]; then
      chmod g-w "$work/template"/*
    else
      chmod g+w "$work/template"/*
    fi
  }
  i=0
  while read -r wall cpu median; do
    echo "rescan of $n files whose mode changed: ${wall} s wall, ${cpu} s CPU (median ${median} s)$(which_build $i)"
    i=$((i + 1))
  done < <(best mode_changed scan)
  echo "load after $n files: $(uptime)"
done
