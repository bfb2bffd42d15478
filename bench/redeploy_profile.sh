#!/usr/bin/env bash
# Where the time of a no-change redeploy and of a -plan goes, counted in instructions
# (valgrind --tool=callgrind), which unlike wall-clock times do not swing with the machine's
# load. Against the stand-in Atelier server (latency 5 ms per request), over a generated project
# of N documents (default 1,000) at -concurrency 4, it profiles the docferry process of:
#   1. a full deploy of the tree;
#   2. a -skip-unchanged redeploy that finds nothing to do (after one untimed warm-up read,
#      as the stand-in builds each answer's text on its first read);
#   3. a -plan of the same tree;
# and prints each run's total, the ratios, and the share of the main parts of a no-change run.
#
#   bench/redeploy_profile.sh [BUILD_DIR] [N]     (default: build, 1000)
#   KEEP=DIR  keeps the callgrind files in DIR (for callgrind_annotate)
#
# Measured on a 1,000-document tree (about 4 MB of text, 5 batches of 200 names): full deploy
# 427 M instructions, no-change redeploy 120 M (0.28 x), -plan 118 M (0.98 x the no-change run:
# a plan does no work beyond the same reads). Of the no-change run: decoding the answers' JSON
# 55 M (46 %; most of it copying each line out of its JSON string, one allocation per line),
# judging against the local files 3 M (2 %), reading and decoding the local files 19 M (16 %),
# and the dynamic loader resolving the symbols of the 53 shared libraries the program links
# (curl, libgit2, libarchive and theirs) 21 M (18 %) before main starts, a fixed cost of every
# run. The rest is the HTTP exchanges, threads and output. Nothing else (formatting, sorting,
# escaping) reaches 1 %; the wall-clock gap of -plan seen under load is not work of its own.
set -euo pipefail
cd "$(dirname "$0")/.."

build=$(cd "${1:-build}" && pwd)
n=${2:-1000}
docferry=$build/docferry
server=$build/fake_iris_server
for program in "$docferry" "$server"; do
  [ -x "$program" ] || { echo "missing $program: build it first" >&2; exit 1; }
done
command -v valgrind >/dev/null || { echo "valgrind is needed (apt-get install valgrind)" >&2; exit 1; }
command -v callgrind_annotate >/dev/null || { echo "callgrind_annotate is needed (valgrind package)" >&2; exit 1; }

latency_ms=5
# shellcheck source=bench/scratch.sh
source bench/scratch.sh
out=${KEEP:-$work}
mkdir -p "$out"

python3 bench/project_gen.py "$work/tree" "$n"
source bench/stand_in.sh

common=(-dir "$work/tree" -ns USER -user u -pass p -concurrency 4)
# profiled NAME ARGS...: runs docferry under callgrind; prints its instruction total.
profiled() {
  local name=$1
  shift
  if ! valgrind --tool=callgrind --callgrind-out-file="$out/$name.cg" "$docferry" "$@" \
    >"$work/$name.log" 2>"$work/$name.valgrind"; then
    tail -5 "$work/$name.log" >&2
    echo "docferry failed: $*" >&2
    exit 1
  fi
  sed -n 's/.*Collected : \([0-9]*\).*/\1/p' "$work/$name.valgrind"
}
# inclusive NAME PATTERN: the inclusive instruction count of the first function matching PATTERN.
inclusive() {
  callgrind_annotate --inclusive=yes "$out/$1.cg" 2>/dev/null | grep -m1 -E "$2" | awk '{ gsub(",", "", $1); print $1 }'
}
calc() { awk "BEGIN { printf \"%.3f\", $1 }"; }
share() { awk "BEGIN { printf \"%5.1f %%\", 100 * ${1:-0} / $2 }"; }

start_server
full=$(profiled full "${common[@]}" -endpoint "$url")
"$docferry" "${common[@]}" -endpoint "$url" -skip-unchanged >"$work/warm.log" 2>&1
same=$(profiled same "${common[@]}" -endpoint "$url" -skip-unchanged)
plan=$(profiled plan "${common[@]}" -endpoint "$url" -plan)
stop_server
grep -q "📊 0 uploaded, $n unchanged, 0 failed" "$work/same.log" ||
  { echo "the redeploy did not find every document unchanged" >&2; tail -3 "$work/same.log" >&2; exit 1; }

echo "Tree: $n documents; stand-in latency ${latency_ms} ms; -concurrency 4. Instructions (callgrind):"
printf 'full deploy %d; no-change redeploy %d (%s x the full deploy); -plan %d (%s x the no-change run)\n' \
  "$full" "$same" "$(calc "$same / $full")" "$plan" "$(calc "$plan / $same")"
echo "no-change redeploy, by part (inclusive):"
printf '  decoding the answers (JSON)   %s\n' "$(share "$(inclusive same 'atelier::DecodeDocumentsEach')" "$same")"
printf '  reading the server (all)      %s\n' "$(share "$(inclusive same 'readAndJudge')" "$same")"
printf '  reading the local files       %s\n' "$(share "$(inclusive same 'pipeline::GatherSources')" "$same")"
printf '  dynamic loader (before main)  %s\n' "$(share "$(inclusive same '_dl_relocate_object')" "$same")"
echo "top entries (exclusive) of the no-change redeploy:"
callgrind_annotate "$out/same.cg" 2>/dev/null | grep -E '^ *[0-9,]+ \(' | sed -n 2,13p | cut -c1-150
