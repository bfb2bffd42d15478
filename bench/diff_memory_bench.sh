#!/usr/bin/env bash
# -diff cost benchmark, against the stand-in Atelier server on 127.0.0.1. All figures come
# from one run of this script:
#
#  1. peak memory of -plan -diff over a project whose every line changed, against the same
#     -plan without -diff: at most 2 x;
#  2. -plan -diff of one document of 300,000 lines, every line changed: the time it adds to the
#     same -plan without -diff. The diff is bounded, so what it adds is its second read of the
#     server's copy, at most the plan's own time (it was minutes, growing with the square);
#  3. SIGTERM during that -plan -diff on the project: the run ends within 3 s.
#
#   bench/diff_memory_bench.sh [BUILD_DIR]     (default: build)
#   N=n  documents in the project (default 10000, about 20 MB)
set -euo pipefail
cd "$(dirname "$0")/.."

build=$(cd "${1:-build}" && pwd)
docferry=$build/docferry
server=$build/fake_iris_server
for program in "$docferry" "$server" /usr/bin/time; do
  [ -x "$program" ] || { echo "missing $program: build it first (or install the time package)" >&2; exit 1; }
done

n=${N:-10000}
latency_ms=0
# shellcheck source=bench/scratch.sh
source bench/scratch.sh
# shellcheck source=bench/figures.sh
source bench/figures.sh
# shellcheck source=bench/stand_in.sh
source bench/stand_in.sh

# peak_kb LOG ARGS...: runs docferry, prints its peak resident memory in KB.
peak_kb() {
  local log=$1
  shift
  /usr/bin/time -f '%M' -o "$work/peak" "$docferry" "$@" >"$log" 2>&1 ||
    { tail -5 "$log" >&2; echo "docferry failed: $*" >&2; exit 1; }
  cat "$work/peak"
}

python3 bench/project_gen.py "$work/tree" "$n"
common=(-ns USER -user u -pass p -concurrency 4)
start_server
"$docferry" -dir "$work/tree" "${common[@]}" -endpoint "$url" -compile=false >"$work/deploy.log" 2>&1 ||
  { tail -5 "$work/deploy.log" >&2; exit 1; }
# Every line of every document changes (a reformat): the largest diffs a project can have.
find "$work/tree" -type f -exec sed -i 's/ /  /g' {} +
bytes=$(du -sb "$work/tree" | cut -f1)

plan_kb=$(peak_kb "$work/plan.log" -dir "$work/tree" "${common[@]}" -endpoint "$url" -plan)
diff_kb=$(peak_kb "$work/diff.log" -dir "$work/tree" "${common[@]}" -endpoint "$url" -plan -diff)
diff_bytes=$(wc -c <"$work/diff.log")
grep -q "🧾 Plan: 0 new, $n changed" "$work/diff.log" || { echo "the plan did not find $n changed documents" >&2; tail -3 "$work/diff.log" >&2; exit 1; }
ratio=$(calc "$diff_kb / $plan_kb")
printf -- '%d documents (%d bytes), every line changed: -plan peak %d KB, -plan -diff peak %d KB (%d bytes of output) = %s x (target <= 2): %s\n' \
  "$n" "$bytes" "$plan_kb" "$diff_kb" "$diff_bytes" "$ratio" "$(verdict "$ratio <= 2")"

# SIGTERM a while into the diffs: the run must end within 3 s of it.
"$docferry" -dir "$work/tree" "${common[@]}" -endpoint "$url" -plan -diff >"$work/term.log" 2>&1 &
run_pid=$!
sleep 0.5
sent=$EPOCHREALTIME
kill -TERM "$run_pid"
status=0
wait "$run_pid" || status=$?
took=$(calc "$EPOCHREALTIME - $sent")
printf -- 'SIGTERM 0.5 s into -plan -diff: ended after %s s with status %d (target <= 3 s, 143): %s\n' \
  "$took" "$status" "$(verdict "$took <= 3 && $status == 143")"
stop_server

# One document of 300,000 lines, every line different on the server.
mkdir -p "$work/long"
python3 -c "
import sys
with open(sys.argv[1], 'w') as f:
    f.write('ROUTINE Long\n')
    for i in range(300000): f.write(' set x(%d) = %d\n' % (i, i))
" "$work/long/Long.mac"
start_server
"$docferry" -dir "$work/long" "${common[@]}" -endpoint "$url" -compile=false >"$work/long_deploy.log" 2>&1
sed -i 's/ = / =  /' "$work/long/Long.mac"
# The same -plan without -diff reads and compares the document too: the difference is the diff's.
start=$EPOCHREALTIME
"$docferry" -dir "$work/long" "${common[@]}" -endpoint "$url" -plan >"$work/long_plan.log" 2>&1
plan_took=$(calc "$EPOCHREALTIME - $start")
start=$EPOCHREALTIME
"$docferry" -dir "$work/long" "${common[@]}" -endpoint "$url" -plan -diff >"$work/long.log" 2>&1
took=$(calc "$EPOCHREALTIME - $start")
stop_server
added=$(calc "$took - $plan_took")
printf -- '-plan -diff of a 300,000-line document, every line changed: %s s, -plan alone %s s: the diff adds %s s (target <= the plan'"'"'s own time): %s\n  %s\n' \
  "$took" "$plan_took" "$added" "$(verdict "$added <= $plan_took")" "$(grep -m1 'too large' "$work/long.log" || echo 'no bound line printed')"

# No file means no figure missed (cat would fail, and pipefail end the script).
failures=0
[ -f "$work/failures" ] && failures=$(wc -l <"$work/failures")
[ "$failures" -eq 0 ] || { echo "$failures figure(s) missed" >&2; exit 1; }
