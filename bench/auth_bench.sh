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

root=$(cd "$(dirname "$0")/.." && pwd)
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

data=$(mktemp -d /tmp/lodestow-authbench-XXXXXX)
server_pid=""
cleanup() {
  if [ -n "$server_pid" ]; then kill "$server_pid" 2>/dev/null || true; wait "$server_pid" 2>/dev/null || true; fi
  rm -rf "$data"
}
trap cleanup EXIT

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

port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
base="http://127.0.0.1:$port"
USER_DATA_DIR="$data" REGISTRY_ADDR="127.0.0.1:$port" REGISTRY_PUBLIC_URL="$base" \
  REGISTRY_GH_OIDC_ISSUER="http://127.0.0.1:9" "$bin" serve 2>"$data/server.log" &
server_pid=$!
for _ in $(seq 1 200); do
  if curl -fs "$base/_mgmt/health" >/dev/null 2>&1; then break; fi
  sleep 0.05
done
curl -fs "$base/_mgmt/health" >/dev/null || { echo "server did not start:" >&2; cat "$data/server.log" >&2; exit 1; }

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
