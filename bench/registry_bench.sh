#!/usr/bin/env bash
# Whole-registry figures: starts `lodestow serve` on a throw-away data
# directory and runs the shared registry benchmark (registry-bench.sh: blob
# uploads monolithic, chunked and streamed, blob download, blob HEAD and
# manifest GET rates under wrk, skopeo push and pull, the server's peak RSS
# and CPU) against it. Loopback only; everything it creates is removed at exit.
#
# Usage: bench/registry_bench.sh [--basic] [registry-bench options] [SIZE]
#   e.g. bench/registry_bench.sh -n 3 1G
#
# Modes:
#   default  the registry's own cost, without a credential check per request:
#            reads (blob GET and HEAD, manifest GET) arrive as reads through
#            a trusted proxy (the server trusts 127.0.0.0/8 and every request
#            carries "X-Forwarded-For: 127.0.0.1"), writes carry a registry
#            bearer token fetched once from /token (one ES256 verification
#            each), and skopeo logs in with a password through the token flow.
#            The token lives 30 minutes, which bounds the length of a run.
#   --basic  Basic credentials on every request, as a client without tokens
#            sends them: each request costs one bcrypt comparison (cost 10).
#
# Environment:
#   LODESTOW_BIN     the binary (default build/lodestow)
#   REGISTRY_BENCH   the benchmark script (default ../shared/tools/registry-bench.sh
#                    next to the repository)
#   BENCH_DATA_PARENT where the data directory goes (default TMPDIR or /tmp);
#                    /dev/shm takes the disk out of the upload figures
#   and every BENCH_* variable that registry-bench.sh reads.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
bin=${LODESTOW_BIN:-$root/build/lodestow}
bench=${REGISTRY_BENCH:-$root/../shared/tools/registry-bench.sh}
mode=trusted
opts=()
size=()
while (($#)); do
  case $1 in
    --basic) mode=basic; shift ;;
    -n | -d | -o) opts+=("$1" "${2:?$1 needs a value}"); shift 2 ;;
    -h | --help) sed -n '2,28p' "$0"; exit 0 ;;
    -*) echo "unknown option $1" >&2; exit 2 ;;
    *) size=("$1"); shift ;;
  esac
done

[[ -x $bin ]] || { echo "no binary at $bin: build it first (cmake --build build --target lodestow)" >&2; exit 1; }
[[ -x $bench ]] || { echo "no benchmark script at $bench (set REGISTRY_BENCH)" >&2; exit 1; }
for t in curl jq python3; do
  command -v "$t" >/dev/null || { echo "$t not found" >&2; exit 1; }
done
ulimit -n 65536 2>/dev/null || ulimit -n "$(ulimit -Hn)"

work=$(mktemp -d "${BENCH_DATA_PARENT:-${TMPDIR:-/tmp}}/lodestow-bench.XXXXXX")
pid=
cleanup() {
  if [[ -n $pid ]]; then
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

data=$work/data
user=bench
pass=bench-$RANDOM-$RANDOM
repo=$user/app
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1]); s.close()')
base=http://127.0.0.1:$port

USER_DATA_DIR=$data REGISTRY_PASSWORD=$pass "$bin" owner add "$user" >/dev/null

server_env=(USER_DATA_DIR="$data" REGISTRY_ADDR="127.0.0.1:$port")
if [[ $mode == trusted ]]; then
  server_env+=(REGISTRY_PUBLIC_URL="$base" REGISTRY_TRUSTED_PROXY_CIDRS=127.0.0.0/8)
fi
env -u REGISTRY_PUBLIC_URL -u COOLIFY_URL -u COOLIFY_FQDN -u REGISTRY_TRUSTED_PROXY_CIDRS \
  "${server_env[@]}" "$bin" serve 2>"$work/server.log" &
pid=$!
for _ in $(seq 1 200); do
  curl -fsS "$base/_mgmt/health" >/dev/null 2>&1 && break
  kill -0 "$pid" 2>/dev/null || { cat "$work/server.log" >&2; exit 1; }
  sleep 0.05
done

bench_env=(BENCH_SERVER_PID="$pid")
if [[ $mode == basic ]]; then
  bench_env+=(BENCH_USER="$user" BENCH_PASS="$pass")
else
  token=$(curl -fsS -u "$user:$pass" "$base/token?scope=repository:$repo:pull,push" | jq -r .token)
  [[ -n $token && $token != null ]] || { echo "no token from $base/token" >&2; exit 1; }
  # curl reads its default options from $HOME/.curlrc: a home of our own
  # carries the two headers into every request of the benchmark.
  home=$work/home
  mkdir -p "$home"
  printf 'header = "Authorization: Bearer %s"\nheader = "X-Forwarded-For: 127.0.0.1"\n' "$token" >"$home/.curlrc"
  # skopeo logs in with the password and takes the token flow itself.
  printf '{"auths":{"127.0.0.1:%s":{"auth":"%s"}}}\n' "$port" "$(printf '%s:%s' "$user" "$pass" | base64 -w0)" \
    >"$work/auth.json"
  # wrk: a HEAD-capable build (see build-wrk.sh), wrapped to add the header.
  real_wrk=${BENCH_WRK:-${XDG_CACHE_HOME:-$HOME/.cache}/registry-bench/bin/wrk}
  if [[ ! -x $real_wrk ]]; then
    "$(dirname "$bench")/build-wrk.sh" "$(dirname "$real_wrk")" >&2 || true
  fi
  printf '#!/bin/sh\nexec %q -H "X-Forwarded-For: 127.0.0.1" "$@"\n' "$real_wrk" >"$work/wrk"
  chmod +x "$work/wrk"
  mkdir -p "$work/run"
  chmod 700 "$work/run"
  bench_env+=(HOME="$home" XDG_RUNTIME_DIR="$work/run" REGISTRY_AUTH_FILE="$work/auth.json" BENCH_WRK="$work/wrk")
fi

echo "# lodestow registry benchmark: mode=$mode data=$data cores=$(nproc)" >&2
status=0
env -u XDG_CONFIG_HOME "${bench_env[@]}" "$bench" "${opts[@]}" "$base" "$repo" "${size[@]}" || status=$?
if grep -v "listening on" "$work/server.log" | grep -q .; then
  echo "# server log:" >&2
  grep -v "listening on" "$work/server.log" | tail -n 20 >&2
fi
exit $status
