#!/usr/bin/env bash
# Web-application files benchmark: 1,000 web files (half binary, sizes 1 KB to 1 MB) uploaded
# with -web-app, against 1,000 text sources of the same sizes, each run against the stand-in
# Atelier server with the same per-request latency L.
#
#   bench/web_bench.sh [BUILD_DIR]        (default: build; needs docferry and fake_iris_server)
#
# Judged, from the medians of RUNS runs of each (default 3), text and web taking turns so that
# both see the same load on a shared machine:
#   time:   web wall / text wall <= 1.15 (base64 makes a binary body a third larger; the encoding
#           must cost no more than that);
#   memory: web peak RSS <= text peak RSS + 1.5 x the largest file.
set -euo pipefail
cd "$(dirname "$0")/.."

build=$(cd "${1:-build}" && pwd)
docferry=$build/docferry
server=$build/fake_iris_server
for program in "$docferry" "$server"; do
  [ -x "$program" ] || { echo "missing $program: build it first" >&2; exit 1; }
done

latency_ms=5
files=1000
concurrency=4
time_limit=1.15
out=bench/out/web
# shellcheck source=bench/scratch.sh
source bench/scratch.sh
# shellcheck source=bench/stand_in.sh
source bench/stand_in.sh

calc() { awk "BEGIN { printf \"%.3f\", $1 }"; }

# Sizes spread evenly on a log scale from 1 KB to 1 MB; even files are binary (random bytes),
# odd ones text. The text sources get the same sizes, file by file.
generate() {
  local marker=$out/.generated-$files
  [ -f "$marker" ] && return
  rm -rf "$out"
  mkdir -p "$out/web/web" "$out/text"
  python3 - "$out" "$files" <<'PY'
import os, random, sys
out, n = sys.argv[1], int(sys.argv[2])
rng = random.Random(29)
for i in range(n):
    size = int(1024 * (1024 ** (i / (n - 1))))
    if i % 2 == 0:
        body = rng.randbytes(size)
        name = f"web/web/img/f{i:04d}.bin"
    else:
        line = ("x" * 79 + "\n").encode()
        body = (line * (size // 80 + 1))[:size]
        name = f"web/web/js/f{i:04d}.js"
    os.makedirs(os.path.dirname(os.path.join(out, name)), exist_ok=True)
    with open(os.path.join(out, name), "wb") as f:
        f.write(body)
    line = ("  set x=1 ; " + "y" * 68 + "\n").encode()
    src = (f"W{i:04d} ; text source\n".encode() + line * (size // 80 + 1))[:size]
    with open(os.path.join(out, "text", f"W{i:04d}.mac"), "wb") as f:
        f.write(src)
PY
  touch "$marker"
}

# timed_run LABEL ARGS...: one sync against a fresh stand-in server; sets wall and peak (KB).
timed_run() {
  local label=$1
  shift
  start_server --discard-content
  if ! /usr/bin/time -f "%e %M" -o "$work/time" "$docferry" "$@" -ns USER -endpoint "$url" -user u -pass p \
      -concurrency "$concurrency" -compile=false >"$work/run.log" 2>&1; then
    tail -5 "$work/run.log" >&2
    stop_server
    echo "docferry failed ($label)" >&2
    exit 1
  fi
  stop_server
  read -r wall peak <"$work/time"
}

generate
largest=$(find "$out/web" -type f -printf '%s\n' | sort -n | tail -1)
total=$(find "$out/web" -type f -printf '%s\n' | awk '{ s += $1 } END { print s }')
echo "$files files, $total bytes in all, largest $largest bytes; L = ${latency_ms} ms, -concurrency $concurrency"

median() { printf '%s\n' "$@" | sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
text_walls=() text_peaks=() web_walls=() web_peaks=()
for _ in $(seq "${RUNS:-3}"); do
  timed_run text -dir "$out/text"
  text_walls+=("$wall") text_peaks+=("$peak")
  timed_run web -dir "$out/web" -web-app /csp/user=web
  web_walls+=("$wall") web_peaks+=("$peak")
done
text_wall=$(median "${text_walls[@]}") text_peak=$(median "${text_peaks[@]}")
web_wall=$(median "${web_walls[@]}") web_peak=$(median "${web_peaks[@]}")

ratio=$(calc "$web_wall / $text_wall")
memory_limit=$(calc "$text_peak + 1.5 * $largest / 1024")
verdict=PASS
awk "BEGIN { exit !($ratio <= $time_limit) }" || verdict=FAIL
awk "BEGIN { exit !($web_peak <= $memory_limit) }" || verdict=FAIL
printf 'text sources: median wall %s s, peak %s KB (walls: %s)\n' "$text_wall" "$text_peak" "${text_walls[*]}"
printf 'web files:    median wall %s s, peak %s KB (walls: %s)\n' "$web_wall" "$web_peak" "${web_walls[*]}"
printf 'time ratio web/text %s (limit %s) | peak %s KB (limit text peak + 1.5 x largest = %s KB) | %s\n' \
  "$ratio" "$time_limit" "$web_peak" "$memory_limit" "$verdict"
[ "$verdict" = PASS ]
