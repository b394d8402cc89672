#!/usr/bin/env bash
# Compressed JSON answers over loopback HTTP (release build) on the generated 100,000-track library:
# bytes on the wire and time of one answer sent as it is (the anchor), as gzip and as brotli, for the
# largest page of the track list (5,000 tracks) and for the whole Library read in such pages; beside
# them the `gzip` program compressing the same page's bytes at the server's level. Every request
# goes to 127.0.0.1 only.
# Usage: bench/api_compress.sh [build/release/bin]
set -euo pipefail
cd "$(dirname "$0")/.."
bin=${1:-build/release/bin}
command -v curl >/dev/null || { echo "curl is not installed (apt-get install curl)"; exit 1; }

source bench/api_common.sh

page=/api/tracks?role=library\&limit=5000
# Bytes and the best of five times in ms of one GET: CODING PATH
measure() {
  local best="" size=""
  for _ in 1 2 3 4 5; do
    read -r size t < <(curl -sf -o /dev/null -H "Accept-Encoding: $1" -w '%{size_download} %{time_total}\n' "$base$2")
    t=$(awk -v t="$t" 'BEGIN {printf "%.1f", t * 1000}')
    if [[ -z "$best" ]] || awk -v a="$t" -v b="$best" 'BEGIN {exit !(a < b)}'; then best=$t; fi
  done
  echo "$size $best"
}

total=$(curl -sf "$base/api/tracks?role=library&limit=1" | sed -n 's/.*"total":\([0-9]*\).*/\1/p')
echo "library tracks: $total; load average: $(cut -d' ' -f1-3 /proc/loadavg)"
for coding in identity gzip br; do
  read -r size ms < <(measure "$coding" "$page")
  printf '%-8s 5,000-track page: %9s bytes  best of 5 %7s ms\n' "$coding" "$size" "$ms"
done
# The anchor's anchor: the gzip program compressing the page's bytes (one process, as the CLI runs).
curl -sf -H "Accept-Encoding: identity" "$base$page" >"$work/page.json"
start=$(date +%s%N)
gzip -4 -c "$work/page.json" >"$work/page.json.gz"
printf '%-8s the same page: %9s bytes  %7s ms\n' "gzip -4" "$(stat -c %s "$work/page.json.gz")" \
  "$(awk -v ns="$(($(date +%s%N) - start))" 'BEGIN {printf "%.1f", ns / 1e6}')"
for coding in identity gzip br; do
  bytes=0 ms=0
  for ((offset = 0; offset < total; offset += 5000)); do
    read -r size t < <(curl -sf -o /dev/null -H "Accept-Encoding: $coding" \
      -w '%{size_download} %{time_total}\n' "$base/api/tracks?role=library&limit=5000&offset=$offset")
    bytes=$((bytes + size))
    ms=$(awk -v a="$ms" -v t="$t" 'BEGIN {printf "%.1f", a + t * 1000}')
  done
  printf '%-8s whole Library in pages: %9s bytes  %7s ms\n' "$coding" "$bytes" "$ms"
done
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"
if grep -q " ERROR " "$work/serve.log"; then echo "the log has errors:"; grep " ERROR " "$work/serve.log" | head; fi
