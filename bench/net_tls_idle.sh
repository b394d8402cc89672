#!/usr/bin/env bash
# The tailnet helper's memory per idle caller connection: TLS (port 443) against plain HTTP (port
# 80), the plain ones relayed (the anchor: a relayed idle connection keeps only small buffers). Each
# connection sends one request ("/" of nginx behind the helper), reads its answer and stays open;
# the helper's resident memory is read before and after, per connection. The stand-in helper
# (morvel-net-fake) stands for the real one: the relay and its TLS are the same code.
# Usage: bench/net_tls_idle.sh [build/release/bin]      (CONNECTIONS=500 by default)
set -euo pipefail
cd "$(dirname "$0")/.."
bin=${1:-build/release/bin}
connections=${CONNECTIONS:-500}
runs=1 duration=1s
command -v openssl >/dev/null || { echo "openssl is not installed"; exit 1; }

source bench/relay_common.sh

start_nginx 1 4096 "keepalive_timeout 300s;"

openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj /CN=tavernel.tail-x.ts.net \
  -keyout "$work/key.pem" -out "$work/cert.pem" -days 2 2>/dev/null
plain=$(free_port)
secure=$(free_port)
write_scenario "$plain" "$secure"
mkfifo "$work/helper.in"
(ulimit -n 4096; MORVEL_NET_SCENARIO=$work/scenario.json MORVEL_NET_SECRET=bench MORVEL_NET_LIMITS=connections=4000,per_peer=4000 \
  exec "$bin/morvel-net-fake" --dir "$work/helper" --upstream "http://127.0.0.1:$nginx_port" \
  <"$work/helper.in" >"$work/helper.out" 2>"$work/helper.err") &
pids+=($!)
helper=$!
exec {keep}>"$work/helper.in"
wait_for "http://127.0.0.1:$plain/" -H "$node_host"
wait_for "https://127.0.0.1:$secure/" -k -H "$node_host"

rss_kb() { sed -n 's/^VmRSS:\s*\([0-9]*\).*/\1/p' "/proc/$helper/status"; }
# hold SCHEME PORT: opens the connections, one request each, and keeps them until told to stop.
hold() {
  python3 - "$1" "$2" "$connections" "$work/held.$1" "$work/release.$1" <<'PY' &
import os, socket, ssl, sys, time
scheme, port, n, ready, release = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), sys.argv[4], sys.argv[5]
ctx = ssl.create_default_context(); ctx.check_hostname = False; ctx.verify_mode = ssl.CERT_NONE
held = []
for _ in range(n):
    s = socket.create_connection(("127.0.0.1", port))
    if scheme == "https":
        s = ctx.wrap_socket(s, server_hostname="tavernel.tail-x.ts.net")
    s.sendall(b"GET / HTTP/1.1\r\nHost: tavernel.tail-x.ts.net\r\n\r\n")
    got = b""
    while b"hello" not in got:
        got += s.recv(4096)
    held.append(s)
open(ready, "w").close()
while not os.path.exists(release):
    time.sleep(0.05)
PY
  pids+=($!)
  for _ in $(seq 1 1200); do [[ -e "$work/held.$1" ]] && break; sleep 0.1; done
  [[ -e "$work/held.$1" ]] || { echo "the $1 connections didn't all open"; exit 1; }
}
measure() {  # SCHEME PORT
  local before after
  sleep 1
  before=$(rss_kb)
  hold "$1" "$2"
  sleep 2
  after=$(rss_kb)
  echo "$1: $connections idle connections: helper $((before / 1024)) -> $((after / 1024)) MB, $(((after - before) / connections)) KB each"
  touch "$work/release.$1"
  sleep 2
}
echo "load: $(cut -d' ' -f1-3 /proc/loadavg)"
measure http "$plain"
measure https "$secure"
