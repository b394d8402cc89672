#!/usr/bin/env bash
# Conversions whose client left, on the real `morvel serve` (release build): how long the converter
# runs on after the client's whole close, for each way of leaving, and what twenty clients leaving
# mid-conversion cost a user's conversion asked meanwhile (against the same conversion alone).
# Loopback only; everything it makes is removed at the end.
#   bench/abandoned_conversions.sh        (LEAVERS=20, MINUTES=10, WORK_DIR=build/abandon-bench)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
# shellcheck source=bench/media_common.sh
source "$root/bench/media_common.sh"
build=${BUILD_DIR:-$root/build/release}
leavers=${LEAVERS:-20}
minutes=${MINUTES:-10}
work=${WORK_DIR:-$root/build/abandon-bench}
for tool in ffmpeg sqlite3 python3 pgrep; do
  command -v "$tool" >/dev/null || { echo "$tool is not installed" >&2; exit 1; }
done
[ -x "$build/bin/morvel" ] || { echo "build the release preset first (cmake --build --preset release --target morvel)" >&2; exit 1; }

rm -rf "$work"
mkdir -p "$work/Library/b1" "$work/Inbox"
pid=""
cleanup() {
  [ -n "$pid" ] && { kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; }
  rm -rf "$work"
}
trap cleanup EXIT

echo "making the audio..."
# One AIFF, linked under a name for every conversion: each name is a track of its own, converted anew.
ffmpeg -nostdin -hide_banner -loglevel error -y -f lavfi -i "sine=frequency=330:sample_rate=44100:duration=$((minutes * 60))" \
  -ac 2 -f aiff "$work/source.aiff"
names="halfclosed halfclosed10"
for round in 1 2 3; do names="$names alone-$round user-$round"; done
for way in keptalive http10 halfclose http10read piped; do names="$names way-$way"; done
for round in 1 2 3; do for i in $(seq "$leavers"); do names="$names gone-$round-$i"; done; done
for n in $names; do ln "$work/source.aiff" "$work/Library/b1/$n.aiff"; done
# Written out now, so that no conversion's own flush waits for the audio's.
sync

write_media_config "$work"
"$build/bin/morvel" --config "$work/config" --data "$work/data" scan >/dev/null
MORVEL_LOG=morvel=info "$build/bin/morvel" --config "$work/config" --data "$work/data" serve >"$work/serve.log" 2>&1 &
pid=$!
for _ in $(seq 200); do grep -q 'listening on' "$work/serve.log" && break; sleep 0.05; done
port=$(grep -o 'listening on http://127.0.0.1:[0-9]*' "$work/serve.log" | grep -o '[0-9]*$')
sqlite3 -separator ' ' "$work/data/morvel.db" \
  "SELECT replace(replace(path, '$work/Library/b1/', ''), '.aiff', ''), id FROM tracks" >"$work/ids"

echo "load at the start: $(cut -d' ' -f1-3 /proc/loadavg)"
python3 - "$port" "$pid" "$work/ids" "$leavers" "$work/serve.log" <<'PY'
import socket, subprocess, sys, threading, time

port, server, leavers, log = int(sys.argv[1]), sys.argv[2], int(sys.argv[4]), sys.argv[5]
ids = dict(line.split() for line in open(sys.argv[3]))
HOST = f"127.0.0.1:{port}"

def stream(name, version="1.1"):
    return f"GET /api/tracks/{ids[name]}/stream HTTP/{version}\r\nHost: {HOST}\r\n\r\n".encode()

def converters(names):
    """How many converters run for these tracks (their file names are on the command line)."""
    out = subprocess.run(["pgrep", "-P", server, "-a", "ffmpeg"], capture_output=True, text=True).stdout
    return sum(1 for line in out.splitlines() if any(f"/{n}.aiff" in line for n in names))

def until_started(names, count=None, limit=10.0):
    """Waits until `count` converters of these tracks run (all of them by default)."""
    count = len(names) if count is None else count
    end = time.monotonic() + limit
    while converters(names) < count and time.monotonic() < end:
        time.sleep(0.01)
    return converters(names) >= count

def until_stopped(names, since, watch=3.0):
    """How long after `since` a converter of these tracks was last seen running, watched for
    `watch` seconds past the last sighting (one waiting for its turn may start later)."""
    last = since
    while time.monotonic() < last + watch:
        if converters(names) > 0:
            last = time.monotonic()
        time.sleep(0.01)
    return last - since

def finished(names):
    """How many of these tracks' conversions ran to their end (the server's log says so)."""
    text = open(log, errors="replace").read()
    return sum(1 for n in names if f"/{n}.aiff ms=" in text)

def me():
    return f"GET /api/me HTTP/1.1\r\nHost: {HOST}\r\n\r\n".encode()

def read_answer(s):
    """Reads one answer (past interim ones) by its length; its status and body's length."""
    data = b""
    while True:
        while b"\r\n\r\n" not in data:
            more = s.recv(1 << 16)
            if not more:
                return None, 0
            data += more
        head, _, data = data.partition(b"\r\n\r\n")
        status = int(head.split(b" ")[1])
        if status >= 200:
            break
    length = int(next(l.split(b":")[1] for l in head.split(b"\r\n") if l.lower().startswith(b"content-length")))
    got = len(data)
    while got < length:
        more = s.recv(1 << 16)
        if not more:
            break
        got += len(more)
    return status, got

def whole(name, half_close=False, version="1.1"):
    """A conversion read to its end, as a player would: its time in seconds, status and length."""
    start = time.monotonic()
    s = socket.create_connection(("127.0.0.1", port))
    s.sendall(stream(name, version))
    if half_close:
        s.shutdown(socket.SHUT_WR)
    status, length = read_answer(s)
    s.close()
    return time.monotonic() - start, status, length

# Each way of leaving, once: the time from the client's whole close to its converter's end.
def kept_alive(s, name):
    s.sendall(me()); read_answer(s); s.sendall(stream(name))
def http10(s, name):
    s.sendall(stream(name, "1.0"))
def half_close(s, name):
    s.sendall(stream(name)); s.shutdown(socket.SHUT_WR); until_started([name]); time.sleep(4)
def http10_read(s, name):
    # Half-closes, reads what comes for 3 s (all it was sent: the start of its answer's status line),
    # then closes whole, which sends nothing.
    s.sendall(stream(name, "1.0")); s.shutdown(socket.SHUT_WR); until_started([name])
    s.settimeout(0.1)
    end = time.monotonic() + 3
    while time.monotonic() < end:
        try:
            if not s.recv(1 << 16):
                break
        except socket.timeout:
            pass
def piped(s, name):
    s.sendall(stream(name) + b"a" * (70 * 1024))

print("== the converter's run after the client's whole close (target: within 0.5 s) ==")
for way, leave in (("keptalive", kept_alive), ("http10", http10), ("halfclose", half_close), ("http10read", http10_read),
                   ("piped", piped)):
    name = f"way-{way}"
    s = socket.create_connection(("127.0.0.1", port))
    leave(s, name)
    started = until_started([name])
    s.close()
    ran = until_stopped([name], time.monotonic())
    print(f"{way:10s} converter {'started' if started else 'NOT SEEN'}, ran on {ran * 1000:.0f} ms after the close, "
          f"{'finished' if finished([name]) else 'stopped'}")

took, status, length = whole("halfclosed", half_close=True)
print(f"a client that only half-closed: {status}, {length} bytes after {took:.2f} s")
took, status, length = whole("halfclosed10", half_close=True, version="1.0")
print(f"an HTTP/1.0 client that only half-closed: {status}, {length} bytes after {took:.2f} s")

print(f"== a user's conversion while {leavers} clients leave theirs on their second request (target: within 1.5 x) ==")
for round in (1, 2, 3):
    alone = whole(f"alone-{round}")[0]
    gone = [f"gone-{round}-{i}" for i in range(1, leavers + 1)]
    sockets = []
    for name in gone:
        s = socket.create_connection(("127.0.0.1", port))
        s.sendall(me()); read_answer(s); s.sendall(stream(name))
        sockets.append(s)
    # Two convert (the server's converters at once), the others wait for their turn.
    if not until_started(gone, 2):
        print(f"round {round}: the left conversions never ran")
    result = {}
    user = threading.Thread(target=lambda: result.update(meanwhile=whole(f"user-{round}")[0]))
    user.start()
    time.sleep(0.3)
    for s in sockets:
        s.close()
    closed = time.monotonic()
    ran = until_stopped(gone, closed)
    user.join()
    print(f"round {round}: alone {alone:.2f} s, meanwhile {result['meanwhile']:.2f} s: {result['meanwhile'] / alone:.2f} x; "
          f"the {leavers} left converters last seen {ran * 1000:.0f} ms after the closes, {finished(gone)} of them finished")
PY
echo "load at the end: $(cut -d' ' -f1-3 /proc/loadavg)"
