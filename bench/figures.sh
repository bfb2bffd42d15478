# Shared by the benchmark scripts: arithmetic, medians, verdicts and timed runs of docferry.
# Source it after bench/scratch.sh (timed writes into $work); timed runs $docferry.

# calc EXPRESSION: the value with three decimals.
calc() { awk "BEGIN { printf \"%.3f\", $1 }"; }
# median VALUES...: the middle value (the lower middle of an even count).
median() { printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
# verdict CONDITION: PASS or FAIL; a FAIL is counted in the file $work/failures, since verdicts
# are printed from within command substitutions.
verdict() { if awk "BEGIN { exit !($1) }"; then echo PASS; else echo x >>"$work/failures"; echo FAIL; fi; }

# timed LOG ARGS...: runs docferry; sets $wall (seconds) and $rss (peak resident set, KiB). The
# run must exit 0, or at most $timed_max_status for a load that fails on purpose.
wall=0
rss=0
timed_max_status=0
timed() {
  local log=$1 start end status=0
  shift
  start=$EPOCHREALTIME
  /usr/bin/time -f %M -o "$work/rss" "$docferry" "$@" >"$log" 2>&1 || status=$?
  if [ "$status" -gt "$timed_max_status" ]; then
    tail -5 "$log" >&2
    echo "docferry failed (exit $status): $*" >&2
    exit 1
  fi
  end=$EPOCHREALTIME
  rss=$(tail -1 "$work/rss")  # after time's "Command exited with non-zero status" line, if any
  wall=$(calc "$end - $start")
}
