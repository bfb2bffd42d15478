#!/usr/bin/env bash
# A deploy in a CI log whose server dies halfway: 2,000 documents to the stand-in Atelier server
# (20 ms a request, 4 uploads at a time, about 10 s in all), standard error a file, progress
# lines every second (-stats 1s); the server is killed by its process id 3 s in.
#
#   bench/dead_server_bench.sh [BUILD_DIR]    (default: build; needs docferry and fake_iris_server)
#
# Prints, from one run: how many progress lines the log got before the server died (one a
# second is the aim), how many of the uploads left when it died were still attempted (the stop
# after 5 in a row without an answer: a handful, where every one used to be tried) and how long
# the program took to end after the kill, and the run's exit status (1 is expected).
set -euo pipefail
cd "$(dirname "$0")/.."

build=$(cd "${1:-build}" && pwd)
docferry=$build/docferry
server=$build/fake_iris_server
for program in "$docferry" "$server"; do
  [ -x "$program" ] || { echo "missing $program: build it first" >&2; exit 1; }
done

documents=2000
latency_ms=20
kill_after=3
# shellcheck source=bench/scratch.sh
source bench/scratch.sh
now() { date +%s.%N; }
calc() { awk "BEGIN { printf \"%.2f\", $1 }"; }

mkdir "$work/src"
awk -v dir="$work/src" -v n="$documents" 'BEGIN {
  for (i = 1; i <= n; i++) { file = sprintf("%s/D%04d.mac", dir, i); printf "D%04d\n  quit\n", i > file; close(file) }
}'

"$server" --port 0 --port-file "$work/port" --latency-ms "$latency_ms" --discard-content >/dev/null 2>&1 &
server_pid=$!
for _ in $(seq 100); do [ -s "$work/port" ] && break; sleep 0.05; done
port=$(cat "$work/port")

started=$(now)
"$docferry" -dir "$work/src" -endpoint "http://127.0.0.1:$port" -user u -pass p -stats 1s \
  -report "$work/report.json" >"$work/out.log" 2>"$work/err.log" &
client_pid=$!
sleep "$kill_after"
kill "$server_pid"
killed=$(now)
wait "$server_pid" 2>/dev/null || true
server_pid=""
status=0
wait "$client_pid" || status=$?
ended=$(now)

lines_before=$(awk -v limit="$kill_after" '/^📈 / { split($0, a, "elapsed "); t = a[2]; sub(/s$/, "", t); if (t + 0 < limit) n++ } END { print n + 0 }' "$work/err.log")
read -r uploaded failed skipped < <(python3 -c '
import json, sys
c = json.load(open(sys.argv[1]))["counts"]
print(c["uploaded"], c["failed"], c["skipped"])' "$work/report.json")
left=$((failed + skipped))

echo "documents: $documents, latency ${latency_ms} ms, server killed after ${kill_after} s"
echo "progress lines on standard error before the kill: $lines_before (aim: $((kill_after - 1)): one a second, at 1 s, 2 s, ...)"
echo "uploaded before the kill: $uploaded; left when it died: $left"
echo "attempted after the kill: $failed of $left ($(calc "$failed / $left * 100") %); not attempted: $skipped"
echo "program ended $(calc "$ended - $killed") s after the kill ($(calc "$ended - $started") s in all); exit status $status"
grep -m1 'Error executing pipeline' "$work/err.log" | cut -c1-160
