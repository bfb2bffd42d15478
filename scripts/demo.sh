#!/usr/bin/env bash
# Installs what is missing, builds the program and the stand-in Atelier server (showing the
# build's progress), and runs the main job end to end: the stand-in server is started on
# 127.0.0.1, examples/ is synchronised into it with compilation (the run's report is kept as
# demo-report.json), then redeployed with -skip-unchanged, then with its web application
# (examples/csp) as /csp/user, and the server is stopped again by its process id.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
cmake --log-level=WARNING -S . -B build -G Ninja
cmake --build build --target docferry fake_iris_server

work=$(mktemp -d)
server_pid=""
cleanup() {
  [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null && wait "$server_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

build/fake_iris_server --port 0 --port-file "$work/port" --user demo --password demo >/dev/null &
server_pid=$!
for _ in $(seq 100); do [ -s "$work/port" ] && break; sleep 0.05; done
port=$(cat "$work/port")

echo
echo "--- docferry -dir examples -dry-run"
build/docferry -dir examples -dry-run
echo
# The report stays in the repository's top folder, for a look afterwards.
report=demo-report.json
echo "--- DOCFERRY_PASS=*** docferry -dir examples -ns USER -endpoint http://127.0.0.1:$port -user demo -report $report"
status=0
DOCFERRY_PASS=demo build/docferry -dir examples -ns USER -endpoint "http://127.0.0.1:$port" -user demo \
  -report "$report" || status=$?
echo
echo "--- exit status: $status; the report ($PWD/$report) says:"
python3 -c 'import json, sys; r = json.load(open(sys.argv[1])); print("counts", r["counts"], "compile ok", r["compile"]["ok"], "exit_status", r["exit_status"])' "$report"
[ "$status" -eq 0 ] || exit "$status"
echo
echo "--- again, with -skip-unchanged: nothing differs from the server's copies now"
echo "--- DOCFERRY_PASS=*** docferry -dir examples -ns USER -endpoint http://127.0.0.1:$port -user demo -skip-unchanged"
DOCFERRY_PASS=demo build/docferry -dir examples -ns USER -endpoint "http://127.0.0.1:$port" -user demo -skip-unchanged ||
  status=$?
echo
echo "--- exit status: $status"
[ "$status" -eq 0 ] || exit "$status"
echo
echo "--- the web application in examples/csp (a page, a script, a stylesheet, an image) as /csp/user"
echo "--- DOCFERRY_PASS=*** docferry -dir examples -ns USER -endpoint http://127.0.0.1:$port -user demo -web-app /csp/user=csp -skip-unchanged"
DOCFERRY_PASS=demo build/docferry -dir examples -ns USER -endpoint "http://127.0.0.1:$port" -user demo \
  -web-app /csp/user=csp -skip-unchanged || status=$?
echo
echo "--- exit status: $status"
exit "$status"
