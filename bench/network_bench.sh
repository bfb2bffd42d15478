#!/usr/bin/env bash
# Network benchmark: docferry against stand-in servers on 127.0.0.1 that answer slowly, ask it to
# wait, or fail now and then. All figures come from one run of this script.
#
# 1. Parallel GitLab downloads: dry runs of the generated project (3,000 files in 40 folders,
#    1,000 of them sources) from a server with a latency L = 10 ms per request, at -concurrency 4
#    and 1. Each run must make exactly pages + 1,000 requests, never more than 4 at once. Targets:
#    wall time at most 1.15 x (pages + ceil(1000 / 4)) x L, and at most 0.35 x the run with
#    -concurrency 1 (medians of RUNS runs).
# 2. Rate limits: the same project from a server that answers every 50th request with 429 and
#    Retry-After: 1. The run must complete, every file must arrive exactly once, and every 429
#    must be told by one wait line on standard error.
# 3. Transient failures: 1,000 routines uploaded with -retries 3 to a stand-in IRIS server that
#    refuses every tenth upload with 503 and no Retry-After. Every outcome line must be a ✓; the
#    figure is the number of extra requests.
#
# Usage: bench/network_bench.sh [BUILD_DIR]
#   BUILD_DIR  build folder holding docferry, fake_gitlab_server and fake_iris_server (default build)
#   RUNS=n     timed runs of each case of part 1 (default 3)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${1:-$here/../build}" && pwd)
runs=${RUNS:-3}
for program in docferry fake_gitlab_server fake_iris_server; do
  [ -x "$build/$program" ] || { echo "missing $build/$program: build it first" >&2; exit 1; }
done
docferry=$build/docferry

work=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do
    kill -TERM "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  rm -rf "$work"
}
trap cleanup EXIT

# Starts a stand-in server and sets server_url once it listens.
server_url=""
start_server() {
  local name=$1
  shift
  "$build/$name" "$@" --port-file "$work/$name.port" >"$work/$name.log" 2>&1 &
  pids+=($!)
  for _ in $(seq 200); do
    [ -s "$work/$name.port" ] && break
    kill -0 "${pids[-1]}" 2>/dev/null || { cat "$work/$name.log" >&2; exit 1; }
    sleep 0.05
  done
  server_url="http://127.0.0.1:$(cat "$work/$name.port")"
  rm -f "$work/$name.port"
}
# One field of a server's /_fake/stats.
stat() {
  python3 - "$1" "$2" <<'EOF'
import json, sys, urllib.request
opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))
print(json.load(opener.open(sys.argv[1] + "/_fake/stats"))[sys.argv[2]])
EOF
}
median() { printf '%s\n' "$@" | sort -g | awk '{v[NR] = $1} END {print v[int((NR + 1) / 2)]}'; }
verdict() { awk -v v="$1" -v limit="$2" 'BEGIN {print (v <= limit) ? "PASS" : "FAIL"}'; }
fail() { echo "FAIL: $*" >&2; exit 1; }

tree=$here/out/gitlab-tree
if [ ! -f "$tree/.generated" ]; then
  echo "Generating $tree ..."
  rm -rf "$tree"
  python3 "$here/gitlab_tree_gen.py" "$tree/repo"
  touch "$tree/.generated"
fi
repo=$tree/repo
sources=$(find "$repo" -type f \( -iname '*.cls' -o -iname '*.mac' -o -iname '*.inc' -o -iname '*.dfi' \) | wc -l)

# ---- 1. parallel downloads ---------------------------------------------------------------
latency_ms=10
workers=4
echo "== 1. GitLab downloads in parallel (L = $latency_ms ms, W = $workers, $sources sources)"
start_server fake_gitlab_server --root "$repo" --project 1:grp/app --latency-ms "$latency_ms"
gitlab=$server_url
# Wall time of one dry run in seconds; checks the request count against want_requests.
timed_run() {
  local concurrency=$1 before after start end listed
  before=$(stat "$gitlab" requests)
  start=$EPOCHREALTIME
  listed=$("$docferry" -gitlab-project grp/app -gitlab-url "$gitlab" -dry-run -concurrency "$concurrency" | grep -c '➔')
  end=$EPOCHREALTIME
  after=$(stat "$gitlab" requests)
  [ "$listed" = "$sources" ] || fail "$listed documents listed, want $sources"
  [ $((after - before)) = "$want_requests" ] || fail "$((after - before)) requests, want $want_requests"
  awk -v s="$start" -v e="$end" 'BEGIN {printf "%.3f", e - s}'
}
before_tree=$(stat "$gitlab" tree_requests)
"$docferry" -gitlab-project grp/app -gitlab-url "$gitlab" -dry-run >/dev/null
pages=$(($(stat "$gitlab" tree_requests) - before_tree))
want_requests=$((pages + sources))
parallel=()
sequential=()
for ((i = 1; i <= runs; i++)); do
  parallel+=("$(timed_run "$workers")")
  sequential+=("$(timed_run 1)")
  echo "run $i: -concurrency $workers ${parallel[-1]} s, -concurrency 1 ${sequential[-1]} s"
done
max_in_flight=$(stat "$gitlab" max_in_flight)
[ "$max_in_flight" -le "$workers" ] || fail "$max_in_flight requests in flight at once, want at most $workers"
wall=$(median "${parallel[@]}")
wall1=$(median "${sequential[@]}")
ideal=$(awk -v p="$pages" -v n="$sources" -v w="$workers" -v l="$latency_ms" \
  'BEGIN {printf "%.3f", (p + int((n + w - 1) / w)) * l / 1000}')
ratio_ideal=$(awk -v a="$wall" -v b="$ideal" 'BEGIN {printf "%.3f", a / b}')
ratio_sequential=$(awk -v a="$wall" -v b="$wall1" 'BEGIN {printf "%.3f", a / b}')
echo "requests per run: $pages pages + $sources downloads, exactly; at most $max_in_flight in flight: PASS"
echo "median wall / ((pages + ceil($sources / $workers)) x L = $ideal s): $ratio_ideal (target <= 1.15)" \
  "$(verdict "$ratio_ideal" 1.15)"
echo "median wall / wall with -concurrency 1: $ratio_sequential (target <= 0.35) $(verdict "$ratio_sequential" 0.35)"

# ---- 2. rate limits ----------------------------------------------------------------------
echo
echo "== 2. A GitLab server that answers every 50th request with 429 and Retry-After: 1"
start_server fake_gitlab_server --root "$repo" --project 1:grp/app --latency-ms "$latency_ms" \
  --rate-limit-every 50 --retry-after 1
limited=$server_url
start=$EPOCHREALTIME
status=0
"$docferry" -gitlab-project grp/app -gitlab-url "$limited" -dry-run >"$work/limited.out" 2>"$work/limited.err" || status=$?
end=$EPOCHREALTIME
listed=$(grep -c '➔' "$work/limited.out" || true)
waits=$(grep -c '^⏳ .* answered 429; waiting ' "$work/limited.err" || true)
waited=$(grep -o 'waiting [0-9.]* s' "$work/limited.err" | awk '{s += $2} END {printf "%.1f", s}')
answered_429=$(stat "$limited" rate_limited)
served=$(stat "$limited" files_served)
twice=$(stat "$limited" files_served_more_than_once)
[ "$status" = 0 ] || fail "the run ended with status $status: $(tail -n 3 "$work/limited.err")"
[ "$listed" = "$sources" ] || fail "$listed documents listed, want $sources"
[ "$served" = "$sources" ] && [ "$twice" = 0 ] || fail "$served files served, $twice of them more than once"
[ "$waits" = "$answered_429" ] || fail "$answered_429 answers of 429 but $waits wait lines"
awk -v s="$start" -v e="$end" -v n="$answered_429" -v w="$waited" -v f="$served" 'BEGIN {
  printf "completed in %.3f s: %d answers of 429, %d wait lines (%.1f s of waits announced); %d files, each once: PASS\n",
    e - s, n, n, w, f}'

# ---- 3. transient failures ---------------------------------------------------------------
echo
echo "== 3. Uploads with -retries 3 to an IRIS server that refuses every tenth upload with 503"
routines=$here/out/retry-tree
if [ ! -f "$routines/.generated-1000" ]; then
  rm -rf "$routines"
  mkdir -p "$routines/src"
  awk -v dir="$routines/src" 'BEGIN {
    for (i = 1; i <= 1000; i++) {
      file = sprintf("%s/R%04d.mac", dir, i)
      printf "R%04d ; retry benchmark routine\n  quit %d\n", i, i > file
      close(file)
    }
  }'
  touch "$routines/.generated-1000"
fi
start_server fake_iris_server --latency-ms 2 --refuse-uploads-percent 10 --discard-content
iris=$server_url
start=$EPOCHREALTIME
status=0
"$docferry" -dir "$routines/src" -endpoint "$iris" -retries 3 >"$work/retry.out" 2>"$work/retry.err" || status=$?
end=$EPOCHREALTIME
ok=$(grep -c '^   ✓ Uploaded \[' "$work/retry.out" || true)
failed=$(grep -c '❌' "$work/retry.out" || true)
notes=$(grep -c '^↻ retrying PUT ' "$work/retry.err" || true)
uploads=$(stat "$iris" kind_upload)
refused=$(stat "$iris" uploads_refused)
documents=$(stat "$iris" documents)
[ "$status" = 0 ] || fail "the run ended with status $status"
[ "$ok" = 1000 ] && [ "$failed" = 0 ] || fail "$ok uploads reported as done, $failed failures"
[ "$documents" = 1000 ] || fail "the server holds $documents documents, want 1000"
extra=$((uploads - 1000))  # upload requests past one per document
[ "$extra" = "$refused" ] && [ "$notes" = "$refused" ] || fail "$extra extra requests, $refused refusals, $notes notes"
awk -v s="$start" -v e="$end" -v x="$extra" 'BEGIN {
  printf "1000 documents, 1000 outcome lines all ✓ (%.3f s); extra upload requests: %d (%.1f%% of 1000): PASS\n",
    e - s, x, 100 * x / 1000}'
