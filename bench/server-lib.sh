# shellcheck shell=bash
# Shell functions for the benchmark scripts that run a server of their own;
# sourced, never run. The server's PID is in `pid` (empty when none runs).
# start_server sets it in the shell that calls it: call it from the script's
# own shell (not inside $(...) or <(...)) so that the script's EXIT trap,
# which calls stop_server, stops it on every exit.
pid=
# With a size in KiB here, the next servers started run under that
# address-space limit (ulimit -v); empty: none.
server_vlimit_kib=

# A free TCP port on 127.0.0.1.
free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1]); s.close()'
}

# start_server BINARY DATA_DIR LOG PORT [NAME=VALUE...]: `BINARY serve` on
# 127.0.0.1:PORT and DATA_DIR, with the settings given and none from the
# caller's environment (no REGISTRY_* or COOLIFY_* variable of the caller
# reaches it); stderr to LOG. Returns once it answers (at most ~20 s), or 1
# with the log shown.
start_server() {
  local bin=$1 data=$2 log=$3 port=$4 v limit=$server_vlimit_kib
  shift 4
  local drop=()
  for v in $(compgen -e); do
    case $v in REGISTRY_* | COOLIFY_*) drop+=(-u "$v") ;; esac
  done
  (
    if [[ -n $limit ]]; then ulimit -v "$limit" || exit 1; fi
    exec env "${drop[@]}" USER_DATA_DIR="$data" REGISTRY_ADDR="127.0.0.1:$port" "$@" "$bin" serve
  ) 2>"$log" &
  pid=$!
  for _ in $(seq 1 400); do
    if curl -fsS --max-time 2 "http://127.0.0.1:$port/_mgmt/health" >/dev/null 2>&1; then return 0; fi
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.05
  done
  cat "$log" >&2
  echo "server did not start" >&2
  return 1
}

# stop_server: SIGTERM, and SIGKILL if it has not ended ~10 s later.
stop_server() {
  [[ -n $pid ]] || return 0
  kill "$pid" 2>/dev/null || true
  local state
  for _ in $(seq 1 100); do
    state=$(awk '$1 == "State:" { print $2 }' "/proc/$pid/status" 2>/dev/null || true)
    [[ -z $state || $state == Z ]] && break
    sleep 0.1
  done
  # Not reaped yet, so the PID is still the server's.
  kill -KILL "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  pid=
}
