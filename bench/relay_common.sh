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

rate() { sed -n 's/^Requests\/sec: *\([0-9.]*\).*/\1/p' "$1"; }
p99() { sed -n 's/^ *99% *\(.*\)$/\1/p' "$1"; }
# compare_requests LABEL DIRECT_URL RELAYED_URL [CONNECTIONS]: wrk from 32 connections (or the
# number given), the two alternating.
compare_requests() {
  local best_direct=0 best_relay=0 bd=1 br=1 d r i c=${4:-32} t
  t=$((c < 4 ? c : 4))
  for i in $(seq 1 "$runs"); do
    wrk -t"$t" -c"$c" -d"$duration" --latency "$2" >"$work/direct.$i" 2>&1
    wrk -t"$t" -c"$c" -d"$duration" --latency -H "$node_host" "$3" >"$work/relay.$i" 2>&1
    d=$(rate "$work/direct.$i"); r=$(rate "$work/relay.$i")
    echo "run $i: direct $d req/s (p99 $(p99 "$work/direct.$i")), relayed $r req/s (p99 $(p99 "$work/relay.$i"))"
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
