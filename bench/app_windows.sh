#!/usr/bin/env bash
# Figures of the settings window and the setup wizard (release build): how long each takes from
# being asked for to its content drawn (`app_windows_bench`), and the app's CPU and memory while
# one of them stays open with nothing happening, the server and the stand-in tailnet helper
# running (signed in): the settings window on its Phone tab, and the wizard on its Phone page,
# which polls the tailnet status and the last visit every 2 s.
# Usage: bench/app_windows.sh [BIN_DIR] [SECONDS]
set -euo pipefail
cd "$(dirname "$0")/.."
bin=${1:-build/release/bin}
seconds=${2:-30}

"$bin/app_windows_bench" --benchmark_min_time=0 2>/dev/null | grep -E "^BM_" || true

work=$(mktemp -d)
pid=""
cleanup() {
  [[ -n "$pid" ]] && kill -TERM "$pid" 2>/dev/null && wait "$pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

export HOME=$work XDG_STATE_HOME=$work/state XDG_CONFIG_HOME=$work/xdg-config XDG_RUNTIME_DIR=$work/run
export MORVEL_CONFIG_DIR=$work/config MORVEL_DATA_DIR=$work/data MORVEL_BIN=$bin/morvel
export QT_QPA_PLATFORM=offscreen TAVERNEL_NO_TRAY=1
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

measure() {  # what, then the environment that opens the window
  local what=$1
  shift
  env "$@" "$bin/tavernel" > "$work/out" 2>/dev/null &
  pid=$!
  for _ in $(seq 1 300); do grep -q "Tavernel is running" "$work/out" 2>/dev/null && break; sleep 0.05; done
  sleep 5
  ticks=$(getconf CLK_TCK)
  before=$(awk '{ print $14 + $15 }' "/proc/$pid/stat")
  sleep "$seconds"
  after=$(awk '{ print $14 + $15 }' "/proc/$pid/stat")
  awk -v what="$what" -v t="$ticks" -v a="$before" -v b="$after" -v s="$seconds" \
    'BEGIN { printf "%s: CPU over %d s %.2f %%", what, s, (b - a) / t / s * 100 }'
  awk '/VmRSS/ { printf ", memory (RSS) %.1f MB\n", $2 / 1024 }' "/proc/$pid/status"
  kill -TERM "$pid"
  wait "$pid" || true
  pid=""
}

measure "settings window open (Phone tab)" MORVEL_SHOW_SETTINGS=phone
measure "setup wizard open (Phone page, polling)" MORVEL_SHOW_SETUP=phone
