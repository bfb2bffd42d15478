#!/usr/bin/env bash
# Hostile servers: docferry run against each case of tests/fakes/hostile_cases.h (served by the
# hostile_server program on 127.0.0.1), one row per case:
#
#   case | exit | wall s | peak MB | ok?
#
# ok? means the exit status and the message are the expected ones, the run ended within its time
# bound and its peak memory (GNU time's %M) stayed under its bound. A last row uploads one 200 MB
# source file to the stand-in IRIS server: its peak must stay at most 1.5 x the file + 50 MB.
#
#   bench/hostile_servers.sh [BUILD_DIR]    (default: build; needs docferry, hostile_server and
#                                            fake_iris_server built there)
set -euo pipefail
cd "$(dirname "$0")/.."

build=$(cd "${1:-build}" && pwd)
docferry=$build/docferry
for program in "$docferry" "$build/hostile_server" "$build/fake_iris_server"; do
  [ -x "$program" ] || { echo "missing $program: build it first" >&2; exit 1; }
done
[ -x /usr/bin/time ] || { echo "needs GNU time (/usr/bin/time)" >&2; exit 1; }

# shellcheck source=bench/scratch.sh
source bench/scratch.sh

mkdir -p "$work/src"
printf 'ROUTINE A\n quit\n' >"$work/src/A.mac"

# Starts a server program whose first line of output is its port; sets server_pid and port.
start_server() {
  rm -f "$work/port"
  "$@" >"$work/port" 2>"$work/server.err" &
  server_pid=$!
  for _ in $(seq 1 200); do
    if [ -s "$work/port" ] && [ "$(wc -l <"$work/port")" -ge 1 ]; then
      port=$(head -n 1 "$work/port")
      return 0
    fi
    sleep 0.05
  done
  echo "server did not start: $*" >&2
  cat "$work/server.err" >&2
  exit 1
}

stop_server() {
  kill "$server_pid" 2>/dev/null || true
  wait "$server_pid" 2>/dev/null || true
  server_pid=""
}

# Reads $work/time ("wall peak_kB") into wall and peak_mb.
read_time() {
  read -r wall peak_kb < <(tail -n 1 "$work/time")
  peak_mb=$((peak_kb / 1024))
}

printf '%-20s | %4s | %6s | %7s | %s\n' "case" "exit" "wall s" "peak MB" "ok?"

# case | iris or gitlab | extra options | expected exit | expected text | max wall s | max peak MB
# (docs-endless: the comparison is given up with a warning and everything is uploaded, exit 0;
# its limit is 16 MB plus eight times the local text, in whole megabytes)
cases=(
  "info-endless|iris||1|the server information answer passed its limit of 16 MB|10|100"
  "upload-endless|iris||1|the upload answer passed its limit of 16 MB|10|100"
  "upload-error-1mb|iris||1|[... cut: 65536 of 1048576 bytes shown]|10|100"
  "docs-endless|iris|-skip-unchanged|0|the documents answer passed its limit of 17 MB|10|100"
  "poll-endless|iris||1|the work-queue answer passed its limit of 16 MB|10|100"
  "poll-hang|iris|-compile-timeout 2s|1|Compilation cancelled after 2s|6|100"
  "work-id-dotdot|iris||1|unusable id|10|100"
  "info-gzip-bomb|iris||1|Transfer-Encoding: gzip, chunked, which was not asked for|10|100"
  "info-content-gzip|iris||1|Content-Encoding: gzip, which was not asked for|10|100"
  "rate-limit|iris|-wait-limit 3s|1|raise -wait-limit|7|100"
  "retry-after-9999|iris|-wait-limit 30s|1|asked to wait 60.0 s|5|100"
  "echo-credentials|iris|-user dev -pass s3cretpw|1|Basic xxxxx|10|100"
  "tree-endless|gitlab||1|the GitLab tree page passed its limit of 16 MB|10|100"
  "raw-file-endless|gitlab||1|the GitLab raw file passed its limit of 256 MB|20|300"
  "paging-same|gitlab||1|which is not a page number after 1|10|100"
  "paging-empty|gitlab||1|the page is empty but the server names 2|10|100"
  "paging-forever|gitlab||1|the listing passed 100000 pages|240|300"
)

for entry in "${cases[@]}"; do
  IFS='|' read -r name mode extra want_exit want_text max_wall max_mb <<<"$entry"
  start_server "$build/hostile_server" "$name"
  if [ "$mode" = iris ]; then
    args=(-dir "$work/src" -endpoint "http://127.0.0.1:$port" -pass pw -concurrency 1)
  else
    args=(-gitlab-project grp/app -gitlab-url "http://127.0.0.1:$port" -dry-run)
  fi
  # shellcheck disable=SC2206
  args+=($extra)
  set +e
  GITLAB_TOKEN= /usr/bin/time -f '%e %M' -o "$work/time" "$docferry" "${args[@]}" >"$work/out" 2>&1
  status=$?
  set -e
  stop_server
  read_time
  ok=yes
  [ "$status" = "$want_exit" ] || ok="no (exit)"
  grep -qF -- "$want_text" "$work/out" || ok="no (message)"
  if grep -qF s3cretpw "$work/out"; then ok="no (password shown)"; fi
  awk -v w="$wall" -v m="$max_wall" 'BEGIN { exit !(w <= m) }' || ok="no (time)"
  [ "$peak_mb" -le "$max_mb" ] || ok="no (memory)"
  printf '%-20s | %4s | %6s | %7s | %s\n' "$name" "$status" "$wall" "$peak_mb" "$ok"
done

# SIGTERM one second into an upload the server never answers: the run must end within about
# 3 s of the signal, with exit 143 and its report written.
start_server "$build/hostile_server" upload-hang
rm -f "$work/report.json"
/usr/bin/time -f '%e %M' -o "$work/time" "$docferry" -dir "$work/src" -endpoint "http://127.0.0.1:$port" -pass pw \
  -report "$work/report.json" >"$work/out" 2>&1 &
time_pid=$!
sleep 1
child=$(pgrep -P "$time_pid" || true)
signalled=$(date +%s.%N)
[ -n "$child" ] && kill -TERM "$child"
set +e
wait "$time_pid"
status=$?
set -e
after=$(awk -v a="$(date +%s.%N)" -v b="$signalled" 'BEGIN { printf "%.2f", a - b }')
stop_server
read_time
ok=yes
[ "$status" = 143 ] || ok="no (exit)"
grep -q '"cancelled": true' "$work/report.json" 2>/dev/null || ok="no (report)"
awk -v w="$after" 'BEGIN { exit !(w <= 3.0) }' || ok="no (time)"
printf '%-20s | %4s | %6s | %7s | %s\n' "sigterm-upload-hang" "$status" "$wall" "$peak_mb" "$ok ($after s after the signal)"

# One 200 MB source file, uploaded to the stand-in IRIS server (which drops what it receives).
python3 - "$work/big/Big.mac" <<'PY'
import os, sys
path = sys.argv[1]
os.makedirs(os.path.dirname(path), exist_ok=True)
line = b" set x = \"" + b"abcdefghij" * 6 + b"\" ; filler text\n"
with open(path, "wb") as out:
    out.write(b"ROUTINE Big\n")
    target = 200 * 1024 * 1024
    block = line * 1024
    written = 0
    while written < target:
        out.write(block)
        written += len(block)
PY
file_mb=$(( $(stat -c %s "$work/big/Big.mac") / 1048576 ))
"$build/fake_iris_server" --port-file "$work/iris.port" --discard-content >/dev/null 2>&1 &
server_pid=$!
for _ in $(seq 1 200); do [ -s "$work/iris.port" ] && break; sleep 0.05; done
port=$(cat "$work/iris.port")
set +e
/usr/bin/time -f '%e %M' -o "$work/time" "$docferry" -dir "$work/big" -endpoint "http://127.0.0.1:$port" -pass pw \
  -compile=false >"$work/out" 2>&1
status=$?
set -e
stop_server
read_time
bound=$((file_mb * 3 / 2 + 50))
ok=yes
[ "$status" = 0 ] || ok="no (exit)"
[ "$peak_mb" -le "$bound" ] || ok="no (memory)"
printf '%-20s | %4s | %6s | %7s | %s\n' "upload-${file_mb}MB-file" "$status" "$wall" "$peak_mb" \
  "$ok (bound 1.5 x $file_mb + 50 = $bound MB; peak/file $(awk -v p="$peak_mb" -v f="$file_mb" 'BEGIN { printf "%.2f", p / f }'))"
