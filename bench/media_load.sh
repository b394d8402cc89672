#!/usr/bin/env bash
# The media endpoints of the real `morvel serve` (release build) against the tools they stand for:
# a cached 1 GB file streamed whole (against `cat` through a loopback socket), 64 KiB ranges under
# 50 clients, the first play of a 6-minute AIFF (against the same ffmpeg command alone) and a cache
# hit's first byte, the first and the cached waveform of a 6-minute MP3 (against ffmpeg decoding
# it). Loopback only, bounded in time; everything it makes is removed at the end.
#   bench/media_load.sh            (SECONDS_EACH=10, WORK_DIR=build/media-bench)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
# shellcheck source=bench/media_common.sh
source "$root/bench/media_common.sh"
build=${BUILD_DIR:-$root/build/release}
seconds=${SECONDS_EACH:-10}
work=${WORK_DIR:-$root/build/media-bench}
for tool in wrk curl ffmpeg sqlite3 python3; do
  command -v "$tool" >/dev/null || { echo "$tool is not installed" >&2; exit 1; }
done
[ -x "$build/bin/morvel" ] || { echo "build the release preset first (cmake --build --preset release --target morvel)" >&2; exit 1; }

rm -rf "$work"
mkdir -p "$work/Library/b1" "$work/Inbox" "$work/config" "$work/data"
pid=""
sink=""
cleanup() {
  [ -n "$pid" ] && { kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; }
  [ -n "$sink" ] && { kill "$sink" 2>/dev/null || true; }
  rm -rf "$work"
}
trap cleanup EXIT
ff() { ffmpeg -nostdin -hide_banner -loglevel error -y "$@"; }
now() { date +%s.%N; }
ms_since() { python3 -c "import sys; print(f'{(float(sys.argv[2]) - float(sys.argv[1])) * 1000:.0f}')" "$1" "$(now)"; }

echo "making the audio..."
ff -f lavfi -i "sine=frequency=330:sample_rate=44100:duration=360" -ac 2 -f aiff "$work/Library/b1/six.aiff"
ff -f lavfi -i "sine=frequency=330:sample_rate=44100:duration=360" -ac 2 -c:a libmp3lame -b:a 320k "$work/Library/b1/six.mp3"
ff -f lavfi -i "anoisesrc=d=${BIG_SECONDS:-6100}:r=44100:a=0.3" -ac 2 -c:a pcm_s16le "$work/Library/b1/big.wav"

write_media_config "$work"
"$build/bin/morvel" --config "$work/config" --data "$work/data" scan >/dev/null
id() { sqlite3 "$work/data/morvel.db" "SELECT id FROM tracks WHERE path LIKE '%/$1'"; }
MORVEL_LOG=morvel=info "$build/bin/morvel" --config "$work/config" --data "$work/data" serve >"$work/serve.log" 2>&1 &
pid=$!
for _ in $(seq 200); do grep -q 'listening on' "$work/serve.log" && break; sleep 0.05; done
port=$(grep -o 'listening on http://127.0.0.1:[0-9]*' "$work/serve.log" | grep -o '[0-9]*$')
base="http://127.0.0.1:$port/api/tracks"

echo
echo "== 1 GB file streamed whole (warm cache) =="
cat "$work/Library/b1/big.wav" >/dev/null
sink_port=$((port + 1))
for round in 1 2 3; do
  rm -f "$work/sink.ready"
  python3 - "$sink_port" "$work/sink.ready" <<'PY' &
import socket, sys
s = socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("127.0.0.1", int(sys.argv[1]))); s.listen(1)
open(sys.argv[2], "w").close()
s.settimeout(60); c, _ = s.accept(); buf = bytearray(1 << 20)
while c.recv_into(buf): pass
PY
  sink=$!
  for _ in $(seq 200); do [ -e "$work/sink.ready" ] && break; sleep 0.05; done
  start=$(now); cat "$work/Library/b1/big.wav" >"/dev/tcp/127.0.0.1/$sink_port"; wait "$sink"
  cat_ms=$(ms_since "$start")
  server=$(curl -s -o /dev/null -w '%{speed_download}' "$base/$(id big.wav)/stream")
  size=$(stat -c %s "$work/Library/b1/big.wav")
  python3 -c "import sys; s=int(sys.argv[1]); c=s/float(sys.argv[2])*1000; v=float(sys.argv[3]); print(f'cat through a socket {c/1e6:.0f} MB/s, morvel {v/1e6:.0f} MB/s: {v/c:.2f} x')" "$size" "$cat_ms" "$server"
done

echo
echo "== 64 KiB ranges of it, 50 clients, ${seconds} s =="
timeout 60 wrk -t4 -c50 -d"${seconds}s" --latency -s "$root/bench/http_range.lua" "$base/$(id big.wav)/stream" |
  awk '/Requests\/sec/ { rps = $2 } $1 == "50%" { p50 = $2 } $1 == "99%" { p99 = $2 }
       END { printf "%s req/s, p50 %s, p99 %s\n", rps, p50, p99 }'

echo
echo "== first play of a 6-minute AIFF =="
start=$(now)
ff -i "$work/Library/b1/six.aiff" -map 0:a:0 -vn -map_metadata -1 -c:a libmp3lame -b:a 320k -f mp3 "$work/alone.mp3"
alone=$(ms_since "$start")
start=$(now)
curl -s -o /dev/null "$base/$(id six.aiff)/stream"
first=$(ms_since "$start")
echo "ffmpeg alone ${alone} ms, first play ${first} ms: $(python3 -c "print(f'{$first/$alone:.2f}')") x"
hits=$(for _ in $(seq 50); do curl -s -o /dev/null -r 0-65535 -w '%{time_starttransfer}\n' "$base/$(id six.aiff)/stream"; done | sort -n)
echo "cache hit, first byte: median $(echo "$hits" | sed -n 25p | python3 -c 'print(f"{float(input())*1000:.2f}")') ms, max $(echo "$hits" | tail -1 | python3 -c 'print(f"{float(input())*1000:.2f}")') ms"

echo
echo "== waveform of a 6-minute MP3 =="
start=$(now)
ffmpeg -nostdin -v error -i "$work/Library/b1/six.mp3" -f null -
alone=$(ms_since "$start")
start=$(now)
curl -s -o /dev/null "$base/$(id six.mp3)/peaks"
first=$(ms_since "$start")
echo "ffmpeg decoding alone ${alone} ms, first request ${first} ms: $(python3 -c "print(f'{$first/$alone:.2f}')") x"
timeout 60 wrk -t1 -c4 -d"${seconds}s" --latency "$base/$(id six.mp3)/peaks" |
  awk '/Requests\/sec/ { rps = $2 } $1 == "50%" { p50 = $2 } $1 == "99%" { p99 = $2 }
       END { printf "cached: %s req/s, p50 %s, p99 %s\n", rps, p50, p99 }'
