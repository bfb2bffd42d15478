# Sourced by the benchmark scripts that run one stand-in server: a scratch folder in $work, and a
# cleanup on exit that stops the server in $server_pid (when one runs) and removes the folder.
work=$(mktemp -d)
server_pid=""
cleanup() {
  if [ -n "$server_pid" ]; then
    kill "$server_pid" 2>/dev/null || true
    wait "$server_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT
