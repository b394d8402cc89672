# Shared by the tailnet relay benchmarks (sourced, after `runs` and `duration` are set): a scratch
# folder `work`, removed at the end with the processes listed in `pids`; free ports; waiting for an
# address; and best-of-`runs` comparisons, direct against relayed, of wrk runs and of downloads.
work=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill -TERM "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do  # a server gives its helper up to 3 s
    for _ in $(seq 1 40); do kill -0 "$p" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$p" 2>/dev/null || true
  done
  rm -rf "$work"
}
trap cleanup EXIT
free_port() { python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }
# The relay answers only requests addressed to the node's own name (the stand-in's is this one).
node_host="Host: tavernel.tail-x.ts.net"
wait_for() {  # URL [curl options]: until it answers with a 2xx status
  for _ in $(seq 1 500); do curl -sf -o /dev/null --max-time 2 "${@:2}" "$1" && return 0; sleep 0.02; done
  echo "nothing answers at $1"
  [[ -f "$work/serve.log" ]] && tail -20 "$work/serve.log"
  exit 1
}

# The stand-in node's scenario: running, owned by dj@example.com (whom the server then allows), and
# 127.0.0.1 looked up as that user, so every request from wrk or curl carries the identity. With a
# second port, a certificate for port 443 too ($work/cert.pem and $work/key.pem).
write_scenario() {  # PORT_80 [PORT_443]
  local ports="\"80\": $1" certs="" tls=""
  if [[ $# -gt 1 ]]; then
    ports+=", \"443\": $2"
    certs=', "CertDomains": ["tavernel.tail-x.ts.net"]'
    tls=" \"tls\": {\"cert\": \"$work/cert.pem\", \"key\": \"$work/key.pem\"},"
  fi
  cat >"$work/scenario.json" <<JSON
{"status": {"BackendState": "Running", "Self": {"DNSName": "tavernel.tail-x.ts.net.", "TailscaleIPs": ["100.64.0.1"], "UserID": 7},
            "User": {"7": {"LoginName": "dj@example.com"}}$certs},
 "ports": {$ports},$tls
 "whois": {"127.0.0.1": {"Node": {"Tags": null}, "UserProfile": {"LoginName": "dj@example.com", "DisplayName": "DJ"}}}}
JSON
}
# `morvel serve` (SERVER_BIN, on the folders in `base`) running the stand-in helper from `bin` on
# that scenario; `server_pid` is its process.
serve_with_stand_in() {  # SERVER_BIN
  HOME=$work MORVEL_LOG=morvel=warn MORVEL_NET_BIN=$bin/morvel-net-fake MORVEL_NET_SCENARIO=$work/scenario.json \
    "$1" "${base[@]}" serve >"$work/serve.log" 2>&1 &
  server_pid=$!
  pids+=("$server_pid")
}

rate() { sed -n 's/^Requests\/sec: *\([0-9.]*\).*/\1/p' "$1"; }
# CPU per request: `watched` lists "name:pid" of the processes whose CPU time (user + system, all
# threads) is read around each wrk run; the machine's load moves it far less than the rates.
watched=()
cpu_ticks() { local w; for w in "${watched[@]}"; do awk '{print $14 + $15}' "/proc/${w#*:}/stat" 2>/dev/null || echo 0; done; }
requests() { sed -n 's/^ *\([0-9]*\) requests in.*/\1/p' "$1"; }
cpu_per_request() {  # TICKS_BEFORE TICKS_AFTER WRK_OUTPUT: "server 31 µs, helper 0 µs"
  python3 - "$1" "$2" "$(requests "$3")" "$(getconf CLK_TCK)" "${watched[@]}" <<'PY'
import sys
before, after, n, hz = sys.argv[1].split(), sys.argv[2].split(), int(sys.argv[3] or 0), int(sys.argv[4])
names = [w.split(':')[0] for w in sys.argv[5:]]
print(', '.join(f'{name} {1e6 * (int(a) - int(b)) / hz / max(n, 1):.0f} µs' for name, b, a in zip(names, before, after)))
PY
}
p99() { sed -n 's/^ *99% *\(.*\)$/\1/p' "$1"; }
# compare_requests LABEL DIRECT_URL RELAYED_URL [CONNECTIONS]: wrk from 32 connections (or the
# number given), the two alternating.
compare_requests() {
  local best_direct=0 best_relay=0 bd=1 br=1 d r i c=${4:-32} t t0 t1 t2
  t=$((c < 4 ? c : 4))
  for i in $(seq 1 "$runs"); do
    t0=$(cpu_ticks)
    wrk -t"$t" -c"$c" -d"$duration" --latency "$2" >"$work/direct.$i" 2>&1
    t1=$(cpu_ticks)
    wrk -t"$t" -c"$c" -d"$duration" --latency -H "$node_host" "$3" >"$work/relay.$i" 2>&1
    t2=$(cpu_ticks)
    d=$(rate "$work/direct.$i"); r=$(rate "$work/relay.$i")
    echo "run $i: direct $d req/s (p99 $(p99 "$work/direct.$i")), relayed $r req/s (p99 $(p99 "$work/relay.$i"))"
    if ((${#watched[@]})); then
      echo "  CPU per request: direct $(cpu_per_request "$t0" "$t1" "$work/direct.$i"); relayed $(cpu_per_request "$t1" "$t2" "$work/relay.$i")"
    fi
    if python3 -c "import sys; sys.exit(0 if $d > $best_direct else 1)"; then best_direct=$d; bd=$i; fi
    if python3 -c "import sys; sys.exit(0 if $r > $best_relay else 1)"; then best_relay=$r; br=$i; fi
  done
  echo "$1 with $c connections, best of $runs: direct $best_direct req/s (p99 $(p99 "$work/direct.$bd")), relayed $best_relay req/s (p99 $(p99 "$work/relay.$br")): $(python3 -c "print(round($best_relay / $best_direct, 2))") x direct"
}
# compare_downloads LABEL DIRECT_URL RELAYED_URL: one download at a time, the fastest of each.
compare_downloads() {
  local best_direct=0 best_relay=0 d r i
  for i in $(seq 1 "$runs"); do
    d=$(curl -sf -o /dev/null -w '%{speed_download}' "$2"); r=$(curl -sf -o /dev/null -H "$node_host" -w '%{speed_download}' "$3")
    best_direct=$(python3 -c "print(max($best_direct, $d))")
    best_relay=$(python3 -c "print(max($best_relay, $r))")
  done
  echo "$1, best of $runs: direct $(python3 -c "print(round($best_direct / 1e6))") MB/s, relayed $(python3 -c "print(round($best_relay / 1e6))") MB/s: $(python3 -c "print(round($best_relay / $best_direct, 2))") x direct"
}
# start_nginx WORKERS CONNECTIONS [HTTP_LINES]: nginx on a free port (`nginx_port`) serving the
# files put in "$work/nginx/html", stopped at the end; returns once it answers "/".
start_nginx() {
  local nginx_bin
  nginx_bin=$(command -v nginx || echo /usr/sbin/nginx)
  [[ -x "$nginx_bin" ]] || { echo "nginx is not installed (apt-get install nginx-light)"; exit 1; }
  nginx_port=$(free_port)
  mkdir -p "$work/nginx/html" "$work/nginx/logs"
  # Started by root, nginx's workers run as another user, who must be able to read the files.
  chmod a+rx "$work"
  [[ -e "$work/nginx/html/index.html" ]] || echo "hello" >"$work/nginx/html/index.html"
  cat >"$work/nginx/nginx.conf" <<CONF
worker_processes $1;
pid $work/nginx/nginx.pid;
error_log $work/nginx/logs/error.log;
events { worker_connections $2; }
http {
  access_log off;
  ${3:-}
  client_body_temp_path $work/nginx/tmp;
  server { listen 127.0.0.1:$nginx_port; root $work/nginx/html; }
}
CONF
  "$nginx_bin" -p "$work/nginx" -c "$work/nginx/nginx.conf" -g 'daemon off;' &
  pids+=($!)
  wait_for "http://127.0.0.1:$nginx_port/"
}
