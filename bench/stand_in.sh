# Sourced by the benchmark scripts: the stand-in Atelier server on 127.0.0.1.
# Needs $server (the fake_iris_server program), $work (a scratch folder) and $latency_ms.

url=""
server_pid=""

# start_server [ARGS...]: starts the server with user u, password p and the latency, plus ARGS;
# sets $url and $server_pid.
start_server() {
  local port_file=$work/port
  rm -f "$port_file"
  "$server" --port 0 --port-file "$port_file" --latency-ms "$latency_ms" --user u --password p "$@" >/dev/null &
  server_pid=$!
  for _ in $(seq 500); do
    [ -s "$port_file" ] && break
    sleep 0.01
  done
  [ -s "$port_file" ] || { echo "fake_iris_server did not start" >&2; exit 1; }
  url=http://127.0.0.1:$(cat "$port_file")
}

stop_server() {
  kill "$server_pid"
  wait "$server_pid" || true
  server_pid=""
}
