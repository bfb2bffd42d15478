# Sourced by the benchmark scripts: waits for a stand-in server started with --port-file to
# write its port, and prints the port. Usage: port=$(wait_for_port_file FILE PROGRAM_NAME)
wait_for_port_file() {
  local port_file=$1 name=$2
  for _ in $(seq 500); do
    [ -s "$port_file" ] && break
    sleep 0.01
  done
  [ -s "$port_file" ] || { echo "$name did not start" >&2; return 1; }
  cat "$port_file"
}
