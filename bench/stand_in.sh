# Sourced by the benchmark scripts: the stand-in Atelier server on 127.0.0.1.
# Needs $server (the fake_iris_server program), $work (a scratch folder) and $latency_ms.

# shellcheck source=bench/port_file.sh
source bench/port_file.sh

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
