#!/usr/bin/env bash
# Start-up of morvel's commands beside `sqlite3 --version` in the same hyperfine run: `--version`,
# `check-config`, `settings get`, `scan` of a small library (20 tagged MP3s, unchanged), and `serve`
# until it answers its first request. Also how many shared libraries the program loads at start.
# `morvel --version` with FFmpeg's libraries preloaded shows in the same run what start-up cost when
# the program itself linked them.
#   bench/startup.sh [RUNS]     (default 50; build/release/bin/morvel, or $MORVEL_BIN)
set -euo pipefail
cd "$(dirname "$0")/.."
bin=${MORVEL_BIN:-$PWD/build/release/bin/morvel}
[[ -x $bin ]] || { echo "build the release server first (cmake --preset release && cmake --build --preset run)"; exit 1; }
runs=${1:-50}
work=$(mktemp -d)
server=
cleanup() {
  if [[ -n $server ]]; then kill "$server" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT
export MORVEL_LOG=off HOME=$work MORVEL_NET_BIN=/bin/false

mkdir -p "$work/Inbox/Artist - Release (2024)" "$work/Library"
for ((t = 0; t < 20; t++)); do
  ffmpeg -v error -f lavfi -i sine=frequency=$((440 + t * 20)):duration=0.5 -metadata artist="Artist" \
    -metadata title="Track $t" -metadata album="Release" "$work/Inbox/Artist - Release (2024)/$t Track $t.mp3"
done
touch -d '1 hour ago' "$work/Inbox/Artist - Release (2024)"/*.mp3
m="$bin --config $work/config --data $work/data"
$m init --inbox "$work/Inbox" --library "$work/Library" >/dev/null
port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
$m settings get | python3 -c "import json, sys; s = json.load(sys.stdin); s['bind'] = '127.0.0.1:$port'; print(json.dumps(s))" |
  $m settings set >/dev/null
$m scan >/dev/null

echo "load: $(uptime)"
echo "shared libraries loaded at start: morvel $(ldd "$bin" | wc -l), sqlite3 $(ldd "$(command -v sqlite3)" | wc -l)"
ffmpeg_libs=$(ldd "$(dirname "$bin")/morvel-decoder.so" | awk '/libav|libsw/ {print $3}' | paste -sd:)
hyperfine -N --warmup 5 --runs "$runs" --style basic \
  'sqlite3 --version' "$bin --version" "$m check-config" "$m settings get" "$m scan" \
  "env LD_PRELOAD=$ffmpeg_libs $bin --version"

# serve: from the start of the process to its first answer on /api/me, then stopped (SIGTERM).
serve_once() {
  local start end
  start=$(date +%s%N)
  $m serve >/dev/null 2>&1 &
  server=$!
  until curl -fs -o /dev/null "http://127.0.0.1:$port/api/me"; do sleep 0.002; done
  end=$(date +%s%N)
  kill "$server"
  wait "$server" || true
  server=
  echo $(((end - start) / 1000))
}
times=()
for ((i = 0; i < 20; i++)); do times+=("$(serve_once)"); done
printf '%s\n' "${times[@]}" | sort -n | awk '{a[NR] = $1} END {printf "serve until its first answer, 20 starts: median %.1f ms, min %.1f ms, max %.1f ms\n", a[int((NR + 1) / 2)] / 1000, a[1] / 1000, a[NR] / 1000}'
echo "load: $(uptime)"
