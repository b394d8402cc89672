# Sourced by the API benchmarks: generates the 100,000-track library in a scratch folder (with
# api_library_bench from $bin), starts `morvel serve` on it on a port of its own, waits for the
# start-up scans and puts back the track states they changed. Sets $work, $pid and $base; the
# caller's EXIT trap runs `api_cleanup`. $writer, when set, is a background job stopped with the rest.
command -v sqlite3 >/dev/null || { echo "sqlite3 is not installed (apt-get install sqlite3)"; exit 1; }

work=$(mktemp -d)
pid=""
writer=""
api_cleanup() {
  [[ -n "$writer" ]] && kill "$writer" 2>/dev/null || true
  [[ -n "$pid" ]] && kill -TERM "$pid" 2>/dev/null || true
  sleep 0.3
  rm -rf "$work"
}
trap api_cleanup EXIT
"$bin/api_library_bench" "$work"
# The server scans its folders as it starts; the generated rows have no files, so that scan marks
# them all missing. Their states are kept here and put back once the scans are done.
sqlite3 "$work/data/morvel.db" "ATTACH '$work/states.db' AS s; CREATE TABLE s.states (id TEXT PRIMARY KEY, state TEXT);
  INSERT INTO s.states SELECT id, state FROM tracks;"

HOME=$work MORVEL_LOG=morvel=info "$bin/morvel" --config "$work/config" --data "$work/data" serve >"$work/serve.log" 2>&1 &
pid=$!
port=""
for _ in $(seq 1 500); do
  port=$(sed -n 's|.*listening on http://127.0.0.1:\([0-9]*\).*|\1|p' "$work/serve.log")
  [[ -n "$port" ]] && break
  sleep 0.01
done
[[ -n "$port" ]] || { echo "the server did not start:"; cat "$work/serve.log"; exit 1; }
base=http://127.0.0.1:$port
for _ in $(seq 1 3000); do
  [[ $(grep -c "scanned folder=" "$work/serve.log") -ge 2 ]] && break
  sleep 0.01
done
[[ $(grep -c "scanned folder=" "$work/serve.log") -ge 2 ]] || { echo "the start-up scans did not end:"; cat "$work/serve.log"; exit 1; }
sqlite3 "$work/data/morvel.db" "PRAGMA busy_timeout=5000; ATTACH '$work/states.db' AS s;
  UPDATE tracks SET state = st.state FROM s.states AS st WHERE st.id = tracks.id AND tracks.state = 'missing'
  AND st.state != 'missing';" >/dev/null

