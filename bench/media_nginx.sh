#!/usr/bin/env bash
# Stored files sent by the real `morvel serve` (release build) and by nginx (sendfile on) side by
# side in one run, the same bytes from the same disk cache: one 50 MB stream at a time (throughput
# and first byte: the medians of alternating downloads, one being too short to judge alone; and the
# first byte of a 64 KiB range), the first byte alone timed without curl's own start-up, 50
# parallel 50 MB streams with `wrk` (throughput), and a 1 MB file asked again and again over 64 and
# 256 kept-alive connections (`wrk -t4 --latency`: requests a second, p50 and p99); for each
# parallel run the CPU time each server spent (its processes' user + system time over the run).
# With BASELINE_BUILD, that build's `morvel serve` (on a copy of the same database) runs beside the
# two in the parallel parts, in turn with them. Loopback only, bounded in time; the machine's load is
# printed before and after. Everything it makes is removed.
#   bench/media_nginx.sh            (ROUNDS=3, SINGLES=15, SECONDS_EACH=10, WORK_DIR=build/nginx-bench,
#                                    CONNECTIONS="64 256", PARTS="one fresh fifty small")
#   PARALLEL=0 SINGLES=60 bench/media_nginx.sh    (one stream at a time only: the first-byte figure)
#   PARTS=small BASELINE_BUILD=/path/to/other/build bench/media_nginx.sh   (the 1 MB file only, beside another build)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
# shellcheck source=bench/media_common.sh
source "$root/bench/media_common.sh"
build=${BUILD_DIR:-$root/build/release}
baseline=${BASELINE_BUILD:-}
parts=" ${PARTS:-one fresh fifty small} "
[ "${PARALLEL:-1}" = 0 ] && parts=${parts/ fifty / } && parts=${parts/ small / }
connections=${CONNECTIONS:-64 256}
rounds=${ROUNDS:-3}
seconds=${SECONDS_EACH:-10}
work=${WORK_DIR:-$root/build/nginx-bench}
nginx=${NGINX:-$(command -v nginx || echo /usr/sbin/nginx)}
for tool in wrk curl ffmpeg sqlite3 python3 "$nginx"; do
  command -v "$tool" >/dev/null || { echo "$tool is not installed" >&2; exit 1; }
done
[ -x "$build/bin/morvel" ] || { echo "build the release preset first (cmake --build --preset release --target morvel)" >&2; exit 1; }
[ -z "$baseline" ] || [ -x "$baseline/bin/morvel" ] || { echo "no morvel in $baseline/bin" >&2; exit 1; }

rm -rf "$work"
mkdir -p "$work/Library/b1" "$work/Inbox" "$work/config" "$work/data" "$work/nginx"
pid=""
base_pid=""
nginx_pid=""
cleanup() {
  [ -n "$pid" ] && { kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; }
  [ -n "$base_pid" ] && { kill "$base_pid" 2>/dev/null || true; wait "$base_pid" 2>/dev/null || true; }
  [ -n "$nginx_pid" ] && { kill "$nginx_pid" 2>/dev/null || true; wait "$nginx_pid" 2>/dev/null || true; }
  rm -rf "$work"
}
trap cleanup EXIT

echo "load before: $(uptime)"
# 50 MB of 16-bit stereo noise (incompressible, like audio).
ffmpeg -nostdin -hide_banner -loglevel error -y -f lavfi -i "anoisesrc=d=283.5:r=44100:a=0.3" -ac 2 \
  -c:a pcm_s16le "$work/Library/b1/fifty.wav"
file="$work/Library/b1/fifty.wav"
size=$(stat -c %s "$file")
# 1 MB of the same noise (a short track, or a part of a file a player asks for).
ffmpeg -nostdin -hide_banner -loglevel error -y -f lavfi -i "anoisesrc=d=5.669:r=44100:a=0.3" -ac 2 \
  -c:a pcm_s16le "$work/Library/b1/one.wav"
one_size=$(stat -c %s "$work/Library/b1/one.wav")

write_media_config "$work"
"$build/bin/morvel" --config "$work/config" --data "$work/data" scan >/dev/null
track=$(sqlite3 "$work/data/morvel.db" "SELECT id FROM tracks WHERE path LIKE '%/fifty.wav'")
one_track=$(sqlite3 "$work/data/morvel.db" "SELECT id FROM tracks WHERE path LIKE '%/one.wav'")
[ -z "$baseline" ] || cp -a "$work/data" "$work/data-base"
# Starts a `morvel serve` of build $1 on data folder $2 and prints its port (its pid is in $started).
started=""
serve() {  # build data log
  MORVEL_LOG=morvel=info "$1/bin/morvel" --config "$work/config" --data "$2" serve >"$3" 2>&1 &
  started=$!
}
port_of() {  # log
  for _ in $(seq 200); do grep -q 'listening on' "$1" && break; sleep 0.05; done
  grep -o 'listening on http://127.0.0.1:[0-9]*' "$1" | grep -o '[0-9]*$'
}
serve "$build" "$work/data" "$work/serve.log"
pid=$started
port=$(port_of "$work/serve.log")
morvel_url="http://127.0.0.1:$port/api/tracks/$track/stream"
morvel_one="http://127.0.0.1:$port/api/tracks/$one_track/stream"
if [ -n "$baseline" ]; then
  serve "$baseline" "$work/data-base" "$work/serve-base.log"
  base_pid=$started
  base_port=$(port_of "$work/serve-base.log")
  base_url="http://127.0.0.1:$base_port/api/tracks/$track/stream"
  base_one="http://127.0.0.1:$base_port/api/tracks/$one_track/stream"
fi

nginx_port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
cat >"$work/nginx/nginx.conf" <<CONF
daemon off;
worker_processes auto;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log warn;
events { worker_connections 1024; }
http {
  access_log off;
  sendfile on;
  tcp_nopush on;
  client_body_temp_path $work/nginx/body;
  proxy_temp_path $work/nginx/proxy;
  fastcgi_temp_path $work/nginx/fastcgi;
  uwsgi_temp_path $work/nginx/uwsgi;
  scgi_temp_path $work/nginx/scgi;
  types { audio/wav wav; }
  server { listen 127.0.0.1:$nginx_port; root $work/Library/b1; }
}
CONF
"$nginx" -c "$work/nginx/nginx.conf" -p "$work/nginx" &
nginx_pid=$!
for _ in $(seq 100); do curl -s -o /dev/null "http://127.0.0.1:$nginx_port/fifty.wav" && break; sleep 0.05; done
nginx_url="http://127.0.0.1:$nginx_port/fifty.wav"
nginx_one="http://127.0.0.1:$nginx_port/one.wav"
cat "$file" "$work/Library/b1/one.wav" >/dev/null  # warm the page cache for both

# Each server must send the file itself (200, every byte) and a range of it (206) before anything
# is timed: figures made of error pages (a 403 from a worker that can't read the file) mean nothing.
check_answers() {  # name url size
  local got
  got=$(curl -s -o /dev/null -w '%{http_code} %{size_download}' "$2")
  [ "$got" = "200 $3" ] || { echo "$1 answered the whole file with \"$got\" (status, bytes), not \"200 $3\"" >&2; exit 1; }
  got=$(curl -s -o /dev/null -r 0-65535 -w '%{http_code} %{size_download}' "$2")
  [ "$got" = "206 65536" ] || { echo "$1 answered a range with \"$got\" (status, bytes), not \"206 65536\"" >&2; exit 1; }
}
check_answers nginx "$nginx_url" "$size"
check_answers nginx "$nginx_one" "$one_size"
check_answers morvel "$morvel_url" "$size"
check_answers morvel "$morvel_one" "$one_size"
if [ -n "$baseline" ]; then
  check_answers baseline "$base_url" "$size"
  check_answers baseline "$base_one" "$one_size"
fi

# CPU seconds (user + system) of a process and its children threads, and of nginx's workers.
cpu_of() {
  local total=0 p
  for p in "$@"; do
    [ -r "/proc/$p/stat" ] || continue
    total=$(awk -v t="$total" '{ print t + $14 + $15 }' "/proc/$p/stat")
  done
  python3 -c "import os,sys; print(float(sys.argv[1]) / os.sysconf('SC_CLK_TCK'))" "$total"
}
nginx_pids() { echo "$nginx_pid $(pgrep -P "$nginx_pid" | tr '\n' ' ')"; }

singles=${SINGLES:-15}
# Each download is followed by a 64 KiB range from the file's middle (its first byte only).
range=$((size / 2))-$((size / 2 + 65535))
if [[ $parts == *" one "* ]]; then
  echo
  echo "== one 50 MB stream at a time ($size bytes), $rounds rounds of $singles alternating downloads each (medians) =="
  for round in $(seq "$rounds"); do
    for _ in $(seq "$singles"); do
      curl -s -o /dev/null -w 'nginx %{speed_download} %{time_starttransfer} %{http_code}\n' "$nginx_url"
      curl -s -o /dev/null -w 'morvel %{speed_download} %{time_starttransfer} %{http_code}\n' "$morvel_url"
      curl -s -o /dev/null -r "$range" -w 'nginx-range 0 %{time_starttransfer} %{http_code}\n' "$nginx_url"
      curl -s -o /dev/null -r "$range" -w 'morvel-range 0 %{time_starttransfer} %{http_code}\n' "$morvel_url"
    done | python3 -c '
import statistics as st, sys
got = {"nginx": [], "morvel": [], "nginx-range": [], "morvel-range": []}
for line in sys.stdin:
    name, speed, first, status = line.split()
    want = "206" if name.endswith("range") else "200"
    if status != want:
        sys.exit(f"{name} answered {status}, not {want}: no figure")
    got[name].append((float(speed), float(first)))
med = {k: (st.median(s for s, _ in v), st.median(f for _, f in v)) for k, v in got.items()}
n, m = med["nginx"], med["morvel"]
nr, mr = med["nginx-range"][1], med["morvel-range"][1]
print(f"round {sys.argv[1]}: nginx {n[0]/1e6:.0f} MB/s (first byte {n[1]*1000:.2f} ms), "
      f"morvel {m[0]/1e6:.0f} MB/s (first byte {m[1]*1000:.2f} ms): {m[0]/n[0]:.2f} x, first byte {m[1]/n[1]:.2f} x; "
      f"a range: first byte nginx {nr*1000:.2f} ms, morvel {mr*1000:.2f} ms: {mr/nr:.2f} x")' "$round"
  done
fi
if [[ $parts == *" fresh "* ]]; then
  # The first byte alone, without curl's own start-up in it: a connection, a request, its answer's
  # first byte; whole and 64 KiB-range requests to each server in turn (medians).
  echo
  echo "== first byte over a fresh connection, $rounds rounds of $((singles * 5)) requests of each kind (medians) =="
  for round in $(seq "$rounds"); do
    python3 - "$round" "$((singles * 5))" "$port" "/api/tracks/$track/stream" "$nginx_port" /fifty.wav "$range" <<'PY'
import socket, statistics as st, sys, time
round_, n, mport, mpath, nport, npath, rng = sys.argv[1:]
first, last = rng.split("-")
def once(port, path, ranged):
    start = time.perf_counter()
    s = socket.create_connection(("127.0.0.1", int(port)))
    extra = f"Range: bytes={first}-{last}\r\n" if ranged else ""
    s.sendall(f"GET {path} HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n{extra}Connection: close\r\n\r\n".encode())
    head = s.recv(1)
    took = time.perf_counter() - start
    while b"\r\n" not in head:
        more = s.recv(4096)
        if not more:
            break
        head += more
    s.close()
    status, want = head[9:12].decode(errors="replace"), "206" if ranged else "200"
    if status != want:
        sys.exit(f"port {port} answered {status!r}, not {want}: no figure")
    return took * 1000
got = {k: [] for k in ("nginx", "morvel", "nginx range", "morvel range")}
for _ in range(int(n)):
    for ranged in (False, True):
        got["nginx" + (" range" if ranged else "")].append(once(nport, npath, ranged))
        got["morvel" + (" range" if ranged else "")].append(once(mport, mpath, ranged))
m = {k: st.median(v) for k, v in got.items()}
print(f"round {round_}: whole: nginx {m['nginx']:.2f} ms, morvel {m['morvel']:.2f} ms: {m['morvel']/m['nginx']:.2f} x; "
      f"range: nginx {m['nginx range']:.2f} ms, morvel {m['morvel range']:.2f} ms: {m['morvel range']/m['nginx range']:.2f} x")
PY
  done
fi

# One parallel run of `wrk -t4 --latency` against a server: its figures on stdout, and on fd 3 its
# bytes a second, requests a second, p99 in ms and CPU seconds per GB (user + system of its
# processes over the run).
parallel() {  # name url connections pids...
  local name=$1 url=$2 conns=$3
  shift 3
  local before after out
  before=$(cpu_of "$@")
  out=$(timeout $((seconds + 30)) wrk -t4 -c"$conns" -d"${seconds}s" --latency "$url")
  after=$(cpu_of "$@")
  python3 - "$name" "$before" "$after" "$out" <<'PY'
import re, sys
name, before, after, out = sys.argv[1], float(sys.argv[2]), float(sys.argv[3]), sys.argv[4]
if "Non-2xx or 3xx responses" in out:
    sys.exit(f"{name} answered some requests with errors: no figure\n{out}")
m = re.search(r"(\d+) requests in ([\d.]+)(\w+), ([\d.]+)(\w+) read", out)
units = {"B": 1, "KB": 1024, "MB": 1024**2, "GB": 1024**3, "TB": 1024**4}
secs = float(m.group(2)) * {"s": 1, "ms": 0.001, "m": 60}[m.group(3)]
read = float(m.group(4)) * units[m.group(5)]
requests = int(m.group(1))
def latency(pct):
    v = re.search(rf"^\s*{pct}%\s+([\d.]+)(us|ms|s|m)\s*$", out, re.M)
    return float(v.group(1)) * {"us": 0.001, "ms": 1, "s": 1000, "m": 60000}[v.group(2)]
errors = re.search(r"Socket errors: (.*)", out)
cpu = after - before
print(f"{name}: {requests / secs:,.0f} req/s, {read / secs / 1e6:,.0f} MB/s, p50 {latency(50):.2f} ms, "
      f"p99 {latency(99):.2f} ms; {cpu:.2f} s CPU: {cpu / (read / 1e9):.3f} s per GB, "
      f"{cpu / requests * 1e6:.0f} µs a request" + (f"; socket errors: {errors.group(1)}" if errors else ""))
with open("/dev/fd/3", "w") as f:
    f.write(f"{read / secs} {requests / secs} {latency(99)} {cpu / (read / 1e9)}\n")
PY
}
# The servers of a round in turn, the order reversed every other round; then each against nginx.
rounds_of() {  # label nginx-url morvel-url baseline-url connections
  local label=$1 nurl=$2 murl=$3 burl=$4 conns=$5 round n m b order who
  for round in $(seq "$rounds"); do
    n="" m="" b=""
    order="nginx morvel"
    [ -n "$baseline" ] && order="nginx morvel baseline"
    [ $((round % 2)) = 0 ] && order=$(echo "$order" | tr ' ' '\n' | tac | tr '\n' ' ')
    for who in $order; do
      # shellcheck disable=SC2046
      case $who in
        nginx) n=$(parallel nginx "$nurl" "$conns" $(nginx_pids) 3>&1 1>&2) ;;
        morvel) m=$(parallel morvel "$murl" "$conns" "$pid" 3>&1 1>&2) ;;
        baseline) b=$(parallel baseline "$burl" "$conns" "$base_pid" 3>&1 1>&2) ;;
      esac
    done
    python3 - "$label" "$round" "$n" "$m" "$b" <<'PY'
import sys
label, round_, n, m, b = sys.argv[1], sys.argv[2], *[list(map(float, a.split())) for a in sys.argv[3:5]], sys.argv[5]
def against(name, x):
    return (f"{name} {x[0]/n[0]:.2f} x nginx's throughput, {x[1]/n[1]:.2f} x its requests, "
            f"p99 {x[2]:.1f} ms against nginx's {n[2]:.1f} ms: {x[2]/n[2]:.2f} x, CPU per GB {x[3]/n[3]:.2f} x")
line = f"{label} round {round_}: " + against("morvel", m)
if b:
    line += "; baseline " + against("", list(map(float, b.split()))).strip()
print(line)
PY
  done
}

if [[ $parts == *" fifty "* ]]; then
  echo
  echo "== 50 parallel streams of the 50 MB file, ${seconds} s each, $rounds rounds =="
  rounds_of "50 MB, 50 connections" "$nginx_url" "$morvel_url" "${base_url:-}" 50
fi
if [[ $parts == *" small "* ]]; then
  for conns in $connections; do
    echo
    echo "== the 1 MB file ($one_size bytes) over $conns kept-alive connections, wrk -t4, ${seconds} s each, $rounds rounds =="
    rounds_of "1 MB, $conns connections" "$nginx_one" "$morvel_one" "${base_one:-}" "$conns"
  done
fi
echo
echo "load after: $(uptime)"
