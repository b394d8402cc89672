#!/usr/bin/env bash
# The tailnet link as `morvel serve` runs it (release build): the server starts the stand-in helper
# morvel-net-fake itself (MORVEL_NET_BIN), so every relayed request carries the run's secret and the
# server checks it. GET /api/me relayed as the allowed owner against direct local /api/me from 32
# connections (wrk, runs alternating, best of three each); a 50 MB WAV from /api/tracks/{id}/stream
# through the relay against directly; the server's and the helper's CPU while the link is idle.
# Everything stays on 127.0.0.1.
# Usage: bench/net_serve.sh [build/release/bin]      (RUNS=3 DURATION=10s IDLE=10 by default)
set -euo pipefail
cd "$(dirname "$0")/.."
bin=${1:-build/release/bin}
runs=${RUNS:-3}
duration=${DURATION:-10s}
idle=${IDLE:-10}
command -v wrk >/dev/null || { echo "wrk is not installed (apt-get install wrk)"; exit 1; }

source bench/relay_common.sh

# The library: one 50 MB WAV (283 s of 16-bit stereo at 44.1 kHz).
mkdir -p "$work/Inbox" "$work/Library/20261214"
ffmpeg -nostdin -loglevel error -f lavfi -i "sine=frequency=440:duration=283" -ac 2 -ar 44100 \
  "$work/Library/20261214/Tone - Long.wav"
touch -d '1 hour ago' "$work/Library/20261214/Tone - Long.wav"  # settled
base=(--config "$work/config" --data "$work/data")
HOME=$work "$bin/morvel" "${base[@]}" init --inbox "$work/Inbox" --library "$work/Library" >/dev/null
server_port=$(free_port)
relay_port=$(free_port)
sed -i "s/127.0.0.1:8686/127.0.0.1:$server_port/" "$work/config/config.toml"
HOME=$work "$bin/morvel" "${base[@]}" scan >/dev/null

# The stand-in node: running, owned by dj@example.com, whom the server then allows; wrk and curl
# connect from 127.0.0.1, which the scenario makes that user, so every request is looked up.
cat >"$work/scenario.json" <<JSON
{"status": {"BackendState": "Running", "Self": {"DNSName": "tavernel.tail-x.ts.net.", "TailscaleIPs": ["100.64.0.1"], "UserID": 7},
            "User": {"7": {"LoginName": "dj@example.com"}}},
 "ports": {"80": $relay_port},
 "whois": {"127.0.0.1": {"Node": {"Tags": null}, "UserProfile": {"LoginName": "dj@example.com", "DisplayName": "DJ"}}}}
JSON
HOME=$work MORVEL_LOG=morvel=warn MORVEL_NET_BIN=$bin/morvel-net-fake MORVEL_NET_SCENARIO=$work/scenario.json \
  "$bin/morvel" "${base[@]}" serve >"$work/serve.log" 2>&1 &
server_pid=$!
pids+=("$server_pid")
direct=http://127.0.0.1:$server_port
relay=http://127.0.0.1:$relay_port
wait_for "$direct/"
wait_for "$relay/api/me"
curl -sf "$relay/api/me" | grep -q '"auth_mode":"tailscale"' || { echo "the relay's /api/me is not the phone's"; exit 1; }
helper_pid=$(pgrep -P "$server_pid" | head -1)  # its only child

compare_requests "GET /api/me" "$direct/api/me" "$relay/api/me"

id=$(curl -sf "$direct/api/tracks" | python3 -c '
import json, sys
def ids(v):
    if isinstance(v, dict):
        if "id" in v: yield v["id"]
        for x in v.values(): yield from ids(x)
    elif isinstance(v, list):
        for x in v: yield from ids(x)
print(next(ids(json.load(sys.stdin))))')
compare_downloads "50 MB WAV stream" "$direct/api/tracks/$id/stream?original=1" "$relay/api/tracks/$id/stream?original=1"

# CPU time (user + system, clock ticks) of a process.
ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
sleep 2
s0=$(ticks "$server_pid"); h0=$(ticks "$helper_pid")
sleep "$idle"
s1=$(ticks "$server_pid"); h1=$(ticks "$helper_pid")
hz=$(getconf CLK_TCK)
echo "idle link, $idle s: server $(python3 -c "print(round(100 * ($s1 - $s0) / ($hz * $idle), 2))") % CPU ($((s1 - s0)) ticks), helper $(python3 -c "print(round(100 * ($h1 - $h0) / ($hz * $idle), 2))") % CPU ($((h1 - h0)) ticks)"
