#!/usr/bin/env bash
# Whole-server benchmark of the HTTP layer: GET /_mgmt/health under
# wrk -t8 -c64 -d10s, then 1,000 concurrent keep-alive connections.
# Prints requests/s, p99 latency and the error counts as "name value unit"
# lines, like bench/registry_bench.sh. Loopback only.
#
# Usage: bench/run.sh            (builds nothing; run `make build` first)
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/.." && pwd)
bin=${LODESTOW_BIN:-$root/build/lodestow}
[ -x "$bin" ] || { echo "build first: $bin missing" >&2; exit 1; }

if ! command -v wrk >/dev/null 2>&1; then
  sudo=""; [ "$(id -u)" -ne 0 ] && sudo=sudo
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -q wrk >/dev/null
fi
ulimit -n 65536 2>/dev/null || ulimit -n "$(ulimit -Hn)"

# The server, its data and its log live in one temporary directory, removed
# at exit; the server is stopped on every exit, an interrupted run's too.
# shellcheck source=bench/server-lib.sh
. "$here/server-lib.sh"
work=$(mktemp -d "${TMPDIR:-/tmp}/lodestow-run-bench.XXXXXX")
trap 'stop_servers; rm -rf "$work"' EXIT
trap 'exit 130' INT TERM
port=$(free_port)
start_server "$bin" "$work/data" "$work/server.log" "$port"

url="http://127.0.0.1:$port/_mgmt/health"
echo "# cores: $(nproc)"

# ms of a wrk latency such as 523.00us, 2.35ms or 1.02s
to_ms() { awk -v v="$1" 'BEGIN { n = v + 0; if (v ~ /us$/) n /= 1000; else if (v ~ /[0-9]s$/ && v !~ /ms$/) n *= 1000; printf "%.3f", n }'; }

summarise() {  # name, wrk output: "name value unit" lines
  local name=$1 out=$2
  local rps p99 errs non2xx
  rps=$(awk '/Requests\/sec/ {print $2}' <<<"$out")
  p99=$(awk '$1=="99%" {print $2}' <<<"$out")
  errs=$(awk '/Socket errors/ { gsub(/,/, ""); print $4 + $6 + $8 + $10 }' <<<"$out")
  non2xx=$(awk '/Non-2xx/ {print $NF}' <<<"$out")
  echo "${name}_rps ${rps:-NA} req/s"
  echo "${name}_p99 $(to_ms "${p99:-NA}") ms"
  echo "${name}_non2xx ${non2xx:-0} count"
  echo "${name}_socket_errors ${errs:-0} count"
}

out=$(wrk -t8 -c64 -d10s --latency "$url")
summarise health_c64 "$out"

out=$(wrk -t8 -c1000 -d10s --latency "$url")
summarise health_c1000 "$out"

awk '/VmHWM/ { printf "health_server_peak_rss %.1f MiB\n", $2 / 1024 }' "/proc/$pid/status"
exit 0
