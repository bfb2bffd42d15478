#!/usr/bin/env bash
# Folder-scan benchmark: a dry run over a generated tree of 100,000 files, against reading the
# same supported files with find and cat (the cost of the disk and the kernel), side by side in
# one run with a warm cache. Prints the time ratio and the peak memory against the file bytes.
#
# Usage: bench/scan_bench.sh [BUILD_DIR] [TREE_DIR]
#   BUILD_DIR  build folder holding docferry or scan_probe_bench (default: build)
#   TREE_DIR   where the tree is generated, once (default: bench/out/scan-tree)
#   RUNS=n     timed runs of each side (default 5); the median counts
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${1:-$here/../build}" && pwd)
tree=${2:-$here/out/scan-tree}
runs=${RUNS:-5}

if [ ! -f "$tree/.generated" ]; then
  echo "Generating $tree ..."
  rm -rf "$tree"
  python3 "$here/scan_gen.py" "$tree"
fi
tree=$(cd "$tree" && pwd)

# The real program when it can already do a dry run; the scanner probe otherwise.
probe_dir=$(mktemp -d)
trap 'rm -rf "$probe_dir"' EXIT
printf 'ROUTINE a\n' >"$probe_dir/a.mac"
if [ -x "$build/docferry" ] && "$build/docferry" -dir "$probe_dir" -dry-run 2>/dev/null | grep -q "Dry-run enabled"; then
  scanner=("$build/docferry" -dir "$tree" -dry-run)
elif [ -x "$build/scan_probe_bench" ]; then
  scanner=("$build/scan_probe_bench" "$tree")
else
  echo "neither a working $build/docferry nor $build/scan_probe_bench" >&2
  exit 1
fi
echo "scanner command: ${scanner[*]}"

patterns=()
for ext in cls mac inc dfi gbl int bas mvb; do
  [ ${#patterns[@]} -gt 0 ] && patterns+=(-o)
  patterns+=(-iname "*.$ext")
done
reader=(find "$tree" -type f \( "${patterns[@]}" \) -exec cat {} +)

supported_bytes=$(find "$tree" -type f \( "${patterns[@]}" \) -printf '%s\n' | awk '{s += $1} END {print s}')
supported_files=$(find "$tree" -type f \( "${patterns[@]}" \) | wc -l)
listed=$("${scanner[@]}" | grep -c '➔' || true)
echo "tree: $tree, $supported_files supported files, $supported_bytes bytes; scanner listed $listed"
if [ "$listed" != "$supported_files" ]; then
  echo "the scanner listed $listed files, find counts $supported_files" >&2
  exit 1
fi

# Prints the wall seconds of one run; the peak resident set in KiB goes to $rss_file.
rss_file="$probe_dir/rss"
timed() {
  local start=$EPOCHREALTIME
  /usr/bin/time -f %M -o "$rss_file" "$@" >/dev/null
  local end=$EPOCHREALTIME
  awk -v s="$start" -v e="$end" 'BEGIN {printf "%.4f\n", e - s}'
}
median() { printf '%s\n' "$@" | sort -g | awk '{v[NR] = $1} END {print v[int((NR + 1) / 2)]}'; }

# Warm the cache with one untimed run of each side.
"${reader[@]}" >/dev/null
"${scanner[@]}" >/dev/null

reader_times=()
scanner_times=()
scanner_rss=()
for ((i = 1; i <= runs; i++)); do
  reader_times+=("$(timed "${reader[@]}")")
  scanner_times+=("$(timed "${scanner[@]}")")
  scanner_rss+=("$(cat "$rss_file")")
  echo "run $i: find+cat ${reader_times[-1]} s, scan ${scanner_times[-1]} s, scan peak RSS ${scanner_rss[-1]} KiB"
done

reader_median=$(median "${reader_times[@]}")
scanner_median=$(median "${scanner_times[@]}")
peak_kib=$(printf '%s\n' "${scanner_rss[@]}" | sort -g | tail -1)
awk -v r="$reader_median" -v s="$scanner_median" -v kib="$peak_kib" -v bytes="$supported_bytes" 'BEGIN {
  ratio = s / r
  rss = kib * 1024
  mem = (rss - 30 * 1048576) / bytes
  printf "median wall time: find+cat %.3f s, scan %.3f s\n", r, s
  printf "time ratio (scan / find+cat): %.3f (target <= 0.90) %s\n", ratio, ratio <= 0.9 ? "PASS" : "FAIL"
  printf "peak RSS %.1f MiB for %.1f MiB of supported files: (peak - 30 MiB) / bytes = %.3f (target < 3.00) %s\n",
    rss / 1048576, bytes / 1048576, mem, mem < 3 ? "PASS" : "FAIL"
}'
