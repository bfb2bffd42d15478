#!/usr/bin/env bash
# Unit-test benchmark: a tree of 200 test classes of 10 methods each (one method in seven fails),
# whose results the stand-in server hands out over 20 polls. All figures come from one run:
#  1. peak memory of a deploy with -test (and -report, -junit) against the same deploy without
#     -test: the ratio of the medians must stay under 1.2;
#  2. docferry's own CPU time for reading and reporting the results (unittest_bench, which runs
#     the tests stage alone in-process against the same load): under 0.2 s;
#  3. peak memory of a deploy with -test, -report and -junit against a server that hands out
#     100,000 new results per poll with Retry-After: 0 and never ends: under 500 MB (the run
#     stops at the most results it keeps, or at -test-timeout $FLOOD_TIMEOUT).
#
#   bench/unittest_bench.sh [BUILD_DIR]     (default: build)
#   RUNS=n   deploys with and without -test, in alternating order (default 3)
#   FLOOD_TIMEOUT=d   -test-timeout of the third part (default 40s)
set -euo pipefail
cd "$(dirname "$0")/.."

build=$(cd "${1:-build}" && pwd)
docferry=$build/docferry
server=$build/fake_iris_server
helper=$build/unittest_bench
for program in "$docferry" "$server" "$helper" /usr/bin/time; do
  [ -x "$program" ] || { echo "missing $program: build it first (or install the time package)" >&2; exit 1; }
done

classes=200
methods=10
polls=20
runs=${RUNS:-3}
latency_ms=0
# shellcheck source=bench/scratch.sh
source bench/scratch.sh
# shellcheck source=bench/figures.sh
source bench/figures.sh
# shellcheck source=bench/stand_in.sh
source bench/stand_in.sh

server_args=(--test-polls "$polls")
mkdir -p "$work/tree/Bench/Tests"
for c in $(seq 0 $((classes - 1))); do
  printf 'Class Bench.Tests.C%d Extends %%UnitTest.TestCase\n{\n}\n' "$c" >"$work/tree/Bench/Tests/C$c.cls"
  class_arg="Bench.Tests.C$c:"
  for m in $(seq 0 $((methods - 1))); do
    ending=pass
    [ $(((c * methods + m) % 7)) -eq 0 ] && ending=fail
    class_arg+="M$m=$ending"
    [ "$m" -lt $((methods - 1)) ] && class_arg+=","
  done
  server_args+=(--test-class "$class_arg")
done

# A deploy of the tree to a fresh server; the load with -test fails on purpose (exit 1).
timed_max_status=1
deploy() {
  start_server "${server_args[@]}"
  timed "$@" -dir "$work/tree" -ns USER -user u -pass p -endpoint "$url" \
    -report "$work/report.json" -junit "$work/junit.xml"
  stop_server
}
without=()
with=()
for _ in $(seq 1 "$runs"); do
  deploy "$work/without.log"
  without+=("$rss")
  deploy "$work/with.log" -test 'Bench.Tests.*'
  with+=("$rss")
  grep -q "^❌ Tests: " "$work/with.log" || { tail -5 "$work/with.log" >&2; echo "the tests did not run" >&2; exit 1; }
done
without_kb=$(median "${without[@]}")
with_kb=$(median "${with[@]}")
ratio=$(calc "$with_kb / $without_kb")
printf -- '%d classes x %d methods over %d polls, median of %d deploys each:\n' "$classes" "$methods" "$polls" "$runs"
printf -- 'peak memory without -test %d KB, with -test %d KB = %s x (target < 1.2): %s\n' \
  "$without_kb" "$with_kb" "$ratio" "$(verdict "$ratio < 1.2")"

"$helper" "$classes" "$methods" "$polls" | tee "$work/cpu.log" || echo x >>"$work/failures"

# A server gone wrong: results for ever, as fast as they are asked for.
server_args=(--test-flood 100000 --retry-after 0)
timed_max_status=1
deploy "$work/flood.log" -q -test 'Bench.Tests.C0' -test-timeout "${FLOOD_TIMEOUT:-40s}"
flood_mb=$(calc "$rss / 1024")
printf -- 'endless results (100,000 per poll, Retry-After: 0): peak memory %s MB (target < 500), ended: %s\n' \
  "$flood_mb" "$(grep -a -m1 -o '^❌ Tests[^:]*: .\{0,90\}' "$work/flood.log" || tail -1 "$work/flood.log")"
printf -- 'verdict: %s\n' "$(verdict "$flood_mb < 500")"
[ ! -e "$work/failures" ]
