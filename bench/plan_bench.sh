#!/usr/bin/env bash
# Plan and prune benchmark, against the stand-in Atelier server with a latency of 5 ms per
# request: the server holds 5,000 documents (a full deploy of a generated project), the tree
# 4,990 of them (10 dropped), at -concurrency 4. All figures come from one run of this script:
#
#  1. -plan against a -skip-unchanged run that finds nothing to do: at most 1.1 x its time;
#  2. -skip-unchanged -prune deleting the 10 documents: at most 2 requests more than the
#     no-change run, plus the one docnames listing;
#  3. the diff of a 20,000-line class with one changed line: well under 100 ms.
#
#   bench/plan_bench.sh [BUILD_DIR]     (default: build)
#   RUNS=n   rounds, each on a freshly deployed server (default 3)
#   PAIRS=n  -plan and no-change runs per round, in alternating order (default 6); the medians
#            over all rounds count
set -euo pipefail
cd "$(dirname "$0")/.."

build=$(cd "${1:-build}" && pwd)
docferry=$build/docferry
server=$build/fake_iris_server
for program in "$docferry" "$server" "$build/diff_bench"; do
  [ -x "$program" ] || { echo "missing $program: build it first" >&2; exit 1; }
done

n=5000
dropped=10
latency_ms=5
runs=${RUNS:-3}
pairs=${PAIRS:-6}
# shellcheck source=bench/scratch.sh
source bench/scratch.sh
# shellcheck source=bench/figures.sh
source bench/figures.sh

# The project: classes (one in four persistent) and routines, in 20 folders.
python3 bench/project_gen.py "$work/full" "$n"
cp -r "$work/full" "$work/tree"
for i in $(seq 1 $dropped); do
  k=$((i * 487))
  if [ $((k % 2)) -eq 0 ]; then name=$(printf 'C%04d.cls' "$k"); else name=$(printf 'R%04d.mac' "$k"); fi
  rm "$(printf '%s/pkg%02d/%s' "$work/tree" $((k % 20)) "$name")"
done
scope='Bench.*.cls,R*.mac'

source bench/stand_in.sh
stat() {
  python3 -c "import json, sys, urllib.request; print(json.load(urllib.request.urlopen(sys.argv[1] + '/_fake/stats')).get(sys.argv[2], 0))" "$url" "$1"
}
wall=0
timed() {
  local log=$1 start end status=0
  shift
  start=$EPOCHREALTIME
  "$docferry" "$@" >"$log" 2>&1 || status=$?
  end=$EPOCHREALTIME
  if [ "$status" -ne 0 ]; then tail -5 "$log" >&2; echo "docferry failed ($status): $*" >&2; exit 1; fi
  wall=$(calc "$end - $start")
}

common=(-ns USER -user u -pass p -concurrency 4)
echo "Server: $n documents; tree: $((n - dropped)); stand-in latency ${latency_ms} ms; -concurrency 4; $runs rounds."
same_walls=()
plan_walls=()
prune_plan_walls=()
for run in $(seq "$runs"); do
  start_server
  "$docferry" -dir "$work/full" "${common[@]}" -endpoint "$url" >"$work/deploy.log" 2>&1
  # The stand-in builds each document's answer text on its first read: one untimed read first,
  # so that neither timed run pays for it.
  "$docferry" -dir "$work/tree" "${common[@]}" -endpoint "$url" -skip-unchanged >"$work/warm.log" 2>&1
  r0=$(stat requests)
  timed "$work/same.log" -dir "$work/tree" "${common[@]}" -endpoint "$url" -skip-unchanged
  same_walls+=("$wall")
  r1=$(stat requests)
  # Runs of a fraction of a second on a shared machine: several of each, in alternating order.
  for pair in $(seq "$pairs"); do
    if [ $((pair % 2)) -eq 0 ]; then
      timed "$work/same.log" -dir "$work/tree" "${common[@]}" -endpoint "$url" -skip-unchanged
      same_walls+=("$wall")
    fi
    timed "$work/plan.log" -dir "$work/tree" "${common[@]}" -endpoint "$url" -plan
    plan_walls+=("$wall")
    timed "$work/plan_prune.log" -dir "$work/tree" "${common[@]}" -endpoint "$url" -plan -prune "$scope"
    prune_plan_walls+=("$wall")
    if [ $((pair % 2)) -eq 1 ]; then
      timed "$work/same.log" -dir "$work/tree" "${common[@]}" -endpoint "$url" -skip-unchanged
      same_walls+=("$wall")
    fi
  done
  r2=$(stat requests)
  listings0=$(stat kind_docnames)
  timed "$work/prune.log" -dir "$work/tree" "${common[@]}" -endpoint "$url" -skip-unchanged -prune "$scope"
  r3=$(stat requests)
  listings=$(( $(stat kind_docnames) - listings0 ))
  deletes=$(stat kind_delete)
  left=$(stat documents)
  uploads=$(stat kind_upload)
  stop_server
  same_requests=$((r1 - r0))
  prune_requests=$((r3 - r2))
  echo "round $run: no-change run $(median "${same_walls[@]}") s ($same_requests requests); -plan $(median "${plan_walls[@]}") s; -plan -prune $(median "${prune_plan_walls[@]}") s (medians so far); -skip-unchanged -prune $prune_requests requests ($listings listing, $deletes deletion requests), $left documents left"
done
grep -q "🧾 Plan: 0 new, 0 changed, $((n - dropped)) unchanged, $dropped to delete" "$work/plan_prune.log" ||
  { echo "the plan did not find $dropped documents to delete" >&2; tail -3 "$work/plan_prune.log" >&2; echo x >>"$work/failures"; }
same=$(median "${same_walls[@]}")
plan=$(median "${plan_walls[@]}")
plan_prune=$(median "${prune_plan_walls[@]}")
ratio=$(calc "$plan / $same")
ratio_prune=$(calc "$plan_prune / $same")
printf -- '-plan: median %.3f s / no-change -skip-unchanged median %.3f s = %s (target <= 1.1): %s\n' "$plan" "$same" "$ratio" "$(verdict "$ratio <= 1.1")"
printf -- '-plan -prune (one more request, the listing): median %.3f s / %.3f s = %s\n' "$plan_prune" "$same" "$ratio_prune"
extra=$((prune_requests - same_requests))
printf -- 'prune of %d documents: %d requests more than the no-change run (%d listing + %d deletion requests; target <= 1 listing + 2), %d documents left (expect %d), uploads %d (expect %d, the full deploy only): %s\n' \
  "$dropped" "$extra" "$listings" "$deletes" "$left" "$((n - dropped))" "$uploads" "$n" \
  "$(verdict "$extra <= 3 && $listings == 1 && $deletes <= 2 && $left == $((n - dropped)) && $uploads == $n")"
"$build/diff_bench" 20000 || echo x >>"$work/failures"
# No file means no figure missed (cat would fail, and pipefail end the script).
failures=0
[ -f "$work/failures" ] && failures=$(wc -l <"$work/failures")
[ "$failures" -eq 0 ] || { echo "$failures figure(s) missed" >&2; exit 1; }
