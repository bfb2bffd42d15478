#!/usr/bin/env bash
# Incremental-deploy benchmark, against the stand-in Atelier server with a latency L = 5 ms per
# request, over a generated project of 2,000 documents (classes, a quarter of them persistent,
# and routines), at -concurrency W = 4. All figures come from one run of this script:
#
#  1. a full deploy of the 2,000 documents (every upload, one compile): the reference time;
#  2. a redeploy with -skip-unchanged and nothing changed: it must make 1 server-information
#     request + ceil(2000 / batch) reads, no upload and no compile, and take at most 0.05 x
#     the full deploy's time;
#  3. peak RSS of that redeploy against a dry run of the same tree: at most 1.5 x;
#  4. the same redeploy with 10 documents changed: exactly 10 uploads and one compile of
#     those 10 names;
#  5. the reading step alone at several batch sizes (how the batch size was chosen).
#
#   bench/incremental_bench.sh [BUILD_DIR]                (default: build)
#   bench/incremental_bench.sh [BUILD_DIR] --long-compile
#       only the long-compile check: a compile that takes 90 s (COMPILE_SECONDS) on the
#       stand-in server must end with exit 0, every console line printed within 1 s of the poll
#       that brought it.
#   RUNS=n   timed runs of steps 1-3 (default 3); the medians count
set -euo pipefail
cd "$(dirname "$0")/.."

build=$(cd "${1:-build}" && pwd)
mode=${2:-}
docferry=$build/docferry
server=$build/fake_iris_server
helper=$build/incremental_bench
for program in "$docferry" "$server" "$helper"; do
  [ -x "$program" ] || { echo "missing $program: build it first" >&2; exit 1; }
done

n=2000
w=4
latency_ms=5
batch=200   # the names limit of a read batch in the product (BatchLimits)
runs=${RUNS:-3}
out=bench/out/incremental
# shellcheck source=bench/scratch.sh
source bench/scratch.sh
# shellcheck source=bench/figures.sh
source bench/figures.sh

# ---- the project (generated once) -----------------------------------------------------------

generate() {
  local marker=$out/.generated-$n
  [ -f "$marker" ] && return
  rm -rf "$out"
  mkdir -p "$out/src"
  python3 bench/project_gen.py "$out/src" "$n"
  touch "$marker"
}

# ---- the stand-in server ----------------------------------------------------------------------

source bench/stand_in.sh

# stat NAME: a number from the server's statistics (0 when absent).
stat() {
  "$helper" stats "$url" | python3 -c "import json, sys; print(json.load(sys.stdin).get('$1', 0))"
}

generate
src=$(cd "$out/src" && pwd)

if [ "$mode" = --long-compile ]; then
  seconds=${COMPILE_SECONDS:-90}
  small=$work/small
  mkdir -p "$small"
  cp "$src"/pkg0[0-2]/*.mac "$small"/ 2>/dev/null || true
  files=$(ls "$small" | wc -l)
  echo "Deploying $files routines into a stand-in server whose compiles take ${seconds} s..."
  if "$helper" long-compile "$docferry" "$seconds" "$small"; then
    echo "long compile: PASS (exit 0, every console line printed within 1 s of its poll)"
  else
    echo "long compile: FAIL" >&2
    exit 1
  fi
  exit 0
fi

failures=0
# verdict CONDITION: PASS or FAIL; a FAIL is counted in the file $work/failures, since
# verdicts are printed from within command substitutions.
common=(-dir "$src" -ns USER -user u -pass p -concurrency "$w")

echo "Project: $n documents in $src; stand-in latency L = ${latency_ms} ms; W = $w; read batch = $batch names."

# 1-3. Full deploys and no-change redeploys, alternating, each against a freshly deployed server.
full_walls=()
same_walls=()
same_rss=()
dry_rss=()
for run in $(seq "$runs"); do
  start_server
  timed "$work/full.log" "${common[@]}" -endpoint "$url"
  full_walls+=("$wall")
  before=$(stat requests)
  timed "$work/same.log" "${common[@]}" -endpoint "$url" -skip-unchanged
  same_walls+=("$wall")
  same_rss+=("$rss")
  after=$(stat requests)
  docs=$(stat kind_docs)
  uploads=$(stat kind_upload)
  starts=$(( $(stat kind_work_start) + $(stat kind_compile) ))
  stop_server
  timed "$work/dry.log" -dir "$src" -dry-run
  dry_rss+=("$rss")
  echo "run $run: full deploy ${full_walls[-1]} s; no-change redeploy ${same_walls[-1]} s, $((after - before)) requests, peak RSS ${same_rss[-1]} KiB; dry run peak RSS ${dry_rss[-1]} KiB"
done
expected_reads=$(( (n + batch - 1) / batch ))
grep -q "📊 0 uploaded, $n unchanged, 0 failed" "$work/same.log" || { echo "the redeploy did not find every document unchanged" >&2; tail -3 "$work/same.log" >&2; failures=$((failures + 1)); }
full=$(median "${full_walls[@]}")
same=$(median "${same_walls[@]}")
ratio=$(calc "$same / $full")
printf 'no-change redeploy requests: %d (expect 1 + %d reads); reads %d, uploads after the full deploy %d, compiles %d (expect %d reads, %d uploads, 1 compile from the full deploy): %s\n' \
  "$((after - before))" "$expected_reads" "$docs" "$((uploads - n))" "$starts" "$expected_reads" 0 \
  "$(verdict "$((after - before)) == 1 + $expected_reads && $docs == $expected_reads && $uploads == $n && $starts == 1")"
printf 'no-change redeploy wall: median %.3f s / full deploy median %.3f s = %s (target <= 0.05): %s\n' \
  "$same" "$full" "$ratio" "$(verdict "$ratio <= 0.05")"
peak_same=$(printf '%s\n' "${same_rss[@]}" | sort -g | tail -1)
peak_dry=$(printf '%s\n' "${dry_rss[@]}" | sort -g | tail -1)
mem=$(calc "$peak_same / $peak_dry")
printf 'peak RSS: redeploy %d KiB / dry run %d KiB = %s (target <= 1.5): %s\n' "$peak_same" "$peak_dry" "$mem" \
  "$(verdict "$mem <= 1.5")"

# 4. Ten documents changed: nine routines and one persistent class, whose server copy holds
# the Storage section the full deploy's compile added.
changed=$work/changed
cp -r "$src" "$changed"
names=()
for i in $(seq 0 8); do
  k=$((i * 198 + 1))   # odd: a routine
  printf '  ; changed by the benchmark\n' >>"$(printf '%s/pkg%02d/R%04d.mac' "$changed" $((k % 20)) "$k")"
  names+=("$(printf 'R%04d.mac' "$k")")
done
k=8
sed -i 's/default text 0"/default text zero"/' "$(printf '%s/pkg%02d/C%04d.cls' "$changed" $((k % 20)) "$k")"
names+=("$(printf 'Bench.P%02d.C%04d.cls' $((k % 20)) "$k")")
start_server
timed "$work/full.log" "${common[@]}" -endpoint "$url"
before_uploads=$(stat kind_upload)
before_starts=$(stat kind_work_start)
timed "$work/ten.log" -dir "$changed" -ns USER -user u -pass p -concurrency "$w" -endpoint "$url" -skip-unchanged
uploads=$(( $(stat kind_upload) - before_uploads ))
starts=$(( $(stat kind_work_start) - before_starts ))
compiled=$("$helper" stats "$url" | python3 -c "import json, sys; print(' '.join(sorted(json.load(sys.stdin)['last_compile'])))")
want=$(printf '%s\n' "${names[@]}" | sort | tr '\n' ' ' | sed 's/ $//')
stop_server
printf 'ten changed: %s s; uploads %d (expect 10), compiles %d (expect 1), compiled names are the changed ones: %s: %s\n' \
  "$wall" "$uploads" "$starts" "$([ "$compiled" = "$want" ] && echo yes || echo "no ($compiled)")" \
  "$(verdict "$uploads == 10 && $starts == 1")"
[ "$compiled" = "$want" ] || failures=$((failures + 1))

# 5. The reading step alone, by batch size (W = 4, L = 5 ms, the same deployed server).
start_server
timed "$work/full.log" "${common[@]}" -endpoint "$url" -compile=false
echo "reading step alone, by names per batch:"
"$helper" batch-sweep "$url" u p "$src" "$w" 25 50 100 200 400 1000 2000
stop_server

[ -f "$work/failures" ] && failures=$((failures + $(wc -l <"$work/failures")))
if [ "$failures" -gt 0 ]; then
  echo "$failures figure(s) outside the targets" >&2
  exit 1
fi
