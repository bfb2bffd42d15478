# Sourced by the benchmark scripts: the stand-in Atelier and GitLab servers on 127.0.0.1, one
# at a time, in $server_pid (which bench/scratch.sh stops on exit).
# Needs $work (a scratch folder), $latency_ms, and $server (the fake_iris_server program) or
# $gitlab_server (the fake_gitlab_server program).

# shellcheck source=bench/port_file.sh
source "$(dirname "${BASH_SOURCE[0]}")/port_file.sh"

url=""
server_pid=""

# start_server [ARGS...]: starts the server with user u, password p and the latency, plus ARGS;
# sets $url and $server_pid.
start_server() {
  local port_file=$work/port
  rm -f "$port_file"
  "$server" --port 0 --port-file "$port_file" --latency-ms "$latency_ms" --user u --password p "$@" >/dev/null &
  server_pid=$!
  local port
  port=$(wait_for_port_file "$port_file" fake_iris_server) || exit 1
  url=http://127.0.0.1:$port
}

stop_server() {
  kill "$server_pid"
  wait "$server_pid" || true
  server_pid=""
}

# start_gitlab_server ROOT [ARGS...]: serves the files under ROOT as project 1 (grp/app) with the
# latency, plus ARGS; sets $url and $server_pid, and prints the server's first line.
start_gitlab_server() {
  local root=$1 port_file=$work/port
  shift
  rm -f "$port_file"
  "$gitlab_server" --root "$root" --project 1:grp/app --port 0 --port-file "$port_file" \
    --latency-ms "$latency_ms" "$@" >"$work/server.log" 2>&1 &
  server_pid=$!
  local port
  port=$(wait_for_port_file "$port_file" fake_gitlab_server) || { cat "$work/server.log" >&2; exit 1; }
  url=http://127.0.0.1:$port
  echo "server: $(head -1 "$work/server.log")"
}
