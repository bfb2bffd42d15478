#!/usr/bin/env bash
# Upload-pool benchmark: a full docferry run (server check, N uploads, one compile) against the
# stand-in Atelier server, which adds a fixed latency L to every request.
#
#   bench/upload_bench.sh [BUILD_DIR]        (default: build; needs docferry, fake_iris_server
#                                             and upload_bench built there)
#
# Small documents: N = 2000 at -concurrency W = 4 and 16 must take at most 1.10 x ceil(N/W) x L
# plus the folder scan (measured on its own with -dry-run).
# Large documents: N = 200 of 1 MB each, against the same ideal with L replaced by the measured
# time of one 1 MB upload, shows whether any request stalls. At W = 1 nothing competes for the
# processors; at W > 1 client and stand-in server share this machine's cores, so the ratio also
# shows how much of one upload is processor time rather than waiting; it is printed, not judged.
# Every run must make exactly 1 + N + 1 requests and open at most W + 1 connections.
# The ratios printed are (wall time - scan) / ideal, each from one run.
set -euo pipefail
cd "$(dirname "$0")/.."

build=$(cd "${1:-build}" && pwd)
docferry=$build/docferry
server=$build/fake_iris_server
helper=$build/upload_bench
for program in "$docferry" "$server" "$helper"; do
  [ -x "$program" ] || { echo "missing $program: build it first" >&2; exit 1; }
done

latency_ms=5
small_n=2000
large_n=200
large_bytes=1048576
limit=1.10
out=bench/out/upload
# shellcheck source=bench/scratch.sh
source bench/scratch.sh

now() { date +%s.%N; }
calc() { awk "BEGIN { printf \"%.3f\", $1 }"; }

# ---- documents (generated once, reused while their shape is unchanged) -------------------

generate() {
  local marker=$out/.generated-$small_n-$large_n-$large_bytes
  [ -f "$marker" ] && return
  rm -rf "$out"
  mkdir -p "$out/small" "$out/large"
  awk -v dir="$out/small" -v n="$small_n" 'BEGIN {
    for (i = 1; i <= n; i++) {
      file = sprintf("%s/B%04d.mac", dir, i)
      printf "B%04d ; benchmark routine %d\n  set x = %d\n  quit x\n", i, i, i > file
      close(file)
    }
  }'
  # 1 MB each: 80-byte lines (79 characters and a line feed).
  awk -v dir="$out/large" -v n="$large_n" -v bytes="$large_bytes" 'BEGIN {
    lines = int(bytes / 80)
    for (i = 1; i <= n; i++) {
      file = sprintf("%s/L%03d.mac", dir, i)
      head = sprintf("L%03d ; large benchmark routine", i)
      printf "%-79s\n", head > file
      for (j = 2; j <= lines; j++) printf "  set x(%07d) = \"%-58s\"\n", j, "payload line of the large routine" > file
      close(file)
    }
  }'
  touch "$marker"
}

# ---- the stand-in server ---------------------------------------------------------------

source bench/stand_in.sh

stat_of() { sed -E "s/.*\"$1\":([0-9]+).*/\1/" <<<"$2"; }

# ---- measurements ----------------------------------------------------------------------

# Seconds of a -dry-run over the folder: the scan and the listing, no server contacted.
scan_seconds() {
  local start end
  start=$(now)
  "$docferry" -dir "$1" -dry-run -endpoint http://127.0.0.1:9/api/atelier >/dev/null
  end=$(now)
  calc "$end - $start"
}

failures=0

# one_run DIR W: one timed sync against a fresh stand-in server; sets wall, requests and
# connections, or returns 1 when docferry failed.
one_run() {
  local dir=$1 w=$2 start end stats
  start_server --discard-content
  start=$(now)
  if ! "$docferry" -dir "$dir" -ns USER -endpoint "$url" -user u -pass p -concurrency "$w" >"$work/run.log" 2>&1; then
    tail -5 "$work/run.log" >&2
    stop_server
    return 1
  fi
  end=$(now)
  wall=$(calc "$end - $start")
  stats=$("$helper" stats "$url")
  stop_server
  requests=$(stat_of requests "$stats")
  connections=$(stat_of connections "$stats")
}

# run_sync DIR N W IDEAL_SECONDS SCAN_SECONDS LABEL [info]
# Times RUNS syncs (default 3) and judges the median; every run's request and connection counts
# must be right. With "info" the time ratio is reported but not judged.
run_sync() {
  local dir=$1 n=$2 w=$3 ideal=$4 scan=$5 label=$6 judge_time=${7:-judge}
  local walls=() verdict=PASS run
  for run in $(seq "${RUNS:-3}"); do
    if ! one_run "$dir" "$w"; then
      echo "docferry failed (W=$w, $label)" >&2
      failures=$((failures + 1))
      return
    fi
    walls+=("$wall")
    # Server information, N uploads, and the compile: its start and the poll that finds it done.
    [ "$requests" -eq $((n + 3)) ] || verdict=FAIL
    # W upload connections and the server information's, plus the fresh one a compile start
    # always gets (it is never sent over a reused connection that could turn out dead).
    [ "$connections" -le $((w + 2)) ] || verdict=FAIL
  done
  wall=$(printf '%s\n' "${walls[@]}" | sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }')
  local ratio
  ratio=$(calc "($wall - $scan) / $ideal")
  if [ "$judge_time" = judge ]; then
    awk "BEGIN { exit !($wall <= $limit * $ideal + $scan) }" || verdict=FAIL
  fi
  [ "$verdict" = PASS ] || failures=$((failures + 1))
  printf '%-28s W=%-2d median wall %6.3f s of %d = ratio %s x ideal %6.3f s + scan %5.3f s | requests %d (expect %d) | connections %d (at most %d) | %s\n' \
    "$label" "$w" "$wall" "${#walls[@]}" "$ratio" "$ideal" "$scan" "$requests" $((n + 3)) "$connections" $((w + 2)) \
    "$verdict$([ "$judge_time" = judge ] || echo ' (counts only)')"
}

generate
echo "Stand-in server latency L = ${latency_ms} ms per request; limit ${limit} x ideal + scan."

small_scan=$(scan_seconds "$out/small")
for w in 4 16; do
  ideal=$(calc "int(($small_n + $w - 1) / $w) * $latency_ms / 1000")
  run_sync "$out/small" "$small_n" "$w" "$ideal" "$small_scan" "$small_n small documents"
done

# The documents lie in this repository's work tree, so each deploy above also adds its uploads to
# the work tree's record of deploys (.git/docferry/deployed.json), which grows by one server per
# run (each stand-in listens on a new port). The same W=16 deploy from a copy outside any work
# tree shows what the record costs: printed, not judged.
cp -r "$out/small" "$work/small-outside"
insides=() outsides=()
for run in 1 2 3 4 5; do  # alternated, so that both see the machine in the same state
  one_run "$out/small" 16 && insides+=("$wall")
  one_run "$work/small-outside" 16 && outsides+=("$wall")
done
median() { printf '%s\n' "$@" | sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
inside=$(median "${insides[@]}")
outside=$(median "${outsides[@]}")
record_kb=$(( $(stat -c %s "$(git rev-parse --git-path docferry/deployed.json)" 2>/dev/null || echo 0) / 1024 ))
echo "W=16 small from the work tree (record of ${record_kb} KB) ${inside} s vs outside any work tree ${outside} s" \
  "(median of 5 each, alternated) = ratio $(calc "$inside / $outside")"

# The time of one 1 MB upload through the same client code, latency included (median of 21,
# after three warm-up uploads).
start_server --discard-content
one_upload=$("$helper" time-upload "$url" u p "$out/large/L001.mac" 21)
stop_server
echo "One 1 MB upload takes ${one_upload} s (median of 21, latency included)."
large_scan=$(scan_seconds "$out/large")
# W=1 isolates stalls: each request should take about as long as the single one measured.
ideal=$(calc "$large_n * $one_upload")
run_sync "$out/large" "$large_n" 1 "$ideal" "$large_scan" "$large_n documents of 1 MB"
# With more workers, client and stand-in server compete for this machine's processors, since
# most of a 1 MB upload is processor time on both sides: reported, not judged.
cores=$(nproc)
for w in 4 16; do
  ideal=$(calc "int(($large_n + $w - 1) / $w) * $one_upload")
  run_sync "$out/large" "$large_n" "$w" "$ideal" "$large_scan" "$large_n documents of 1 MB" info
done
echo "(1 MB runs with W > 1: time not judged; client and server share $cores processor(s) here.)"

if [ "$failures" -gt 0 ]; then
  echo "$failures measurement(s) outside the limits" >&2
  exit 1
fi
