#!/usr/bin/env bash
# Requests per second of the authenticated base check (GET /v2/):
#   - with Basic credentials: every request reads the owner record and runs
#     one bcrypt comparison at cost 10;
#   - with a registry bearer token from /token: one ES256 verification, no
#     store reads;
# next to the unguarded health check (GET /_mgmt/health) as the ceiling of
# the HTTP layer itself.
#
# Usage: bench/auth_bench.sh            (DURATION=10s THREADS=4 CONNS=32 by default)
# Needs the built binary (build/lodestow, or LODESTOW_BIN) and wrk, which is
# installed with apt-get when missing.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/.." && pwd)
bin=${LODESTOW_BIN:-$root/build/lodestow}
duration=${DURATION:-10s}
threads=${THREADS:-4}
conns=${CONNS:-32}

if [ ! -x "$bin" ]; then
  echo "no binary at $bin: build it first (cmake --build build --target lodestow)" >&2
  exit 1
fi
if ! command -v wrk >/dev/null 2>&1; then
  sudo=""
  if [ "$(id -u)" -ne 0 ]; then sudo="sudo"; fi
  export DEBIAN_FRONTEND=noninteractive
  $sudo apt-get update -q >/dev/null || $sudo apt-get update
  $sudo apt-get install -y -q --no-install-recommends wrk
fi

# The server's data and log live in one temporary directory, removed at
# exit; the server is stopped on every exit, an interrupted run's too.
# shellcheck source=bench/server-lib.sh
. "$here/server-lib.sh"
work=$(mktemp -d "${TMPDIR:-/tmp}/lodestow-authbench.XXXXXX")
data=$work/data
trap 'stop_servers; rm -rf "$work"' EXIT
trap 'exit 130' INT TERM

# The bench owner, written straight into the data directory: a bcrypt (cost
# 10) hash of the throw-away password below, so the script needs no other
# command than the server.
password="bench-password-1"
mkdir -p "$data/owners"
cat >"$data/owners/bench.json" <<'EOF'
{
  "name": "bench",
  "passwordHash": "$2a$10$dibDPtWyHmJVD2fGXqyqG.v6Z2GC7ZZjW/.strvHw5614Eey.fYEW",
  "createdAt": "2024-01-01T00:00:00Z"
}
EOF
chmod 600 "$data/owners/bench.json"

port=$(free_port)
base="http://127.0.0.1:$port"
start_server "$bin" "$data" "$work/server.log" "$port" REGISTRY_PUBLIC_URL="$base" \
  REGISTRY_GH_OIDC_ISSUER="http://127.0.0.1:9"

basic="Basic $(printf 'bench:%s' "$password" | base64 -w0)"
[ "$(curl -s -o /dev/null -w '%{http_code}' -H "Authorization: $basic" "$base/v2/")" = 200 ] ||
  { echo "Basic credentials refused" >&2; exit 1; }
token=$(curl -fs -H "Authorization: $basic" "$base/token?scope=repository:bench/app:pull" |
  python3 -c 'import json, sys; print(json.load(sys.stdin)["token"])')
[ "$(curl -s -o /dev/null -w '%{http_code}' -H "Authorization: Bearer $token" "$base/v2/")" = 200 ] ||
  { echo "bearer token refused" >&2; exit 1; }

# Runs wrk and prints one result line; refused replies are reported, not hidden.
measure() {
  local label=$1 url=$2 auth=${3:-}
  local out
  if [ -n "$auth" ]; then
    out=$(wrk -t"$threads" -c"$conns" -d"$duration" -H "Authorization: $auth" "$url")
  else
    out=$(wrk -t"$threads" -c"$conns" -d"$duration" "$url")
  fi
  local rps latency bad
  rps=$(awk '/^Requests\/sec:/ {print $2}' <<<"$out")
  latency=$(awk '/^ +Latency/ {print $2}' <<<"$out")
  bad=$(awk '/Non-2xx or 3xx responses:/ {print $NF}' <<<"$out")
  printf '%-34s %12s req/s   avg latency %s%s\n' "$label" "$rps" "$latency" "${bad:+   ($bad refused replies)}"
}

echo "lodestow auth bench: $(nproc) cores, wrk -t$threads -c$conns -d$duration"
measure "GET /_mgmt/health (no guard)" "$base/_mgmt/health"
measure "GET /v2/ bearer token" "$base/v2/" "Bearer $token"
measure "GET /v2/ Basic (bcrypt cost 10)" "$base/v2/" "$basic"
