#!/usr/bin/env bash
# Installs what is missing, builds, and runs the main job end to end: the bundled stand-in
# Atelier server is started on 127.0.0.1, examples/ is synchronised into it with compilation,
# then redeployed with -skip-unchanged, and the server is stopped again by its process id.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
scripts/build.sh build >/dev/null

work=$(mktemp -d)
server_pid=""
cleanup() {
  [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null && wait "$server_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

build/fake_iris_server --port 0 --port-file "$work/port" --user demo --password demo &
server_pid=$!
for _ in $(seq 100); do [ -s "$work/port" ] && break; sleep 0.05; done
port=$(cat "$work/port")

echo "--- docferry -dir examples -dry-run"
build/docferry -dir examples -dry-run
echo
echo "--- docferry -dir examples -endpoint http://127.0.0.1:$port -user demo -pass ***"
status=0
build/docferry -dir examples -ns USER -endpoint "http://127.0.0.1:$port" -user demo -pass demo || status=$?
echo
echo "--- exit status: $status"
[ "$status" -eq 0 ] || exit "$status"
echo
echo "--- again, with -skip-unchanged: nothing differs from the server's copies now"
build/docferry -dir examples -ns USER -endpoint "http://127.0.0.1:$port" -user demo -pass demo -skip-unchanged ||
  status=$?
echo
echo "--- exit status: $status"
exit "$status"
