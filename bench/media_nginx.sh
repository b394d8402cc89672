#!/usr/bin/env bash
# Stored files sent by the real `morvel serve` (release build) and by nginx (sendfile on) side by
# side in one run, the same 50 MB file from the same disk cache: one stream at a time (throughput
# and first byte: the medians of alternating downloads, one being too short to judge alone; and the
# first byte of a 64 KiB range), the first byte alone timed without curl's own start-up, 50
# parallel streams with `wrk` (throughput), and the CPU time each server spent per streamed GB (its
# processes' user + system time over the parallel run). Loopback only, bounded in time; the
# machine's load is printed before and after. Everything it makes is removed.
#   bench/media_nginx.sh            (ROUNDS=3, SINGLES=15, SECONDS_EACH=10, WORK_DIR=build/nginx-bench)
#   PARALLEL=0 SINGLES=60 bench/media_nginx.sh    (one stream at a time only: the first-byte figure)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
# shellcheck source=bench/media_common.sh
source "$root/bench/media_common.sh"
build=${BUILD_DIR:-$root/build/release}
rounds=${ROUNDS:-3}
seconds=${SECONDS_EACH:-10}
work=${WORK_DIR:-$root/build/nginx-bench}
nginx=${NGINX:-$(command -v nginx || echo /usr/sbin/nginx)}
for tool in wrk curl ffmpeg sqlite3 python3 "$nginx"; do
  command -v "$tool" >/dev/null || { echo "$tool is not installed" >&2; exit 1; }
done
[ -x "$build/bin/morvel" ] || { echo "build the release preset first (cmake --build --preset release --target morvel)" >&2; exit 1; }

rm -rf "$work"
mkdir -p "$work/Library/b1" "$work/Inbox" "$work/config" "$work/data" "$work/nginx"
pid=""
nginx_pid=""
cleanup() {
  [ -n "$pid" ] && { kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; }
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

write_media_config "$work"
"$build/bin/morvel" --config "$work/config" --data "$work/data" scan >/dev/null
track=$(sqlite3 "$work/data/morvel.db" "SELECT id FROM tracks WHERE path LIKE '%/fifty.wav'")
MORVEL_LOG=morvel=info "$build/bin/morvel" --config "$work/config" --data "$work/data" serve >"$work/serve.log" 2>&1 &
pid=$!
for _ in $(seq 200); do grep -q 'listening on' "$work/serve.log" && break; sleep 0.05; done
port=$(grep -o 'listening on http://127.0.0.1:[0-9]*' "$work/serve.log" | grep -o '[0-9]*$')
morvel_url="http://127.0.0.1:$port/api/tracks/$track/stream"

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
cat "$file" >/dev/null  # warm the page cache for both

# Each server must send the file itself (200, every byte) and a range of it (206) before anything
# is timed: figures made of error pages (a 403 from a worker that can't read the file) mean nothing.
check_answers() {  # name url
  local got
  got=$(curl -s -o /dev/null -w '%{http_code} %{size_download}' "$2")
  [ "$got" = "200 $size" ] || { echo "$1 answered the whole file with \"$got\" (status, bytes), not \"200 $size\"" >&2; exit 1; }
  got=$(curl -s -o /dev/null -r 0-65535 -w '%{http_code} %{size_download}' "$2")
  [ "$got" = "206 65536" ] || { echo "$1 answered a range with \"$got\" (status, bytes), not \"206 65536\"" >&2; exit 1; }
}
check_answers nginx "$nginx_url"
check_answers morvel "$morvel_url"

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

echo
singles=${SINGLES:-15}
echo "== one 50 MB stream at a time ($size bytes), $rounds rounds of $singles alternating downloads each (medians) =="
# Each download is followed by a 64 KiB range from the file's middle (its first byte only).
range=$((size / 2))-$((size / 2 + 65535))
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

if [ "${PARALLEL:-1}" = 0 ]; then
  echo
  echo "load after: $(uptime)"
  exit 0
fi
echo
echo "== 50 parallel streams of it, ${seconds} s each, $rounds rounds =="
parallel() {  # name url pids...
  local name=$1 url=$2
  shift 2
  local before after out
  before=$(cpu_of "$@")
  out=$(timeout $((seconds + 30)) wrk -t4 -c50 -d"${seconds}s" "$url")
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
cpu = after - before
print(f"{name}: {read / secs / 1e6:.0f} MB/s, {cpu:.2f} s CPU for {read / 1e9:.1f} GB: {cpu / (read / 1e9):.3f} s per GB")
with open("/dev/fd/3", "w") as f:
    f.write(f"{read / secs} {cpu / (read / 1e9)}\n")
PY
}
for round in $(seq "$rounds"); do
  # shellcheck disable=SC2046
  n=$(parallel nginx "$nginx_url" $(nginx_pids) 3>&1 1>&2)
  m=$(parallel morvel "$morvel_url" "$pid" 3>&1 1>&2)
  python3 -c "import sys; n=list(map(float, sys.argv[1].split())); m=list(map(float, sys.argv[2].split())); print(f'round {sys.argv[3]}: throughput {m[0]/n[0]:.2f} x nginx, CPU per GB {m[1]/n[1]:.2f} x nginx')" "$n" "$m" "$round"
done
echo
echo "load after: $(uptime)"
