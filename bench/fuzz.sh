#!/usr/bin/env bash
# Fuzzes the targets of fuzz/targets.def with afl-fuzz, one after the other, for
# SECONDS_PER_TARGET seconds each (default 600), under AddressSanitizer and
# UndefinedBehaviorSanitizer, starting from the kept inputs in tests/fuzz_corpus/<target>/.
# Prints per target: executions, corpus size, crashes and hangs found. Crash inputs are copied to
# bench/out/fuzz-<time>/CRASHES-TO-TRIAGE/<target>/; once fixed, each goes to the corpus as crash-*.
# TARGETS (space-separated names) picks some of them; by default every target is fuzzed.
#   [TARGETS="name ..."] bench/fuzz.sh [SECONDS_PER_TARGET]
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-600}
build=build-fuzz
known=$(sed -n 's/^DOCFERRY_FUZZ_TARGET(\([A-Za-z0-9_]*\),.*/\1/p' fuzz/targets.def)
targets=${TARGETS:-$known}
for target in $targets; do
  grep -qx "$target" <<<"$known" || {
    echo "TARGETS names $target, which fuzz/targets.def does not list; known targets:" $known >&2
    exit 2
  }
done

scripts/setup.sh afl++

cmake -S . -B "$build" -G Ninja -DDOCFERRY_FUZZ=ON -DDOCFERRY_TESTS=OFF \
  -DDOCFERRY_SANITIZE=address,undefined -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
programs=()
for target in $targets; do programs+=("fuzz_$target"); done
nice -n 10 cmake --build "$build" --target "${programs[@]}" -j "$(nproc)" >/dev/null

out=bench/out/fuzz-$(date +%Y%m%d-%H%M%S)
triage=$out/CRASHES-TO-TRIAGE
mkdir -p "$out"

# Machines often pipe core dumps to a handler and scale CPU frequency; neither matters for
# finding faults. Other work shares the cores, so afl-fuzz binds to none of them.
export AFL_SKIP_CPUFREQ=1 AFL_I_DONT_CARE_ABOUT_MISSING_CRASHES=1 AFL_NO_AFFINITY=1 AFL_NO_UI=1

stat_of() { sed -n "s/^$2 *: *//p" "$1"; }

report="$(printf '%-18s %12s %10s %8s %8s %7s %6s\n' target executions execs/s corpus crashes hangs seconds)"
crashes_total=0
for target in $targets; do
  dictionary=()
  [ -f "fuzz/dictionaries/$target.dict" ] && dictionary=(-x "fuzz/dictionaries/$target.dict")
  echo "fuzzing $target for ${seconds}s ..." >&2
  nice -n 10 afl-fuzz -i "tests/fuzz_corpus/$target" -o "$out/$target" -V "$seconds" -t 1000 \
    "${dictionary[@]}" -- "$build/fuzz_$target" >"$out/$target.log" 2>&1 || {
    echo "afl-fuzz failed for $target; see $out/$target.log" >&2
    tail -n 20 "$out/$target.log" >&2
    exit 1
  }
  stats=$out/$target/default/fuzzer_stats
  crashes=$(stat_of "$stats" saved_crashes)
  report+=$'\n'"$(printf '%-18s %12s %10s %8s %8s %7s %6s' "$target" "$(stat_of "$stats" execs_done)" \
    "$(stat_of "$stats" execs_per_sec)" "$(stat_of "$stats" corpus_count)" "$crashes" "$(stat_of "$stats" saved_hangs)" \
    "$(stat_of "$stats" run_time)")"
  if [ "$crashes" -gt 0 ]; then
    mkdir -p "$triage/$target"
    cp "$out/$target/default/crashes/"id:* "$triage/$target/"
    crashes_total=$((crashes_total + crashes))
  fi
done

echo "$report"
echo "afl-fuzz runs and logs: $out"
if [ "$crashes_total" -gt 0 ]; then
  echo "crashes to triage ($crashes_total): $triage"
  exit 1
fi
