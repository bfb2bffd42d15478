#!/usr/bin/env bash
# GitLab benchmark: a dry run against the stand-in GitLab server (fake_gitlab_server) serving a
# generated project of 3,000 files in 40 folders, 1,000 of them ObjectScript, with a latency of
# 2 ms per request, one download at a time (-concurrency 1). Checks that a run makes exactly
# ceil(entries / 100) listing requests plus one download per ObjectScript file and nothing else,
# and prints its wall time against the sum of those requests' latencies (target: at most 1.10):
# the cost of each request beyond its latency. bench/network_bench.sh measures the downloads
# in parallel.
#
# Usage: bench/gitlab_bench.sh [BUILD_DIR] [TREE_DIR]
#   BUILD_DIR  build folder holding fake_gitlab_server and docferry or gitlab_probe_bench
#              (default: build)
#   TREE_DIR   where the project is generated, once (default: bench/out/gitlab-tree)
#   RUNS=n     timed runs (default 5); the median counts
#   PROBE=1    measure gitlab_probe_bench even when docferry can do a GitLab dry run
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${1:-$here/../build}" && pwd)
tree=${2:-$here/out/gitlab-tree}
runs=${RUNS:-5}
latency_ms=2

# The marker stays beside the project folder, so it is not served as one of its files.
if [ ! -f "$tree/.generated" ]; then
  echo "Generating $tree ..."
  rm -rf "$tree"
  python3 "$here/gitlab_tree_gen.py" "$tree/repo"
  touch "$tree/.generated"
fi
repo=$(cd "$tree/repo" && pwd)

folders=$(find "$repo" -mindepth 1 -type d | wc -l)
files=$(find "$repo" -type f | wc -l)
sources=$(find "$repo" -type f \( -iname '*.cls' -o -iname '*.mac' -o -iname '*.inc' -o -iname '*.dfi' \
  -o -iname '*.gbl' -o -iname '*.int' -o -iname '*.bas' -o -iname '*.mvb' \) | wc -l)
entries=$((folders + files))
want_listing=$(((entries + 99) / 100))
want_downloads=$sources
echo "project: $files files in $folders folders ($entries tree entries), $sources ObjectScript files"

# shellcheck source=bench/scratch.sh
source "$here/scratch.sh"
gitlab_server=$build/fake_gitlab_server
# shellcheck source=bench/stand_in.sh
source "$here/stand_in.sh"
start_gitlab_server "$repo"
base=$url

# The real program when it can already do a GitLab dry run; the client probe otherwise.
stats() { curl -sf --noproxy '*' "$base/_fake/stats"; }
field() { python3 -c 'import json, sys; print(json.load(sys.stdin)[sys.argv[1]])' "$1"; }
if [ -z "${PROBE:-}" ] && [ -x "$build/docferry" ] &&
  "$build/docferry" -gitlab-project grp/app -gitlab-url "$base" -dry-run 2>/dev/null | grep -q "Dry-run enabled"; then
  command=("$build/docferry" -gitlab-project grp/app -gitlab-url "$base" -dry-run -concurrency 1)
elif [ -x "$build/gitlab_probe_bench" ]; then
  command=("$build/gitlab_probe_bench" "$base" grp/app)
else
  echo "neither a docferry that can do a GitLab dry run nor $build/gitlab_probe_bench in $build" >&2
  exit 1
fi
echo "command: ${command[*]}"

# Bare sockets with the same latency, run alongside under the same load: the machine's floor.
floor_command=()
[ -x "$build/gitlab_floor_bench" ] && floor_command=("$build/gitlab_floor_bench" "$((want_listing + want_downloads))" "$latency_ms")

median() { printf '%s\n' "$@" | sort -g | awk '{v[NR] = $1} END {print v[int((NR + 1) / 2)]}'; }
ratios=()
floor_ratios=()
for ((i = 1; i <= runs; i++)); do
  before=$(stats)
  start=$EPOCHREALTIME
  listed=$("${command[@]}" | grep -c '➔' || true)
  end=$EPOCHREALTIME
  after=$(stats)
  listing=$(($(field tree_requests <<<"$after") - $(field tree_requests <<<"$before")))
  downloads=$(($(field file_requests <<<"$after") - $(field file_requests <<<"$before")))
  requests=$(($(field requests <<<"$after") - $(field requests <<<"$before")))
  if [ "$listing" != "$want_listing" ] || [ "$downloads" != "$want_downloads" ] ||
    [ "$requests" != $((listing + downloads)) ] || [ "$listed" != "$sources" ]; then
    echo "run $i: $listing listing + $downloads download requests ($requests in all), $listed listed;" \
      "want $want_listing + $want_downloads and $sources listed" >&2
    exit 1
  fi
  ratio=$(awk -v s="$start" -v e="$end" -v n="$requests" -v l="$latency_ms" \
    'BEGIN {printf "%.4f", (e - s) / (n * l / 1000)}')
  ratios+=("$ratio")
  awk -v s="$start" -v e="$end" -v n="$requests" -v l="$latency_ms" -v li="$listing" -v d="$downloads" -v r="$ratio" \
    'BEGIN {printf "run %d: %d listing + %d downloads = %d requests, wall %.3f s, latency sum %.3f s, ratio %s\n",
      '"$i"', li, d, n, e - s, n * l / 1000, r}'
  if [ ${#floor_command[@]} -gt 0 ]; then
    floor_line=$("${floor_command[@]}")
    echo "       $floor_line"
    floor_ratios+=("${floor_line##* }")
  fi
done

result=$(median "${ratios[@]}")
if [ ${#floor_ratios[@]} -gt 0 ]; then
  echo "median ratio of bare sockets with the same latency (this machine's floor): $(median "${floor_ratios[@]}")"
fi
awk -v r="$result" -v want="$want_listing" -v d="$want_downloads" 'BEGIN {
  printf "requests per run: %d listing (ceil(entries / 100)) + %d downloads, nothing else: PASS\n", want, d
  printf "median ratio wall / (requests x 2 ms): %.3f (target <= 1.10) %s\n", r, r <= 1.10 ? "PASS" : "FAIL"
}'
