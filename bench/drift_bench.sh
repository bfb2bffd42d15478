#!/usr/bin/env bash
# Drift benchmark: a repository of 10,000 commits touching 2,000 class files, 100 documents
# whose server copies differ from the local files (90 older versions, half of them with the
# Storage member a compile adds; 10 with a line no commit had). All figures come from one run:
#
#  1. the drift check alone (reading the history, then judging the 100), in-process;
#  2. -plan of the repository (the drift check runs: the tree is in a git repository) against
#     -plan of the same files copied out of it (no repository: drift is unknown and not
#     checked), against the stand-in Atelier server holding the 2,000 documents with the 100
#     copies: the check may add at most 1 s, and must find exactly the 10.
#
#   bench/drift_bench.sh [BUILD_DIR]     (default: build)
#   RUNS=n   timed runs of the in-process check (default 3); each must pass
#   PAIRS=n  -plan runs with and without the history, in alternating order (default 5); the
#            medians count
set -euo pipefail
cd "$(dirname "$0")/.."
build=$(cd "${1:-build}" && pwd)
helper=$build/drift_bench
docferry=$build/docferry
server=$build/fake_iris_server
for program in "$helper" "$docferry" "$server"; do
  [ -x "$program" ] || { echo "missing $program: build it first" >&2; exit 1; }
done
# shellcheck source=bench/scratch.sh
source bench/scratch.sh

echo "generating the repository (git fast-import)..."
SECONDS=0
python3 bench/drift_gen.py "$work/gen" 10000 2000 100 10
echo "generated in ${SECONDS} s"
status=0
for run in $(seq "${RUNS:-3}"); do
  echo "run $run:"
  "$helper" "$work/gen" | sed 's/^/  /' || status=1
done

# shellcheck source=bench/figures.sh
source bench/figures.sh
# The same files with no repository around them.
cp -r "$work/gen/repo" "$work/plain"
rm -rf "$work/plain/.git"
latency_ms=5
# shellcheck source=bench/stand_in.sh
source bench/stand_in.sh
start_server
common=(-ns USER -user u -pass p -concurrency 4 -endpoint "$url")
# The server holds the tree, then the 100 differing copies over it.
"$docferry" -dir "$work/gen/repo" "${common[@]}" -compile=false >"$work/deploy.log" 2>&1
"$docferry" -dir "$work/gen/server" "${common[@]}" -compile=false >"$work/copies.log" 2>&1
"$docferry" -dir "$work/plain" "${common[@]}" -plan >"$work/warm.log" 2>&1
with=()
without=()
for pair in $(seq "${PAIRS:-5}"); do
  if [ $((pair % 2)) -eq 1 ]; then
    timed "$work/with.log" -dir "$work/gen/repo" "${common[@]}" -plan; with+=("$wall")
    timed "$work/without.log" -dir "$work/plain" "${common[@]}" -plan; without+=("$wall")
  else
    timed "$work/without.log" -dir "$work/plain" "${common[@]}" -plan; without+=("$wall")
    timed "$work/with.log" -dir "$work/gen/repo" "${common[@]}" -plan; with+=("$wall")
  fi
done
found=$(grep -o 'Drifted \[[^]]*\]' "$work/with.log" | sed 's/Drifted \[\(.*\)\]/\1/' | sort)
expected=$(awk -F'\t' '$3 == "drifted" { print $1 }' "$work/gen/server.tsv" | sort)
plain_drifted=$(grep -c 'Drifted \[' "$work/without.log" || true)
m_with=$(median "${with[@]}")
m_without=$(median "${without[@]}")
added=$(calc "$m_with - $m_without")
echo "-plan, 2,000 documents, 100 differing copies, stand-in latency ${latency_ms} ms, ${PAIRS:-5} runs each:"
echo "  with the history (drift checked): median ${m_with} s; without: median ${m_without} s; added ${added} s"
echo "  $(tail -1 "$work/with.log")"
if awk "BEGIN { exit !($added <= 1.0) }"; then echo "  PASS: the check adds at most 1 s"; else echo "  FAIL: the check adds more than 1 s"; status=1; fi
if [ "$found" = "$expected" ] && [ "$(echo "$found" | wc -l)" -eq 10 ] && [ "$plain_drifted" -eq 0 ]; then
  echo "  PASS: exactly the 10 drifted documents are flagged"
else
  echo "  FAIL: flagged $(echo "$found" | grep -c . || true) documents, expected the 10 of server.tsv"
  status=1
fi
exit $status
