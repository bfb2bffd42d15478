#!/usr/bin/env bash
# Pull benchmark, against the stand-in Atelier server with a latency L = 5 ms per request: a
# generated project of 5,000 documents (classes, a quarter of them persistent, and routines) is
# deployed once, then pulled back with -concurrency W = 4. All figures come from one run:
#
#  1. a pull into an empty folder (every document written as a new file);
#  2. a pull into that same, now up-to-date folder (every document read and found unchanged):
#     it must cost at most 1.2 x a -skip-unchanged deploy of the same tree that changes nothing;
#  3. peak RSS of either pull against a dry run of the pulled tree: at most 1.5 x.
#
#   bench/pull_bench.sh [BUILD_DIR]    (default: build)
#   RUNS=n   timed runs (default 3); the medians count
set -euo pipefail
cd "$(dirname "$0")/.."

build=$(cd "${1:-build}" && pwd)
docferry=$build/docferry
server=$build/fake_iris_server
for program in "$docferry" "$server"; do
  [ -x "$program" ] || { echo "missing $program: build it first" >&2; exit 1; }
done

n=5000
w=4
latency_ms=5
runs=${RUNS:-3}
scope='Bench.*.cls,R*.mac'

# shellcheck source=bench/scratch.sh
source bench/scratch.sh
# shellcheck source=bench/figures.sh
source bench/figures.sh
# shellcheck source=bench/stand_in.sh
source bench/stand_in.sh

failures=0

src=$work/src
python3 bench/project_gen.py "$src" "$n"
connection=(-ns USER -user u -pass p -concurrency "$w")
echo "Project: $n documents; stand-in latency L = ${latency_ms} ms; W = $w; pulled with -pull '$scope'."

first_walls=()
second_walls=()
same_walls=()
pull_rss=()
dry_rss=()
for run in $(seq "$runs"); do
  start_server
  timed "$work/deploy.log" -dir "$src" "${connection[@]}" -endpoint "$url"
  pulled=$work/pulled-$run
  mkdir -p "$pulled"
  timed "$work/first.log" -dir "$pulled" "${connection[@]}" -endpoint "$url" -pull "$scope"
  first_walls+=("$wall")
  first_rss=$rss
  grep -q "📊 $n written ($n new), 0 unchanged, 0 left alone" "$work/first.log" ||
    { echo "the first pull did not write every document" >&2; tail -3 "$work/first.log" >&2; exit 1; }
  timed "$work/second.log" -dir "$pulled" "${connection[@]}" -endpoint "$url" -pull "$scope"
  second_walls+=("$wall")
  pull_rss+=("$(( rss > first_rss ? rss : first_rss ))")
  grep -q "📊 0 written (0 new), $n unchanged, 0 left alone" "$work/second.log" ||
    { echo "the second pull did not find every document unchanged" >&2; tail -3 "$work/second.log" >&2; exit 1; }
  timed "$work/same.log" -dir "$pulled" "${connection[@]}" -endpoint "$url" -skip-unchanged
  same_walls+=("$wall")
  grep -q "📊 0 uploaded, $n unchanged, 0 failed" "$work/same.log" ||
    { echo "the deploy of the pulled tree was not a no-change run" >&2; tail -3 "$work/same.log" >&2; exit 1; }
  stop_server
  timed "$work/dry.log" -dir "$pulled" -dry-run
  dry_rss+=("$rss")
  echo "run $run: pull into empty ${first_walls[-1]} s; pull up to date ${second_walls[-1]} s; -skip-unchanged no change ${same_walls[-1]} s; peak RSS pull ${pull_rss[-1]} KiB, dry run ${dry_rss[-1]} KiB"
  rm -rf "$pulled"
done

first=$(median "${first_walls[@]}")
second=$(median "${second_walls[@]}")
same=$(median "${same_walls[@]}")
ratio=$(calc "$second / $same")
printf 'pull into an empty folder: median %.3f s\n' "$first"
printf 'up-to-date pull: median %.3f s / -skip-unchanged no-change run median %.3f s = %s (target <= 1.2): %s\n' \
  "$second" "$same" "$ratio" "$(verdict "$ratio <= 1.2")"
peak_pull=$(printf '%s\n' "${pull_rss[@]}" | sort -g | tail -1)
peak_dry=$(printf '%s\n' "${dry_rss[@]}" | sort -g | tail -1)
mem=$(calc "$peak_pull / $peak_dry")
printf 'peak RSS: pull %d KiB / dry run %d KiB = %s (target <= 1.5): %s\n' "$peak_pull" "$peak_dry" "$mem" \
  "$(verdict "$mem <= 1.5")"

[ -f "$work/failures" ] && failures=$((failures + $(wc -l <"$work/failures")))
if [ "$failures" -gt 0 ]; then
  echo "$failures figure(s) outside the targets" >&2
  exit 1
fi
