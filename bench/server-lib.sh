# Shell functions for the benchmark scripts that run a server of their own;
# sourced, never run. The server's PID is in `pid` (empty when none runs).
pid=

# A free TCP port on 127.0.0.1.
free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1]); s.close()'
}

# start_server BINARY DATA_DIR LOG PORT [NAME=VALUE...]: `BINARY serve` on
# 127.0.0.1:PORT and DATA_DIR, with the settings given and none from the
# caller's environment; stderr to LOG. Returns once it answers (at most
# ~20 s), or 1 with the log shown.
start_server() {
  local bin=$1 data=$2 log=$3 port=$4
  shift 4
  env -u REGISTRY_PUBLIC_URL -u COOLIFY_URL -u COOLIFY_FQDN -u REGISTRY_TRUSTED_PROXY_CIDRS -u REGISTRY_ADMIN_TOKEN \
    USER_DATA_DIR="$data" REGISTRY_ADDR="127.0.0.1:$port" "$@" "$bin" serve 2>"$log" &
  pid=$!
  for _ in $(seq 1 400); do
    if curl -fsS "http://127.0.0.1:$port/_mgmt/health" >/dev/null 2>&1; then return 0; fi
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.05
  done
  cat "$log" >&2
  echo "server did not start" >&2
  return 1
}

stop_server() {
  if [[ -n $pid ]]; then
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
    pid=
  fi
}
