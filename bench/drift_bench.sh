#!/usr/bin/env bash
# Drift benchmark: a repository of 10,000 commits touching 2,000 class files, 100 documents
# whose server copies differ from the local files (90 older versions, half of them with the
# Storage member a compile adds; 10 with a line no commit had). Measures the drift check alone
# (reading the history, then judging the 100) against the 1 s it may add to a plan, and checks
# that it finds exactly the 10. The whole -plan with and without the check is measured once the
# check is part of the plan stage.
#
#   bench/drift_bench.sh [BUILD_DIR]     (default: build)
#   RUNS=n   timed runs (default 3); each must pass
set -euo pipefail
cd "$(dirname "$0")/.."
build=$(cd "${1:-build}" && pwd)
helper=$build/drift_bench
[ -x "$helper" ] || { echo "missing $helper: build it first" >&2; exit 1; }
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
exit $status
