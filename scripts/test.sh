#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test twice: a plain build, then a build
# with AddressSanitizer and UndefinedBehaviorSanitizer, where any report fails the run.
# DOCFERRY_TSAN=1 adds a third pass under ThreadSanitizer (tests/tsan.supp explains its one
# suppression); it is left out of CI by default to keep the run short.
# scripts/test.sh --quick: one plain build, every test once, no sanitizer builds (for local work).
set -euo pipefail
cd "$(dirname "$0")/.."
quick=0
if [ "${1:-}" = --quick ]; then quick=1; fi
scripts/setup.sh

# The tests only ever talk to servers they start on 127.0.0.1. Where the machine allows it they
# run in a private network namespace holding nothing but loopback, so no other address is reachable.
run_tests() {
  local dir=$1
  if unshare -n true 2>/dev/null && command -v ip >/dev/null; then
    unshare -n bash -c "ip link set lo up && cd '$dir' && ctest --output-on-failure -j 2"
  else
    (cd "$dir" && ctest --output-on-failure -j 2)
  fi
}

scripts/build.sh build
run_tests build
[ "$quick" = 1 ] && exit 0

scripts/build.sh build-asan -DDOCFERRY_SANITIZE=address,undefined -DCMAKE_BUILD_TYPE=Debug
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
run_tests build-asan

if [ "${DOCFERRY_TSAN:-0}" = 1 ]; then
  scripts/build.sh build-tsan -DDOCFERRY_SANITIZE=thread -DCMAKE_BUILD_TYPE=Debug
  run_tests build-tsan
fi
