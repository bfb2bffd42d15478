#!/usr/bin/env bash
# Hostile source trees through the built program: symbolic links inside and outside the folder,
# a chain of 25,000 folders, a FIFO as -pass-file (with and without a writer) and a 200 MB
# source file. One row per case: exit status, wall time, peak memory (/usr/bin/time -f %M), and
# whether it held (the expected exit status, and for the large file a peak of at most 1.5 times
# the file plus 50 MB). Every run is a dry run or talks to a stand-in server on 127.0.0.1.
#
# Usage: bench/hostile_trees.sh [BUILD_DIR]   (default: build; needs docferry, fake_iris_server)
set -euo pipefail
# shellcheck source=bench/port_file.sh
source "$(dirname "$0")/port_file.sh"
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${1:-$here/../build}" && pwd)
docferry=$build/docferry
server=$build/fake_iris_server
for program in "$docferry" "$server"; do
  [ -x "$program" ] || { echo "missing $program: build it first" >&2; exit 1; }
done
[ -x /usr/bin/time ] || { echo "needs /usr/bin/time (Debian package time)" >&2; exit 1; }

work=$(mktemp -d)
# The deep chain lives in memory where possible: removing 25,000 folders from a disk that
# discards freed blocks takes minutes, which is the disk's cost, not the program's.
chain=$work/chain
[ -d /dev/shm ] && [ -w /dev/shm ] && chain=$(mktemp -d /dev/shm/docferry-chain-XXXXXX)/chain
server_pid=""
writer_pid=""
cleanup() {
  [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null && wait "$server_pid" 2>/dev/null || true
  [ -n "$writer_pid" ] && kill "$writer_pid" 2>/dev/null || true
  # The deep chain is removed from the bottom up: its paths are longer than rm accepts at once.
  [ -d "$chain" ] && python3 - "$chain" <<'PY' || true
import os, sys
fd = os.open(sys.argv[1], os.O_RDONLY)
depth = 0
while True:
    try:
        child = os.open("d", os.O_RDONLY, dir_fd=fd)
    except FileNotFoundError:
        break
    os.close(fd); fd = child; depth += 1
for name in os.listdir(fd):
    os.unlink(name, dir_fd=fd)
for _ in range(depth):
    parent = os.open("..", os.O_RDONLY, dir_fd=fd)
    os.close(fd); os.rmdir("d", dir_fd=parent); fd = parent
PY
  rm -rf "$work"
  [ "$(dirname "$chain")" != "$work" ] && rm -rf "$(dirname "$chain")" || true
}
trap cleanup EXIT

# Never contacted: dry runs end before any request.
unused=http://127.0.0.1:9

printf '%-36s | %4s | %7s | %8s | %s\n' case exit "wall s" "peak MB" "ok?"
# row NAME EXPECTED_EXIT MAX_PEAK_MB(0: none) COMMAND...
row() {
  local name=$1 expected=$2 max_peak=$3
  shift 3
  local stats=$work/time.txt status
  set +e
  /usr/bin/time -o "$stats" -f '%e %M' "$@" >"$work/out.txt" 2>"$work/err.txt"
  status=$?
  set -e
  local wall peak_kb
  read -r wall peak_kb < <(tail -1 "$stats")
  local peak_mb=$((peak_kb / 1024)) ok=yes
  [ "$status" -eq "$expected" ] || ok="NO (expected exit $expected)"
  if [ "$max_peak" -gt 0 ] && [ "$peak_mb" -gt "$max_peak" ]; then ok="NO (peak above $max_peak MB)"; fi
  printf '%-36s | %4s | %7s | %8s | %s\n' "$name" "$status" "$wall" "$peak_mb" "$ok"
}

# ---- symbolic links -------------------------------------------------------------------
mkdir -p "$work/links/src/lib" "$work/links/private"
printf 'ROUTINE A\n' >"$work/links/src/A.mac"
printf ' quit ; shared\n' >"$work/links/src/lib/Shared.mac"
printf 'PRIVATE KEY\n' >"$work/links/private/id_rsa.mac"
ln -s lib/Shared.mac "$work/links/src/Inside.mac"
row "link inside the folder" 0 0 "$docferry" -dir "$work/links/src" -dry-run -endpoint "$unused"
ln -s "$work/links/private/id_rsa.mac" "$work/links/src/Key.mac"
ln -s /proc/self/environ "$work/links/src/env.mac"
row "links outside (key, environ)" 1 0 "$docferry" -dir "$work/links/src" -dry-run -endpoint "$unused"
row "links outside, -allow-outside-links" 0 0 "$docferry" -dir "$work/links/src" -dry-run -allow-outside-links \
  -endpoint "$unused"

# ---- a chain of 25,000 folders, with a low open-file limit -------------------------------
mkdir "$chain"
python3 - "$chain" <<'PY'
import os, sys
fd = os.open(sys.argv[1], os.O_RDONLY)
for _ in range(25000):
    os.mkdir("d", dir_fd=fd)
    child = os.open("d", os.O_RDONLY, dir_fd=fd)
    os.close(fd); fd = child
with os.fdopen(os.open("Deep.mac", os.O_WRONLY | os.O_CREAT, 0o644, dir_fd=fd), "w") as f:
    f.write("ROUTINE Deep\n")
PY
row "25,000-level chain (ulimit -n 64)" 0 0 sh -c 'ulimit -n 64 && exec "$@"' sh \
  "$docferry" -dir "$chain" -dry-run -endpoint "$unused"

# ---- -pass-file as a FIFO -------------------------------------------------------------------
mkdir -p "$work/pw/src"
printf 'ROUTINE A\n' >"$work/pw/src/A.mac"
mkfifo -m 600 "$work/pw/fifo"
(sleep 0.3 && printf 'secret\n' >"$work/pw/fifo") &
writer_pid=$!
row "-pass-file FIFO with a writer" 0 0 "$docferry" -dir "$work/pw/src" -dry-run -pass-file "$work/pw/fifo" \
  -endpoint "$unused"
wait "$writer_pid" 2>/dev/null || true
writer_pid=""
row "-pass-file FIFO without writer" 2 0 "$docferry" -dir "$work/pw/src" -dry-run -pass-file "$work/pw/fifo" \
  -endpoint "$unused"

# ---- a 200 MB source file ---------------------------------------------------------------------
mkdir -p "$work/big"
python3 - "$work/big/Big.mac" <<'PY'
import sys
line = b" set x = $increment(^Counter) // a line of an ordinary routine\n"
with open(sys.argv[1], "wb") as f:
    f.write(b"ROUTINE Big\n")
    f.write(line * (200 * 1024 * 1024 // len(line)))
PY
file_mb=$(( $(stat -c %s "$work/big/Big.mac") / 1024 / 1024 ))
limit_mb=$(( file_mb * 3 / 2 + 50 ))
row "200 MB file, dry run" 0 "$limit_mb" "$docferry" -dir "$work/big" -dry-run -endpoint "$unused"

port_file=$work/port
"$server" --port 0 --port-file "$port_file" --discard-content >/dev/null 2>&1 &
server_pid=$!
port=$(wait_for_port_file "$port_file" fake_iris_server)
row "200 MB file, upload" 0 "$limit_mb" "$docferry" -dir "$work/big" -compile=false -endpoint "http://127.0.0.1:$port"
echo "(peak limit for the 200 MB file: 1.5 x $file_mb MB + 50 MB = $limit_mb MB)"
