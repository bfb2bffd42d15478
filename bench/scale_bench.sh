#!/usr/bin/env bash
# Scale benchmark: the same generated project (bench/project_gen.py) at 2,000 and at 20,000
# documents, against the stand-in Atelier server with no added latency, at -concurrency 4. For
# each size, on a fresh server: a full deploy, a -skip-unchanged run that finds nothing to do,
# and a -plan. All figures come from one run of this script:
#
#  1. time per document at 20,000 against that at 2,000, for each of the three runs: at most
#     1.3 x (a run that grows faster than its tree has work that is not per document);
#  2. memory per added document: (peak RSS at 20,000 - peak RSS at 2,000) / 18,000 documents,
#     for each run: under 2 KB. Printed beside it: how much of that is the file's own text (the
#     generated files hold about 1.9 KB each), which a run holds from the scan to the end.
#
#   bench/scale_bench.sh [BUILD_DIR]     (default: build)
#   RUNS=n   rounds of the three runs at each size (default 1); the medians count
set -euo pipefail
cd "$(dirname "$0")/.."

build=$(cd "${1:-build}" && pwd)
docferry=$build/docferry
server=$build/fake_iris_server
for program in "$docferry" "$server" /usr/bin/time; do
  [ -x "$program" ] || { echo "missing $program: build or install it first" >&2; exit 1; }
done

small=2000
large=20000
latency_ms=0
runs=${RUNS:-1}
# shellcheck source=bench/scratch.sh
source bench/scratch.sh
# shellcheck source=bench/figures.sh
source bench/figures.sh
# shellcheck source=bench/stand_in.sh
source bench/stand_in.sh

common=(-ns USER -user u -pass p -concurrency 4)
kinds=(deploy same plan)
declare -A walls peaks text_bytes
echo "Project at $small and $large documents; stand-in without added latency; -concurrency 4; $runs round(s)."
for n in $small $large; do
  python3 bench/project_gen.py "$work/tree-$n" "$n"
  text_bytes[$n]=$(find "$work/tree-$n" -type f -printf '%s\n' | awk '{ s += $1 } END { print s }')
  deploy=() same=() plan=() deploy_rss=() same_rss=() plan_rss=()
  for run in $(seq "$runs"); do
    start_server
    timed "$work/deploy.log" -dir "$work/tree-$n" "${common[@]}" -endpoint "$url"
    deploy+=("$wall") deploy_rss+=("$rss")
    # The stand-in builds each document's answer text on its first read: one untimed read first.
    "$docferry" -dir "$work/tree-$n" "${common[@]}" -endpoint "$url" -skip-unchanged >"$work/warm.log" 2>&1
    timed "$work/same.log" -dir "$work/tree-$n" "${common[@]}" -endpoint "$url" -skip-unchanged
    same+=("$wall") same_rss+=("$rss")
    grep -q "📊 0 uploaded, $n unchanged, 0 failed" "$work/same.log" ||
      { echo "the no-change run at $n documents changed something" >&2; tail -3 "$work/same.log" >&2; exit 1; }
    timed "$work/plan.log" -dir "$work/tree-$n" "${common[@]}" -endpoint "$url" -plan
    plan+=("$wall") plan_rss+=("$rss")
    stop_server
    echo "$n documents, round $run: deploy ${deploy[-1]} s ${deploy_rss[-1]} KiB; no-change ${same[-1]} s" \
      "${same_rss[-1]} KiB; -plan ${plan[-1]} s ${plan_rss[-1]} KiB"
  done
  walls[deploy-$n]=$(median "${deploy[@]}") peaks[deploy-$n]=$(median "${deploy_rss[@]}")
  walls[same-$n]=$(median "${same[@]}") peaks[same-$n]=$(median "${same_rss[@]}")
  walls[plan-$n]=$(median "${plan[@]}") peaks[plan-$n]=$(median "${plan_rss[@]}")
  rm -rf "$work/tree-$n"
done

added=$((large - small))
# The run holds every file's text: that share of the memory grows with the files, not the count.
text_per_document=$(calc "(${text_bytes[$large]} - ${text_bytes[$small]}) / $added")
for kind in "${kinds[@]}"; do
  label=$kind
  [ "$kind" = same ] && label="no-change"
  [ "$kind" = plan ] && label="-plan"
  per_small=$(calc "${walls[$kind-$small]} * 1000000 / $small")
  per_large=$(calc "${walls[$kind-$large]} * 1000000 / $large")
  ratio=$(calc "$per_large / $per_small")
  bytes=$(calc "(${peaks[$kind-$large]} - ${peaks[$kind-$small]}) * 1024 / $added")
  echo "$label: time per document $per_large us at $large / $per_small us at $small = $ratio (target <= 1.3):" \
    "$(verdict "$ratio <= 1.3")"
  echo "$label: peak RSS ${peaks[$kind-$large]} KiB at $large, ${peaks[$kind-$small]} KiB at $small:" \
    "$bytes bytes per added document (target < 2048): $(verdict "$bytes < 2048");" \
    "of which the file's text $text_per_document bytes, the rest $(calc "$bytes - $text_per_document")"
done
[ ! -f "$work/failures" ]
