#!/usr/bin/env bash
# Figures of the menu-bar app supervising the real server (release build), in a scratch home on a
# free loopback port, the server running the stand-in tailnet helper (signed in): how long from the
# app's start to its first line (printed once the menu's window is up), how long after the server's
# first 200 to the app's readiness request the app prints "Tavernel is running" (the icon is lit in
# the same step), the idle app's CPU and memory with the server, the helper and the 3 s device
# watcher running, and how long quitting (SIGTERM) takes with a cooperative server.
# Usage: bench/app_supervisor.sh [BIN_DIR] [RUNS]
set -euo pipefail
cd "$(dirname "$0")/.."
bin=${1:-build/release/bin}
runs=${2:-5}

work=$(mktemp -d)
pid=""
cleanup() {
  [[ -n "$pid" ]] && kill -KILL "$pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

export HOME=$work XDG_STATE_HOME=$work/state XDG_CONFIG_HOME=$work/xdg-config XDG_RUNTIME_DIR=$work/run
export MORVEL_CONFIG_DIR=$work/config MORVEL_DATA_DIR=$work/data MORVEL_BIN=$bin/morvel
export QT_QPA_PLATFORM=offscreen MORVEL_LOG=morvel=info,morvel::http=debug TAVERNEL_NO_TRAY=1
export MORVEL_NET_BIN=$bin/morvel-net-fake MORVEL_NET_SCENARIO=$work/scenario.json
cat > "$MORVEL_NET_SCENARIO" <<'JSON'
{"status": {"BackendState": "Running", "Self": {"DNSName": "tavernel.tail-x.ts.net.", "TailscaleIPs": ["100.64.0.1"], "UserID": 7},
 "User": {"7": {"LoginName": "dj@example.com", "DisplayName": "DJ"}}}}
JSON
unset MORVEL_LOG_DIR
mkdir -p "$work/In" "$work/Lib" "$work/run" && chmod 700 "$work/run"
port=$(( 20000 + RANDOM % 20000 ))
printf '{"folders":[{"name":"Inbox","role":"inbox","path":"%s/In"},{"name":"Library","role":"library","path":"%s/Lib"}],"keep_to":"Library","allowed_logins":[],"bind":"127.0.0.1:%s"}' \
  "$work" "$work" "$port" | "$bin/morvel" --config "$MORVEL_CONFIG_DIR" settings set >/dev/null
log=$work/state/tavernel/tavernel.log

# Seconds (with fractions) of an ISO-8601 UTC time stamp as the server writes it.
epoch_of() { date -u -d "$1" +%s.%N; }
ms_between() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.0f", (b - a) * 1000 }'; }

for run in $(seq 1 "$runs"); do
  rm -f "$log"
  out=$work/out.$run
  # Each line of the app's output with the time it arrived.
  launched=$(date -u +%s.%N)
  "$bin/tavernel" > >(while IFS= read -r line; do echo "$(date -u +%s.%N) $line"; done > "$out") &
  pid=$!
  for _ in $(seq 1 300); do grep -q "Tavernel is running" "$out" 2>/dev/null && break; sleep 0.05; done
  printed=$(awk '/Tavernel is running/ { print $1; exit }' "$out")
  first_ok=$(grep -m1 'finished processing request.*uri=/ .*status=200' "$log" | cut -d' ' -f1)
  [[ -n "$printed" && -n "$first_ok" ]] || { echo "run $run: no readiness"; cat "$out" "$log"; exit 1; }
  echo "run $run: first line $(ms_between "$launched" "$(awk '{ print $1; exit }' "$out")") ms after the start"
  echo "run $run: printed running $(ms_between "$(epoch_of "$first_ok")" "$printed") ms after the first 200"

  if [[ $run == 1 ]]; then
    sleep 3
    grep -q '"state":"running"' <(curl -s "http://127.0.0.1:$port/api/net") || echo "the helper isn't running"
    ticks=$(getconf CLK_TCK)
    cpu_before=$(awk '{ print $14 + $15 }' "/proc/$pid/stat")
    sleep 30
    cpu_after=$(awk '{ print $14 + $15 }' "/proc/$pid/stat")
    awk -v t="$ticks" -v a="$cpu_before" -v b="$cpu_after" 'BEGIN { printf "idle app CPU over 30 s: %.2f %%\n", (b - a) / t / 30 * 100 }'
    awk '/VmRSS/ { printf "idle app memory (RSS): %.1f MB\n", $2 / 1024 }' "/proc/$pid/status"
  fi

  t0=$(date +%s.%N)
  kill -TERM "$pid"
  wait "$pid" || true
  t1=$(date +%s.%N)
  pid=""
  echo "run $run: quit took $(ms_between "$t0" "$t1") ms"
done
