#!/usr/bin/env bash
# Load figures of the server on loopback (release build): GET /api/me from 64 and from 256
# connections with wrk against nginx serving the same bytes as a static file (same wrk settings,
# runs alternating, best of three each, so the machine's load weighs on all alike) with each
# server's CPU time per request and how the server's threads shared it, idle memory, and SIGTERM
# under load. A second build (of an earlier commit, say) given as the second argument is started on
# a data folder of its own and measured in the same alternation.
# Every request goes to 127.0.0.1 only, and each step is bounded in time.
# Usage: bench/server_load.sh [path/to/morvel [path/to/other/morvel]]
#        (RUNS=3 DURATION=10s CONNECTIONS="64 256" by default)
set -euo pipefail
cd "$(dirname "$0")/.."
bin=${1:-build/release/bin/morvel}
other_bin=${2:-}
runs=${RUNS:-3}
duration=${DURATION:-10s}
connections=${CONNECTIONS:-64 256}
command -v wrk >/dev/null || { echo "wrk is not installed (apt-get install wrk)"; exit 1; }
nginx_bin=$(command -v nginx || echo /usr/sbin/nginx)
[[ -x "$nginx_bin" ]] || { echo "nginx is not installed (apt-get install nginx-light)"; exit 1; }

work=$(mktemp -d)
chmod 755 "$work"  # nginx's workers read the static file as another user
server_pids=()
nginx_pids=()
cleanup() {
  for p in "${server_pids[@]}"; do kill -KILL "$p" 2>/dev/null && wait "$p" 2>/dev/null || true; done
  for p in "${nginx_pids[@]}"; do kill -TERM "$p" 2>/dev/null || true; done
  sleep 0.2
  rm -rf "$work"
}
trap cleanup EXIT

# Starts the build BIN as server NAME on a data folder of its own; sets pid_NAME and port_NAME.
start_server() {  # NAME BIN
  local home=$work/$1 p
  mkdir -p "$home/Inbox" "$home/Library"
  HOME=$home "$2" --config "$home/config" --data "$home/data" init --inbox "$home/Inbox" --library "$home/Library" >/dev/null
  sed -i 's/127.0.0.1:8686/127.0.0.1:0/' "$home/config/config.toml"
  HOME=$home MORVEL_LOG=morvel=info "$2" --config "$home/config" --data "$home/data" serve >"$home/serve.log" 2>&1 &
  p=$!
  server_pids+=("$p")
  eval "pid_$1=$p"
  for _ in $(seq 1 500); do
    port=$(sed -n 's|.*listening on http://127.0.0.1:\([0-9]*\).*|\1|p' "$home/serve.log" 2>/dev/null)
    if [[ -n "$port" ]]; then
      eval "port_$1=$port"
      return 0
    fi
    sleep 0.01
  done
  echo "the server did not start:"; cat "$home/serve.log"; exit 1
}

# nginx serving /api/me as a file, twice: as Debian installs it (one worker per core, an access log
# line per request, 1,000 requests per kept-alive connection) and lean (no access log, connections
# kept for good), which is the harder mark.
start_nginx() {  # NAME ACCESS_LOG KEEPALIVE_REQUESTS
  local dir=$work/nginx-$1
  mkdir -p "$dir/html/api" "$dir/logs"
  cp "$work/me.json" "$dir/html/api/me"
  local p
  p=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
  cat >"$dir/nginx.conf" <<CONF
worker_processes auto;
pid $dir/nginx.pid;
error_log $dir/logs/error.log;
events { worker_connections 768; }
http {
  sendfile on;
  tcp_nopush on;
  default_type application/json;
  access_log $2;
  keepalive_requests $3;
  client_body_temp_path $dir/tmp;
  server {
    listen 127.0.0.1:$p;
    root $dir/html;
  }
}
CONF
  "$nginx_bin" -p "$dir" -c "$dir/nginx.conf" -g 'daemon off;' &
  nginx_pids+=($!)
  eval "pid_$1=$!"
  for _ in $(seq 1 200); do
    if curl -sf "http://127.0.0.1:$p/api/me" >/dev/null; then
      eval "port_$1=$p"
      return 0
    fi
    sleep 0.02
  done
  echo "nginx did not start:"; cat "$dir/logs/error.log"; exit 1
}

# CPU ticks (user + system) of the given processes and their children processes (nginx's workers).
cpu_ticks() {
  local total=0 p
  for p in "$@" $(for q in "$@"; do pgrep -P "$q"; done); do
    [[ -r /proc/$p/stat ]] && total=$(awk -v t="$total" '{ print t + $14 + $15 }' "/proc/$p/stat")
  done
  echo "$total"
}

# CPU seconds of each thread of process PID, busiest first, as "2.8 / 2.5 / ...".
thread_seconds() {
  local t
  for t in /proc/"$1"/task/*; do awk '{ print $14 + $15 }' "$t/stat" 2>/dev/null || true; done |
    sort -rn | awk -v hz="$(getconf CLK_TCK)" '$1 > 0 { printf "%s%.1f", n++ ? " / " : "", $1 / hz } END { print "" }'
}

# One wrk run of C connections against URL, the server being PIDS: "REQUESTS_PER_S P99_MS CPU_US".
measure() {
  local c=$1 url=$2 before after
  shift 2
  before=$(cpu_ticks "$@")
  timeout 60 wrk -t4 -c"$c" -d"$duration" --latency "$url" >"$work/wrk.out"
  after=$(cpu_ticks "$@")
  awk -v ticks=$((after - before)) -v hz="$(getconf CLK_TCK)" '
    /requests in/ { requests = $1 }
    /Requests\/sec/ { rps = $2 }
    /Non-2xx/ { bad = $NF }
    $1 == "99%" { v = $2; unit = v; sub(/[0-9.]+/, "", unit); sub(/[a-z]+$/, "", v)
                  p99 = unit == "us" ? v / 1000 : unit == "s" ? v * 1000 : v }
    END { if (bad) { print "wrk saw " bad " answers other than 2xx" > "/dev/stderr"; exit 1 }
          printf "%.0f %.2f %.1f\n", rps, p99, requests ? ticks / hz * 1e6 / requests : 0 }' "$work/wrk.out"
}

rss_mb() { awk '/VmRSS/ { printf "%.1f", $2 / 1024 }' "/proc/$1/status"; }

echo "load before: $(uptime)"
names=(morvel)
start_server morvel "$bin"
if [[ -n "$other_bin" ]]; then
  start_server other "$other_bin"
  names+=(other)
fi
sleep 1
echo "idle memory (RSS): morvel $(rss_mb "$pid_morvel") MB${other_bin:+, other $(rss_mb "$pid_other") MB}"
curl -s "http://127.0.0.1:$port_morvel/api/me" >"$work/me.json"
start_nginx stock "$work/nginx-stock/logs/access.log" 1000
start_nginx lean off 1000000000
names+=(stock lean)
[[ -n "$other_bin" ]] && echo "other: $other_bin"

echo "GET /api/me against nginx serving the same bytes: wrk -t4 -d$duration, alternating, best of $runs"
echo "(each: requests/s, p99 ms, server CPU µs per request)"
for c in $connections; do
  declare -A best=()
  for n in "${names[@]}"; do best[$n]="0 0 0"; done
  for i in $(seq 1 "$runs"); do
    line="  $c connections, run $i:"
    for n in "${names[@]}"; do
      pid_var=pid_$n port_var=port_$n
      r=$(measure "$c" "http://127.0.0.1:${!port_var}/api/me" "${!pid_var}")
      line+="  $n $r"
      (( ${r%% *} > ${best[$n]%% *} )) && best[$n]=$r
    done
    echo "$line"
  done
  summary="best at $c connections:"
  for n in "${names[@]}"; do
    summary+=$(awk -v n="$n" -v r="${best[$n]}" -v s="${best[stock]}" -v l="${best[lean]}" 'BEGIN {
      split(r, a, " "); split(s, b, " "); split(l, d, " ")
      printf " %s %d req/s (p99 %.2f ms, %.1f µs CPU)", n, a[1], a[2], a[3]
      if (n != "stock" && n != "lean") printf ": %.2f x nginx, %.2f x lean nginx", a[1] / b[1], a[1] / d[1]
      printf ";" }')
  done
  echo "$summary"
  unset best
done
echo "CPU seconds of morvel's threads over the whole load, busiest first: $(thread_seconds "$pid_morvel")"
[[ -n "$other_bin" ]] && echo "the same for other: $(thread_seconds "$pid_other")"
echo "memory after the load (RSS): morvel $(rss_mb "$pid_morvel") MB${other_bin:+, other $(rss_mb "$pid_other") MB}"
echo "load after: $(uptime)"

echo "SIGTERM under load:"
timeout 30 wrk -t4 -c64 -d8s "http://127.0.0.1:$port_morvel/api/me" >/dev/null 2>&1 &
load=$!
sleep 2
t0=$(date +%s%N)
kill -TERM "$pid_morvel"
status=0
wait "$pid_morvel" || status=$?
t1=$(date +%s%N)
wait "$load" || true
echo "  exit status $status after $(( (t1 - t0) / 1000000 )) ms"
