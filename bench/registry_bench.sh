#!/usr/bin/env bash
# Whole-registry figures: starts `lodestow serve` on a throw-away data
# directory and measures it with bench/registry_figures.sh: blob uploads
# (monolithic, chunked and streamed), blob download, blob HEAD, manifest GET
# and small-manifest PUT rates under wrk, skopeo push and pull, and the
# server's peak RSS and CPU per figure. Needs nothing outside the repository
# beyond Debian packages; loopback only; everything it creates is removed at
# exit. `make bench` runs it after bench/run.sh.
#
# Usage: bench/registry_bench.sh [--basic] [--bin BINARY]... [--out DIR]
#                                [-n RUNS] [-d WRK_SECONDS] [-o SECTIONS] [SIZE]
#   e.g. bench/registry_bench.sh -n 3 1G
#        bench/registry_bench.sh --bin /tmp/old/lodestow --bin build/lodestow
#
#   SIZE       the large blob of the upload and download figures (default 256M)
#   -n RUNS    runs per figure; the median is printed (default 3)
#   -d SECONDS seconds per wrk run (default 10)
#   -o LIST    only these sections: post,postput,chunked,stream,download,
#              head,manifest,referrers,manifestput,skopeo
#   --bin B    the binary to measure (default LODESTOW_BIN, else build/lodestow).
#              Given twice, both are measured back to back, each on a fresh
#              server and data directory, and a table compares them (B/A).
#   --out DIR  keep each binary's figures in DIR/A.txt (and DIR/B.txt)
#
# Output: "name value unit" lines on stdout (progress on stderr); lines that
# start with "#" are comments. bench/compare.sh A.txt B.txt compares two runs.
#
# Modes:
#   default  the registry's own cost, without a credential check per request:
#            reads under wrk (blob HEAD, manifest GET) arrive as reads through
#            a trusted proxy (the server trusts 127.0.0.0/8 and each request
#            carries "X-Forwarded-For: 127.0.0.1"); uploads, downloads and
#            manifest PUTs carry a registry bearer token fetched once from
#            /token (one ES256 verification each), and skopeo logs in with a
#            password through the token flow. The token lives 30 minutes,
#            which bounds the length of a run.
#   --basic  Basic credentials on every request, as a client without tokens
#            sends them: each request costs one bcrypt comparison.
#
# Environment:
#   LODESTOW_BIN      the binary when no --bin is given
#   BENCH_DATA_PARENT where data directories and test files go (default
#                     TMPDIR or /tmp); /dev/shm takes the disk out of the
#                     upload figures
#   BENCH_WRK         a HEAD-capable wrk (default ~/.cache/lodestow-bench/bin/wrk,
#                     built by bench/build-wrk.sh from Debian's wrk source)
#   and the BENCH_* variables bench/registry_figures.sh reads.
# The caller's REGISTRY_*, COOLIFY_* and USER_DATA_DIR are not used: every
# command line call and server of the benchmark works on its own data
# directory (bench/server-lib.sh), and every server it started is stopped at
# exit, an interrupted or failed run's too.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/.." && pwd)
mode=trusted
bins=()
outdir=
opts=()
size=(256M)
usage() { awk 'NR > 1 && /^#/ { print; next } NR > 1 { exit }' "$0"; }
while (($#)); do
  case $1 in
    --basic) mode=basic; shift ;;
    --bin) bins+=("${2:?--bin needs a path}"); shift 2 ;;
    --out) outdir=${2:?--out needs a directory}; shift 2 ;;
    -n | -d | -o) opts+=("$1" "${2:?$1 needs a value}"); shift 2 ;;
    -h | --help) usage; exit 0 ;;
    -*) echo "unknown option $1" >&2; exit 2 ;;
    *) size=("$1"); shift ;;
  esac
done
((${#bins[@]})) || bins=("${LODESTOW_BIN:-$root/build/lodestow}")
((${#bins[@]} <= 2)) || { echo "at most two binaries" >&2; exit 2; }
for b in "${bins[@]}"; do
  [[ -x $b ]] || { echo "no binary at $b: build it first (make build)" >&2; exit 1; }
done
for t in curl jq python3 openssl skopeo wrk; do
  command -v "$t" >/dev/null || { echo "$t not found: run scripts/install-deps.sh --bench" >&2; exit 1; }
done
ulimit -n 65536 2>/dev/null || ulimit -n "$(ulimit -Hn)"

parent=${BENCH_DATA_PARENT:-${TMPDIR:-/tmp}}
work=$(mktemp -d "$parent/lodestow-bench.XXXXXX")
# shellcheck source=bench/server-lib.sh
. "$here/server-lib.sh"
trap 'stop_servers; rm -rf "$work"' EXIT
trap 'exit 130' INT TERM

# The HEAD-capable wrk, built once into the cache (the figures fall back to
# the stock wrk for GET and PUT when it cannot be built).
wrk_bin=${BENCH_WRK:-${XDG_CACHE_HOME:-$HOME/.cache}/lodestow-bench/bin/wrk}
if [[ ! -x $wrk_bin ]]; then
  echo "# building a HEAD-capable wrk into $(dirname "$wrk_bin")" >&2
  "$here/build-wrk.sh" "$(dirname "$wrk_bin")" >&2 || echo "# could not build it: head_blob will be NA" >&2
fi

# measure <binary> <result file>: one server, one set of figures. The
# server is stopped whichever way it returns.
measure() {
  local status=0
  measure_on_server "$@" || status=$?
  stop_server
  return $status
}

measure_on_server() {
  local bin=$1 result=$2
  local dir user=bench pass repo=bench/app put_repo=bench/app-put port base status=0
  dir=$(mktemp -d "$work/run.XXXXXX")
  pass=bench-$RANDOM-$RANDOM-$RANDOM
  port=$(free_port)
  base=http://127.0.0.1:$port

  USER_DATA_DIR=$dir/data REGISTRY_PASSWORD=$pass "$bin" owner add "$user" >/dev/null ||
    { echo "could not add the owner $user with $bin" >&2; return 1; }
  local server_env=()
  if [[ $mode == trusted ]]; then
    server_env+=(REGISTRY_PUBLIC_URL="$base" REGISTRY_TRUSTED_PROXY_CIDRS=127.0.0.0/8)
  fi
  start_server "$bin" "$dir/data" "$dir/server.log" "$port" "${server_env[@]}" || return 1

  # A home of the benchmark's own: skopeo reads no credentials or
  # configuration from elsewhere and stores none.
  mkdir -p "$dir/home" "$dir/run"
  chmod 700 "$dir/run"
  # The manifest PUT figure stores a new manifest and tag per request, some
  # hundred thousand a run: its repository is deleted after each run, with
  # the command line on the server's data directory. Requests still under
  # way when wrk stopped may add to it meanwhile, so a failed delete is tried
  # again (bounded: 10 s).
  {
    printf '#!/usr/bin/env bash\n. %q\nexport USER_DATA_DIR=%q\nbin=%q\n' "$here/server-lib.sh" \
      "$(readlink -f "$dir/data")" "$(readlink -f "$bin")"
    cat <<'EOF'
for _ in $(seq 1 50); do
  "$bin" repo delete "$1" >/dev/null 2>&1 && exit 0
  sleep 0.2
done
exec "$bin" repo delete "$1" >/dev/null
EOF
  } >"$dir/put-cleanup"
  chmod 700 "$dir/put-cleanup"
  local env=(HOME="$dir/home" XDG_RUNTIME_DIR="$dir/run" BENCH_SERVER_PID="$pid" BENCH_WRK="$wrk_bin" TMPDIR="$dir"
    BENCH_PUT_REPO="$put_repo" BENCH_PUT_CLEANUP="$dir/put-cleanup")
  if [[ $mode == basic ]]; then
    env+=(BENCH_USER="$user" BENCH_PASS="$pass")
  else
    local token
    token=$(curl -fsS -u "$user:$pass" "$base/token?scope=repository:$repo:pull,push&scope=repository:$put_repo:pull,push" |
      jq -r .token)
    [[ -n $token && $token != null ]] || { echo "no token from $base/token" >&2; return 1; }
    (umask 077 && printf 'header = "Authorization: Bearer %s"\n' "$token" >"$dir/curl.conf")
    (umask 077 && printf '{"auths":{"127.0.0.1:%s":{"auth":"%s"}}}\n' "$port" \
      "$(printf '%s:%s' "$user" "$pass" | base64 -w0)" >"$dir/auth.json")
    env+=(BENCH_CURL_CONFIG="$dir/curl.conf" BENCH_XFF=127.0.0.1 BENCH_WRITE_AUTH="Bearer $token"
      REGISTRY_AUTH_FILE="$dir/auth.json")
  fi

  echo "# binary $bin: mode=$mode cores=$(nproc) data=$dir/data" >&2
  env -u XDG_CONFIG_HOME "${env[@]}" "$here/registry_figures.sh" "${opts[@]}" "$base" "$repo" "${size[@]}" \
    | tee "$result" || status=$?
  if grep -v "listening on" "$dir/server.log" | grep -q .; then
    echo "# server log:" >&2
    grep -v "listening on" "$dir/server.log" | tail -n 20 >&2
  fi
  stop_server
  rm -rf "$dir"
  return $status
}

status=0
labels=(A B)
for i in "${!bins[@]}"; do
  echo "# ${labels[$i]}: ${bins[$i]}"
  measure "${bins[$i]}" "$work/${labels[$i]}.txt" || status=1
done
if ((${#bins[@]} == 2)); then
  echo
  "$here/compare.sh" "$work/A.txt" "$work/B.txt" A B
fi
if [[ -n $outdir ]]; then
  mkdir -p "$outdir"
  cp "$work"/[AB].txt "$outdir"/
fi
exit $status
