#!/usr/bin/env bash
# Relay figures of the tailnet helper (release build): the stand-in helper morvel-net-fake relaying to
# the real morvel, against morvel directly. Small GETs of the page "/" from 32 connections with wrk
# (runs alternating, best of three each), a 50 MB file through the relay against the same file
# directly (nginx serves it, as the server has no file endpoint of that size to offer here), and the
# helper's memory. Everything stays on 127.0.0.1; each step is bounded in time.
# Usage: bench/net_relay.sh [build/release/bin]      (RUNS=3 DURATION=10s by default; SERVER_BIN names
# another morvel to run)
set -euo pipefail
cd "$(dirname "$0")/.."
bin=${1:-build/release/bin}
server_bin=${SERVER_BIN:-$bin/morvel}  # the server may come from another build
runs=${RUNS:-3}
duration=${DURATION:-10s}
command -v wrk >/dev/null || { echo "wrk is not installed (apt-get install wrk)"; exit 1; }

source bench/relay_common.sh
chmod 755 "$work"

# The server.
mkdir -p "$work/Inbox" "$work/Library"
HOME=$work "$server_bin" --config "$work/config" --data "$work/data" init --inbox "$work/Inbox" --library "$work/Library" >/dev/null
server_port=$(free_port)
sed -i "s/127.0.0.1:8686/127.0.0.1:$server_port/" "$work/config/config.toml"
HOME=$work MORVEL_LOG=morvel=warn "$server_bin" --config "$work/config" --data "$work/data" serve >"$work/serve.log" 2>&1 &
pids+=($!)
wait_for "http://127.0.0.1:$server_port/"

# nginx with the 50 MB file.
mkdir -p "$work/nginx/html"
head -c 50000000 /dev/urandom >"$work/nginx/html/big.bin"
start_nginx 2 768 "sendfile on;"

# Two stand-in helpers, one in front of each upstream. wrk connects from 127.0.0.1, which the
# scenario makes a signed-in user, so every request goes through the identity lookup.
start_helper() {  # NAME UPSTREAM_PORT PROBE_PATH
  local port
  port=$(free_port)
  cat >"$work/$1.json" <<JSON
{"status": {"BackendState": "Running", "Self": {"DNSName": "tavernel.tail-x.ts.net.", "TailscaleIPs": ["100.64.0.1"], "UserID": 7},
            "User": {"7": {"LoginName": "dj@example.com"}}},
 "ports": {"80": $port},
 "whois": {"127.0.0.1": {"Node": {"Tags": null}, "UserProfile": {"LoginName": "dj@example.com", "DisplayName": "DJ"}}}}
JSON
  # The helper runs as long as its input stays open.
  mkfifo "$work/$1.in"
  MORVEL_NET_SCENARIO=$work/$1.json MORVEL_NET_SECRET=bench "$bin/morvel-net-fake" --dir "$work/$1" \
    --upstream "http://127.0.0.1:$2" <"$work/$1.in" >"$work/$1.out" 2>"$work/$1.err" &
  pids+=($!)
  eval "helper_pid_$1=$!"
  exec {fd}>"$work/$1.in"
  eval "helper_port_$1=$port"
  wait_for "http://127.0.0.1:$port$3" -H "$node_host"
}
start_helper server "$server_port" /
start_helper files "$nginx_port" /big.bin

compare_requests "GET /" "http://127.0.0.1:$server_port/" "http://127.0.0.1:$helper_port_server/"
compare_downloads "50 MB file" "http://127.0.0.1:$nginx_port/big.bin" "http://127.0.0.1:$helper_port_files/big.bin"

for name in server files; do
  eval "p=\$helper_pid_$name"
  echo "helper ($name) memory: $(sed -n 's/^VmRSS:\s*//p' /proc/$p/status) now, $(sed -n 's/^VmHWM:\s*//p' /proc/$p/status) at most"
done
