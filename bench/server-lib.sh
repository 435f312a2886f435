# shellcheck shell=bash
# Shell functions for the benchmark scripts that run servers of their own;
# sourced, never run.
#
# A benchmark talks only to the servers it starts, on data directories it
# made, whatever the caller's shell exports. Sourcing this file therefore
# drops from the script's environment every variable that configures the
# binary (REGISTRY_*, COOLIFY_*, USER_DATA_DIR), so that no command line call
# and no server of the script sees them: a shell set up as the README's quick
# start says exports REGISTRY_REMOTE and REGISTRY_ADMIN_TOKEN, which would
# send every command line call to the user's own registry. Settings a
# benchmark wants are given per call (start_server's NAME=VALUE arguments,
# or NAME=VALUE before a command).
#
# Every server started is remembered: stop_servers, which the script's EXIT
# trap calls, stops each one still running, on a normal exit, an error or an
# interrupt. start_server runs in the script's own shell, never in a
# subshell ($(...), a pipeline, <(...)), whose servers that trap would not
# know.
for _v in $(compgen -e); do
  case $_v in
    REGISTRY_* | COOLIFY_* | USER_DATA_DIR) unset "$_v" ;;
  esac
done
unset _v

# The PID of the server started last (empty when stopped), and of every one
# started and not yet stopped.
pid=
server_pids=()
# With a size in KiB here, the next servers started run under that
# address-space limit (ulimit -v); empty: none.
server_vlimit_kib=

# A free TCP port on 127.0.0.1.
free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1]); s.close()'
}

# start_server BINARY DATA_DIR LOG PORT [NAME=VALUE...]: `BINARY serve` on
# 127.0.0.1:PORT and DATA_DIR, with the settings given and none from the
# caller's environment; stderr to LOG. Returns once it answers (at most
# ~20 s), or 1 with the log shown; the server is stopped then.
start_server() {
  local bin=$1 data=$2 log=$3 port=$4 limit=$server_vlimit_kib
  shift 4
  if [[ $BASHPID != "$$" ]]; then
    echo "start_server: called in a subshell, where the script's exit trap would not stop the server" >&2
    return 1
  fi
  # The subshell becomes the server (exec), so $! is the server's PID.
  (
    if [[ -n $limit ]]; then ulimit -v "$limit" || exit 1; fi
    USER_DATA_DIR="$data" REGISTRY_ADDR="127.0.0.1:$port" exec env "$@" "$bin" serve
  ) 2>"$log" &
  pid=$!
  server_pids+=("$pid")
  for _ in $(seq 1 400); do
    if curl -fsS --max-time 2 "http://127.0.0.1:$port/_mgmt/health" >/dev/null 2>&1; then return 0; fi
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.05
  done
  cat "$log" >&2
  echo "server did not start" >&2
  stop_server
  return 1
}

# stop_pid PID: ends the server PID (SIGTERM, and SIGKILL if it has not
# ended ~10 s later) and waits for it.
stop_pid() {
  kill "$1" 2>/dev/null || true
  local state
  for _ in $(seq 1 100); do
    state=$(awk '$1 == "State:" { print $2 }' "/proc/$1/status" 2>/dev/null || true)
    [[ -z $state || $state == Z ]] && break
    sleep 0.1
  done
  # Still running after the wait: the PID is still the server's (one that
  # ended may have been reaped already, and its PID given to another).
  if [[ -n $state && $state != Z ]]; then kill -KILL "$1" 2>/dev/null || true; fi
  wait "$1" 2>/dev/null || true
  local kept=() p
  for p in "${server_pids[@]}"; do [[ $p == "$1" ]] || kept+=("$p"); done
  server_pids=("${kept[@]}")
}

# Stops the server started last.
stop_server() {
  if [[ -n $pid ]]; then
    stop_pid "$pid"
    pid=
  fi
}

# Stops every server started and still running.
stop_servers() {
  local p
  for p in "${server_pids[@]}"; do stop_pid "$p"; done
  pid=
}
