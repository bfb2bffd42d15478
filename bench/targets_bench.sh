#!/usr/bin/env bash
# Fleet benchmark: 20 targets (one stand-in server with 20 namespaces, 5 ms latency per request),
# 500 documents each, deployed with -target-parallel 10, against one target's deploy of the
# same documents. All figures come from one run of this script:
#
#  1. wall time of the 20 targets at most 1.2 x twice one target's time (ten at once, two rounds);
#  2. the source files read and named once for the whole fleet: every open of a file of the tree
#     counted with strace, 500 expected, as for one target;
#  3. peak memory (maximum resident set size) at most 1.3 x that of one target's run.
#
#   bench/targets_bench.sh [BUILD_DIR]     (default: build)
#   RUNS=n   one-target and fleet runs, alternating; the medians count (default 5)
set -euo pipefail
cd "$(dirname "$0")/.."

build=$(cd "${1:-build}" && pwd)
docferry=$build/docferry
server=$build/fake_iris_server
for program in "$docferry" "$server" /usr/bin/time strace; do
  command -v "$program" >/dev/null || { echo "missing $program: build or install it first" >&2; exit 1; }
done

n=500
targets=20
parallel=10
latency_ms=5
runs=${RUNS:-5}
# shellcheck source=bench/scratch.sh
source bench/scratch.sh
# shellcheck source=bench/figures.sh
source bench/figures.sh
# shellcheck source=bench/stand_in.sh
source bench/stand_in.sh

python3 bench/project_gen.py "$work/tree" "$n"
namespaces=()
for i in $(seq -w 1 $targets); do namespaces+=(--namespace "N$i"); done
start_server --discard-content "${namespaces[@]}"

# Relative paths in the file are read from its folder, so the runs need not start there.
list=$(seq -w 1 $targets | sed 's/.*/"N&"/' | paste -sd, -)
config=$work/docferry.toml
cat >"$config" <<TOML
[defaults]
dir = "tree"
user = "u"
password_env = "DOCFERRY_BENCH_PASS"
concurrency = 4

[targets.fleet]
endpoint = "$url/api/atelier"
namespaces = [$list]
TOML
export DOCFERRY_BENCH_PASS=p

# reads ARGS...: how many times the run opened a file of the tree (the scanner opens each below
# its folder's descriptor, by name).
reads() {
  strace -f -qq -e trace=openat,open -o "$work/strace.log" "$docferry" "$@" >/dev/null 2>&1
  grep -cE 'open(at)?\(.*"([^"]*/)?[CR][0-9]{4}\.(cls|mac)"' "$work/strace.log" || true
}

echo "$targets targets (one stand-in server, $targets namespaces, ${latency_ms} ms latency), $n documents each," \
  "-target-parallel $parallel; $runs runs of each."
one_walls=() fleet_walls=() one_peaks=() fleet_peaks=()
for run in $(seq "$runs"); do
  timed "$work/one.log" -config "$config" -target fleet/N01
  one_walls+=("$wall") one_peaks+=("$rss")
  timed "$work/fleet.log" -config "$config" -target fleet -target-parallel $parallel
  fleet_walls+=("$wall") fleet_peaks+=("$rss")
  echo "run $run: one target ${one_walls[-1]} s, ${one_peaks[-1]} KiB; $targets targets ${fleet_walls[-1]} s," \
    "${fleet_peaks[-1]} KiB"
done
ok=$(grep -c '^fleet/N[0-9]* *ok ' "$work/fleet.log" || true)
if [ "$ok" -ne $targets ]; then
  echo "only $ok of $targets targets succeeded" >&2
  tail -25 "$work/fleet.log" >&2
  echo x >>"$work/failures"
fi

one=$(median "${one_walls[@]}")
fleet=$(median "${fleet_walls[@]}")
ratio=$(calc "$fleet / (2 * $one)")
echo "wall: $targets targets median $fleet s / (2 x one target median $one s) = $ratio (target <= 1.2):" \
  "$(verdict "$ratio <= 1.2")"
# Where the fleet's wall time goes on this machine: the processor time the client and the
# stand-in server need for one fleet run, spread over the cores they share (printed, not judged).
server_cpu() { awk -v hz="$(getconf CLK_TCK)" '{ print ($14 + $15) / hz }' "/proc/$server_pid/stat"; }
before=$(server_cpu)
/usr/bin/time -f '%U %S' -o "$work/cpu" "$docferry" -config "$config" -target fleet -target-parallel $parallel \
  >/dev/null 2>&1
client=$(awk '{ print $1 + $2 }' "$work/cpu")
stand_in=$(calc "$(server_cpu) - $before")
cores=$(nproc)
echo "processor time of one fleet run: client $client s + stand-in $stand_in s over $cores cores:" \
  "at least $(calc "($client + $stand_in) / $cores") s of wall time (allowed: $(calc "2.4 * $one") s)"
one_reads=$(reads -config "$config" -target fleet/N01)
fleet_reads=$(reads -config "$config" -target fleet -target-parallel $parallel)
echo "source files opened: $targets targets $fleet_reads, one target $one_reads (target: $n, each file once):" \
  "$(verdict "$fleet_reads == $n && $one_reads == $n")"
one_peak=$(median "${one_peaks[@]}")
fleet_peak=$(median "${fleet_peaks[@]}")
memory=$(calc "$fleet_peak / $one_peak")
echo "peak memory: $targets targets median $fleet_peak KiB / one target median $one_peak KiB = $memory" \
  "(target <= 1.3): $(verdict "$memory <= 1.3")"
[ ! -f "$work/failures" ]
