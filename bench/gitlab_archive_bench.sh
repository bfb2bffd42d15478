#!/usr/bin/env bash
# GitLab archive benchmark: dry runs against the stand-in GitLab server (fake_gitlab_server)
# serving the generated project of bench/gitlab_tree_gen.py (3,000 files in 40 folders, 1,000
# of them ObjectScript) with a latency of 10 ms per request. Reads the project file by file at
# -concurrency 4, then with -gitlab-archive, and checks that the archive run made exactly one
# GitLab request and listed the same documents. Prints, from the same runs:
#   - wall time with -gitlab-archive / wall time file by file    (target <= 0.10)
#   - peak memory of the archive run against the sources' size   (target <= sources + 30 MB)
#
# Usage: bench/gitlab_archive_bench.sh [BUILD_DIR] [TREE_DIR]
#   BUILD_DIR  build folder holding fake_gitlab_server and docferry (default: build)
#   TREE_DIR   where the project is generated, once (default: bench/out/gitlab-tree)
#   RUNS=n     timed runs of each mode (default 3); the medians count
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${1:-$here/../build}" && pwd)
tree=${2:-$here/out/gitlab-tree}
runs=${RUNS:-3}
latency_ms=10

if [ ! -f "$tree/.generated" ]; then
  echo "Generating $tree ..."
  rm -rf "$tree"
  python3 "$here/gitlab_tree_gen.py" "$tree/repo"
  touch "$tree/.generated"
fi
repo=$(cd "$tree/repo" && pwd)
files=$(find "$repo" -type f | wc -l)
folders=$(find "$repo" -mindepth 1 -type d | wc -l)
source_list=$(find "$repo" -type f \( -iname '*.cls' -o -iname '*.mac' -o -iname '*.inc' -o -iname '*.dfi' \
  -o -iname '*.gbl' -o -iname '*.int' -o -iname '*.bas' -o -iname '*.mvb' \))
sources=$(wc -l <<<"$source_list")
source_bytes=$(xargs cat <<<"$source_list" | wc -c)
echo "project: $files files in $folders folders, $sources ObjectScript files of $source_bytes bytes"

# shellcheck source=bench/scratch.sh
source "$here/scratch.sh"
gitlab_server=$build/fake_gitlab_server
# shellcheck source=bench/stand_in.sh
source "$here/stand_in.sh"
start_gitlab_server "$repo"
base=$url

stats() { curl -sf --noproxy '*' "$base/_fake/stats"; }
field() { python3 -c 'import json, sys; print(json.load(sys.stdin)[sys.argv[1]])' "$1"; }
median() { printf '%s\n' "$@" | sort -g | awk '{v[NR] = $1} END {print v[int((NR + 1) / 2)]}'; }
run=("$build/docferry" -gitlab-project grp/app -gitlab-url "$base" -dry-run -concurrency 4)

# One timed run: prints "WALL_SECONDS PEAK_KB REQUESTS ARCHIVE_REQUESTS", the listing in $work/listing.
measure() {
  local before after start end
  before=$(stats)
  start=$EPOCHREALTIME
  /usr/bin/time -f %M -o "$work/peak" "${run[@]}" "$@" | grep '➔' | sort >"$work/listing"
  end=$EPOCHREALTIME
  after=$(stats)
  echo "$(awk -v s="$start" -v e="$end" 'BEGIN {printf "%.4f", e - s}') $(cat "$work/peak")" \
    "$(($(field requests <<<"$after") - $(field requests <<<"$before")))" \
    "$(($(field archive_requests <<<"$after") - $(field archive_requests <<<"$before")))"
}

file_walls=()
archive_walls=()
archive_peaks=()
for ((i = 1; i <= runs; i++)); do
  read -r wall peak requests _ < <(measure)
  cp "$work/listing" "$work/file-listing"
  file_walls+=("$wall")
  echo "run $i file by file:     wall $wall s, $requests requests, peak $peak KB"
  read -r wall peak requests archives < <(measure -gitlab-archive)
  if [ "$requests" != 1 ] || [ "$archives" != 1 ]; then
    echo "run $i: the archive run made $requests GitLab requests ($archives for the archive); want exactly 1" >&2
    exit 1
  fi
  if ! cmp -s "$work/listing" "$work/file-listing" || [ "$(wc -l <"$work/listing")" != "$sources" ]; then
    echo "run $i: the archive run listed other documents than the file-by-file run" >&2
    diff "$work/file-listing" "$work/listing" | head >&2 || true
    exit 1
  fi
  archive_walls+=("$wall")
  archive_peaks+=("$peak")
  echo "run $i -gitlab-archive:  wall $wall s, $requests request, peak $peak KB"
done

file_wall=$(median "${file_walls[@]}")
archive_wall=$(median "${archive_walls[@]}")
peak=$(median "${archive_peaks[@]}")
awk -v f="$file_wall" -v a="$archive_wall" -v p="$peak" -v s="$source_bytes" 'BEGIN {
  ratio = a / f
  limit = s / 1024 + 30 * 1024
  printf "requests with -gitlab-archive: exactly 1: PASS\n"
  printf "median wall: file by file %.3f s, archive %.3f s; ratio %.4f (target <= 0.10) %s\n", f, a, ratio,
    ratio <= 0.10 ? "PASS" : "FAIL"
  printf "median peak memory of the archive run: %d KB; sources %.0f KB + 30 MB = %.0f KB %s\n", p, s / 1024, limit,
    p <= limit ? "PASS" : "FAIL"
}'
