#!/usr/bin/env bash
# Watch-mode benchmark (see bench/watch_bench.cpp): write-to-upload latency of single saves and
# the watcher's memory over a long run of saves, against the stand-in server at 5 ms latency.
#
#   bench/watch_bench.sh [BUILD_DIR]          (default: build; about five minutes)
#   FILES=n SAMPLES=n SAVES=n                 smaller runs
set -euo pipefail
cd "$(dirname "$0")/.."
build=$(cd "${1:-build}" && pwd)
for program in "$build/docferry" "$build/watch_bench"; do
  [ -x "$program" ] || { echo "missing $program: build it first (cmake --build $build --target docferry watch_bench)" >&2; exit 1; }
done
# Loopback only: the benchmark's server and program talk over 127.0.0.1.
if unshare -rn true 2>/dev/null; then
  exec unshare -rn sh -c 'ip link set lo up 2>/dev/null; exec "$0" "$1"' "$build/watch_bench" "$build"
fi
exec "$build/watch_bench" "$build"
