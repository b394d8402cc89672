#!/usr/bin/env bash
# The tailnet link as `morvel serve` runs it (release build): the server starts the stand-in helper
# morvel-net-fake itself (MORVEL_NET_BIN), so every relayed request carries the run's secret and the
# server checks it. GET /api/me relayed as the allowed owner against direct local /api/me from 32
# connections (wrk, runs alternating, best of three each); a 50 MB WAV from /api/tracks/{id}/stream
# through the relay against directly; the server's and the helper's CPU while the link is idle; the
# added p99 at one connection; the helper's memory with 1,500 idle connections and after they
# closed; and, when this user may listen on port 80 (root), the real helper morvel-net against a
# daemon that replays its answers on a Unix socket (status and who-is), run by the server the same
# way. The anchor, nginx, serves the same 50 MB file in the same run; the load is printed first.
# Everything stays on the loopback addresses. The helper hands plain-HTTP connections of callers it
# knows to the server (wrk's and curl's among them), so "relayed" figures here are of that path; the
# 1,500 idle connections come from addresses it doesn't know, and are relayed.
# Run it with main's binaries beside it (alternating) to compare with relaying every connection.
# Usage: bench/net_serve.sh [build/release/bin]      (RUNS=3 DURATION=10s IDLE=10 by default; SERVER_BIN
# names another morvel to run, the helpers still coming from the folder given)
set -euo pipefail
cd "$(dirname "$0")/.."
bin=${1:-build/release/bin}
server_bin=${SERVER_BIN:-$bin/morvel}  # the server may come from another build
runs=${RUNS:-3}
duration=${DURATION:-10s}
idle=${IDLE:-10}
command -v wrk >/dev/null || { echo "wrk is not installed (apt-get install wrk)"; exit 1; }

source bench/relay_common.sh
echo "load: $(uptime)"

# The library: one 50 MB WAV (283 s of 16-bit stereo at 44.1 kHz).
mkdir -p "$work/Inbox" "$work/Library/20261214"
ffmpeg -nostdin -loglevel error -f lavfi -i "sine=frequency=440:duration=283" -ac 2 -ar 44100 \
  "$work/Library/20261214/Tone - Long.wav"
touch -d '1 hour ago' "$work/Library/20261214/Tone - Long.wav"  # settled
base=(--config "$work/config" --data "$work/data")
HOME=$work "$server_bin" "${base[@]}" init --inbox "$work/Inbox" --library "$work/Library" >/dev/null
server_port=$(free_port)
relay_port=$(free_port)
sed -i "s/127.0.0.1:8686/127.0.0.1:$server_port/" "$work/config/config.toml"
HOME=$work "$server_bin" "${base[@]}" scan >/dev/null

# The stand-in node: running, owned by dj@example.com, whom the server then allows; wrk and curl
# connect from 127.0.0.1, which the scenario makes that user, so every request is looked up.
write_scenario "$relay_port"
serve_with_stand_in "$server_bin"
direct=http://127.0.0.1:$server_port
relay=http://127.0.0.1:$relay_port
wait_for "$direct/"
wait_for "$relay/api/me" -H "$node_host"
curl -sf -H "$node_host" "$relay/api/me" | grep -q '"auth_mode":"tailscale"' || { echo "the relay's /api/me is not the phone's"; exit 1; }
helper_pid=$(pgrep -P "$server_pid" | head -1)  # its only child
watched=("server:$server_pid" "helper:$helper_pid")

compare_requests "GET /api/me" "$direct/api/me" "$relay/api/me"
compare_requests "GET /api/me" "$direct/api/me" "$relay/api/me" 1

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

# The anchor: nginx serving the same file, when it is installed.
if nginx_bin=$(command -v nginx || echo /usr/sbin/nginx) && [[ -x "$nginx_bin" ]]; then
  nginx_port=$(free_port)
  mkdir -p "$work/nginx/html" "$work/nginx/logs"
  ln "$work/Library/20261214/Tone - Long.wav" "$work/nginx/html/long.wav"
  chmod -R a+rX "$work"
  cat >"$work/nginx/nginx.conf" <<CONF
worker_processes 2;
pid $work/nginx/nginx.pid;
error_log $work/nginx/logs/error.log;
events { worker_connections 768; }
http { sendfile on; access_log off; client_body_temp_path $work/nginx/tmp;
  server { listen 127.0.0.1:$nginx_port; root $work/nginx/html; } }
CONF
  "$nginx_bin" -p "$work/nginx" -c "$work/nginx/nginx.conf" -g 'daemon off;' &
  pids+=($!)
  wait_for "http://127.0.0.1:$nginx_port/long.wav"
  compare_downloads "50 MB WAV, nginx (anchor) against the relay" "http://127.0.0.1:$nginx_port/long.wav" \
    "$relay/api/tracks/$id/stream?original=1"
fi

# Memory of the helper: idle, with 1,500 idle connections (no byte sent), after they closed.
rss() { sed -n 's/^VmRSS:\s*//p' "/proc/$1/status"; }
echo "helper memory: $(rss "$helper_pid") idle"
python3 - "$relay_port" "$helper_pid" <<'PY'
import resource, socket, sys, time
resource.setrlimit(resource.RLIMIT_NOFILE, (4096, resource.getrlimit(resource.RLIMIT_NOFILE)[1]))
port, pid = int(sys.argv[1]), sys.argv[2]
def rss():
    return next(l.split(':')[1].strip() for l in open(f'/proc/{pid}/status') if l.startswith('VmRSS'))
conns = []
for i in range(1500):
    s = socket.socket()
    s.bind((f'127.2.{i // 250}.{1 + i % 250}', 0))
    s.connect(('127.0.0.1', port))
    conns.append(s)
time.sleep(2)
print(f'helper memory: {rss()} with 1,500 idle connections')
for s in conns: s.close()
time.sleep(3)
print(f'helper memory: {rss()} after they closed')
PY

# CPU time (user + system, clock ticks) of a process.
ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
sleep 2
s0=$(ticks "$server_pid"); h0=$(ticks "$helper_pid")
sleep "$idle"
s1=$(ticks "$server_pid"); h1=$(ticks "$helper_pid")
hz=$(getconf CLK_TCK)
echo "idle link, $idle s: server $(python3 -c "print(round(100 * ($s1 - $s0) / ($hz * $idle), 2))") % CPU ($((s1 - s0)) ticks), helper $(python3 -c "print(round(100 * ($h1 - $h0) / ($hz * $idle), 2))") % CPU ($((h1 - h0)) ticks)"

# The real helper against a replaying daemon, started by the server as it would start it.
if [[ $(id -u) == 0 ]]; then
  kill -TERM "$server_pid"; wait "$server_pid" 2>/dev/null || true
  cat >"$work/daemon.py" <<'PY'
import json, socketserver, sys
from http.server import BaseHTTPRequestHandler
STATUS = json.dumps({"BackendState": "Running", "Self": {"DNSName": "tavernel.tail-x.ts.net.", "TailscaleIPs": ["127.0.0.77"], "UserID": 7},
                     "User": {"7": {"LoginName": "dj@example.com"}}}).encode()
WHOIS = json.dumps({"Node": {"Tags": None}, "UserProfile": {"LoginName": "dj@example.com", "DisplayName": "DJ"}}).encode()
class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    def log_message(self, *args): pass
    def address_string(self): return "daemon"
    def do_GET(self):
        body = STATUS if self.path.startswith("/localapi/v0/status") else WHOIS if self.path.startswith("/localapi/v0/whois") else b"{}"
        self.send_response(200 if body != b"{}" else 404)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)
class Server(socketserver.ThreadingMixIn, socketserver.UnixStreamServer):
    daemon_threads = True
Server(sys.argv[1], Handler).serve_forever()
PY
  python3 "$work/daemon.py" "$work/daemon.sock" &
  pids+=($!)
  for _ in $(seq 1 100); do [[ -S "$work/daemon.sock" ]] && break; sleep 0.05; done
  HOME=$work MORVEL_LOG=morvel=warn MORVEL_NET_BIN=$bin/morvel-net MORVEL_NET_SOCKET=$work/daemon.sock \
    "$server_bin" "${base[@]}" serve >"$work/serve2.log" 2>&1 &
  real_server=$!
  pids+=("$real_server")
  wait_for "$direct/"
  wait_for "http://127.0.0.77/api/me" -H "$node_host"
  watched=("server:$real_server" "helper:$(pgrep -P "$real_server" | head -1)")
  compare_requests "GET /api/me, real helper and replaying daemon" "$direct/api/me" "http://127.0.0.77/api/me"
else
  echo "the real helper against a replaying daemon needs port 80: run as root"
fi
