#!/usr/bin/env bash
# TLS through the tailnet helper (release build): GET /api/me over HTTPS to the helper's port 443,
# relayed to the real morvel, against the same request to morvel directly, in one run (wrk, runs
# alternating, best of RUNS each) from 16 connections and from one, with the server's and the
# helper's CPU per request. The server runs the stand-in helper morvel-net-fake itself
# (MORVEL_NET_BIN) with a certificate for port 443, so every request carries the run's secret and
# the caller's identity. The anchor: nginx as a TLS proxy in front of the same server (same
# certificate, kept upstream connections), measured the same way in the same run. The load is
# printed first and last. With PERF=1, one more relayed run (16 connections) under `perf record -g`
# of the helper alone, and the top of its profile.
# Usage: bench/net_tls.sh [build/release/bin]      (RUNS=3 DURATION=10s by default; SERVER_BIN names
# another morvel to run, the helper still coming from the folder given)
set -euo pipefail
cd "$(dirname "$0")/.."
bin=${1:-build/release/bin}
server_bin=${SERVER_BIN:-$bin/morvel}
runs=${RUNS:-3}
duration=${DURATION:-10s}
command -v wrk >/dev/null || { echo "wrk is not installed (apt-get install wrk)"; exit 1; }

source bench/relay_common.sh
echo "load: $(uptime)"

openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj /CN=tavernel.tail-x.ts.net \
  -keyout "$work/key.pem" -out "$work/cert.pem" 2>/dev/null
base=(--config "$work/config" --data "$work/data")
mkdir -p "$work/Inbox" "$work/Library"
HOME=$work "$server_bin" "${base[@]}" init --inbox "$work/Inbox" --library "$work/Library" >/dev/null
server_port=$(free_port)
relay_port=$(free_port)
tls_port=$(free_port)
sed -i "s/127.0.0.1:8686/127.0.0.1:$server_port/" "$work/config/config.toml"

# The stand-in node: running with a certificate, owned by dj@example.com, whom the server then
# allows; wrk connects from 127.0.0.1, which the scenario makes that user.
write_scenario "$relay_port" "$tls_port"
serve_with_stand_in "$server_bin"
direct=http://127.0.0.1:$server_port
relay=https://127.0.0.1:$tls_port
wait_for "$direct/"
wait_for "$relay/api/me" -k -H "$node_host"
curl -skf -H "$node_host" "$relay/api/me" | grep -q '"auth_mode":"tailscale"' || { echo "the relay's /api/me is not the phone's"; exit 1; }
helper_pid=$(pgrep -P "$server_pid" | head -1)  # its only child
watched=("server:$server_pid" "helper:$helper_pid")

# The anchor: nginx terminating TLS in front of the same server, as many workers as the helper has
# event loops (half the processors, two to four), its upstream connections kept.
nginx_bin=$(command -v nginx || echo /usr/sbin/nginx)
if [[ -x "$nginx_bin" ]]; then
  workers=$(( $(nproc) / 2 )); workers=$(( workers < 2 ? 2 : workers > 4 ? 4 : workers ))
  nginx_tls_port=$(free_port)
  mkdir -p "$work/nginx/logs" "$work/nginx/tmp"
  cat >"$work/nginx/nginx.conf" <<CONF
worker_processes $workers;
pid $work/nginx/nginx.pid;
error_log $work/nginx/logs/error.log;
events { worker_connections 512; }
http {
  access_log off;
  client_body_temp_path $work/nginx/tmp;
  upstream morvel { server 127.0.0.1:$server_port; keepalive 32; }
  server {
    listen 127.0.0.1:$nginx_tls_port ssl;
    ssl_certificate $work/cert.pem;
    ssl_certificate_key $work/key.pem;
    location / {
      proxy_pass http://morvel;
      proxy_http_version 1.1;
      proxy_set_header Connection "";
      proxy_set_header Host 127.0.0.1;
    }
  }
}
CONF
  chmod a+rx "$work"
  chmod a+r "$work/cert.pem" "$work/key.pem"
  "$nginx_bin" -p "$work/nginx" -c "$work/nginx/nginx.conf" -g 'daemon off;' &
  pids+=($!)
  wait_for "https://127.0.0.1:$nginx_tls_port/api/me" -k
  echo "(nginx: $workers workers)"
fi

for c in 16 1; do
  compare_requests "TLS relayed GET /api/me" "$direct/api/me" "$relay/api/me" "$c"
  if [[ -n "${nginx_tls_port:-}" ]]; then
    compare_requests "anchor: nginx TLS proxy GET /api/me" "$direct/api/me" "https://127.0.0.1:$nginx_tls_port/api/me" "$c"
  fi
done

if [[ "${PERF:-0}" == 1 ]] && command -v perf >/dev/null; then
  perf record -q -g -o "$work/perf.data" -p "$helper_pid" -- sleep 8 >/dev/null 2>&1 &
  perf_pid=$!
  sleep 0.5
  wrk -t4 -c16 -d6s -H "$node_host" "$relay/api/me" >/dev/null 2>&1
  wait "$perf_pid" || true
  echo "the helper's profile (self time, top 40):"
  perf report -i "$work/perf.data" --no-children --sort dso,symbol --stdio -g none --percent-limit 0.5 2>/dev/null |
    grep '%' | cut -c1-150 | sed 's/ *$//' | head -40
  echo "by library:"
  perf report -i "$work/perf.data" --no-children --sort dso --stdio -g none 2>/dev/null | grep '%' | sed 's/ *$//' | head -8
fi
echo "load: $(uptime)"
