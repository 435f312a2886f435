#!/usr/bin/env bash
# registry_figures.sh: performance figures of a running registry, measured
# over its HTTP API. bench/registry_bench.sh starts the server and calls it.
#
# usage: registry_figures.sh [-n RUNS] [-d WRK_SECONDS] [-o SECTIONS] BASE_URL REPO [SIZE]
#
#   BASE_URL  e.g. http://127.0.0.1:5000   (no trailing /v2)
#   REPO      owner/name, two lowercase segments, e.g. bench/app
#   SIZE      large blob size, bytes or with K/M/G (KiB/MiB/GiB) suffix; default 1G
#
# Options / environment (option wins):
#   -n RUNS          BENCH_RUNS          runs per figure, median printed (default 3)
#   -d SECONDS       BENCH_WRK_DURATION  seconds per wrk run (default 10)
#   -o SECTIONS      BENCH_ONLY          comma list, default all:
#                    post,postput,chunked,stream,download,head,manifest,
#                    referrers,manifestput,skopeo
#   BENCH_USER / BENCH_PASS   HTTP Basic credentials (unset: no auth)
#   BENCH_CURL_CONFIG         a curl config file (-K) for every curl request,
#                             e.g. holding header lines
#   BENCH_XFF                 X-Forwarded-For value of the wrk reads
#   BENCH_WRITE_AUTH          Authorization value of the wrk manifest PUTs
#                             (default: the Basic credentials)
#   BENCH_PUT_REPO            the repository of the manifest PUTs (default
#                             REPO with "-put" appended); the blobs its
#                             manifests name are uploaded to it before each run
#   BENCH_PUT_CLEANUP         a program run after each manifest PUT run with
#                             that repository as its argument, to remove what
#                             the run stored (bench/registry_bench.sh deletes
#                             the repository), so the runs leave at most one
#                             run's manifests and tags
#   BENCH_SERVER_PID          server PID: peak RSS (VmHWM) and CPU time are read
#                             from /proc/PID; its VmHWM is reset at start
#                             (clear_refs 5) unless BENCH_RESET_HWM=0
#   BENCH_WRK_THREADS / BENCH_WRK_CONNS   default 8 / 64
#   BENCH_WRK        wrk binary able to send HEAD (default: ~/.cache/lodestow-bench/bin/wrk,
#                    built by build-wrk.sh when missing; stock wrk hangs on HEAD)
#   BENCH_LAYERS / BENCH_LAYER_MIB        skopeo image shape, default 5 x 20 MiB
#   BENCH_CURL_MAX_TIME                   per-request bound, default 900 s
#   TMPDIR           where the data files go (removed at exit)
#
# Output: one line per figure on stdout, "name value unit"; value NA when a
# figure could not be measured (reason on stderr).  Progress goes to stderr.
# MB = 10^6 bytes.  Exit status 1 when any measured step failed.  Figures:
#   blob_upload_post_single   POST ?digest= with the whole body (NA if the
#                             server answers 202, i.e. does not support it)
#   blob_upload_post_put      POST, then PUT ?digest= with the whole body
#   blob_upload_chunked3      POST, 3 PATCH with Content-Range, PUT ?digest=
#   blob_upload_stream_patch  POST, 1 PATCH with chunked TE, PUT ?digest=
#   blob_download             GET to /dev/null                      (MB/s)
#   head_blob_{rps,p99,errors}, manifest_get_{rps,p99,errors}       (wrk)
#   referrers_get_{rps,p99,errors}  the referrers query of a small manifest
#                                   with two small referrers (wrk)
#   manifest_put_{rps,p99,errors}  small manifest PUTs, each a new manifest
#                             under a new tag of BENCH_PUT_REPO: pushes/s of a
#                             one-layer image whose blobs are already there
#                             (wrk)
#   skopeo_push, skopeo_pull  seconds, OCI layout <-> docker://
#   server_peak_rss, server_rss_end, server_cpu_total, *_server_cpu and
#   *_server_peak_rss (the server's peak RSS during that figure) (with PID)
# Left in the registry: one SIZE blob (each upload figure's run deletes the
# blob of the run before), tag bench-small, tags skopeo-*, and the put-* tags
# of BENCH_PUT_REPO unless BENCH_PUT_CLEANUP removes them.
set -uo pipefail

HERE=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
RUNS=${BENCH_RUNS:-3}
WRK_SECONDS=${BENCH_WRK_DURATION:-10}
ONLY=${BENCH_ONLY:-post,postput,chunked,stream,download,head,manifest,referrers,manifestput,skopeo}
usage() { awk 'NR > 1 && /^#/ { print; next } NR > 1 { exit }' "$0"; }
while getopts "n:d:o:h" opt; do
    case $opt in
        n) RUNS=$OPTARG ;;
        d) WRK_SECONDS=$OPTARG ;;
        o) ONLY=$OPTARG ;;
        h) usage; exit 0 ;;
        *) usage >&2; exit 2 ;;
    esac
done
shift $((OPTIND - 1))
if (($# < 2 || $# > 3)); then usage >&2; exit 2; fi
BASE=${1%/}
REPO=$2
PUT_REPO=${BENCH_PUT_REPO:-$REPO-put}
SIZE_ARG=${3:-1G}
WRK_SECONDS=${WRK_SECONDS%s}
WRK_THREADS=${BENCH_WRK_THREADS:-8}
WRK_CONNS=${BENCH_WRK_CONNS:-64}
LAYERS=${BENCH_LAYERS:-5}
LAYER_MIB=${BENCH_LAYER_MIB:-20}
CURL_MAX_TIME=${BENCH_CURL_MAX_TIME:-900}
SPID=${BENCH_SERVER_PID:-}

die() { echo "registry_figures: $*" >&2; exit 2; }
log() { echo "# $*" >&2; }
[[ $RUNS =~ ^[1-9][0-9]*$ ]] || die "RUNS must be a positive integer"
[[ $WRK_SECONDS =~ ^[1-9][0-9]*$ ]] || die "wrk duration must be whole seconds"
[[ $BASE =~ ^https?://[^/]+$ ]] || die "BASE_URL must look like http://host:port"
seg='[a-z0-9]+([._-][a-z0-9]+)*'
[[ $REPO =~ ^$seg/$seg$ ]] || die "REPO must be owner/name (two lowercase segments)"
[[ $PUT_REPO =~ ^$seg/$seg$ ]] || die "BENCH_PUT_REPO must be owner/name (two lowercase segments)"
if [[ $SIZE_ARG =~ ^[0-9]+$ ]]; then SIZE=$SIZE_ARG
else
    s=${SIZE_ARG%B}; s=${s%i}
    SIZE=$(numfmt --from=iec "$s" 2>/dev/null) || die "bad SIZE $SIZE_ARG"
fi
((SIZE >= 4096)) || die "SIZE must be at least 4096 bytes"
if [[ -n $SPID && ! -r /proc/$SPID/status ]]; then die "BENCH_SERVER_PID $SPID: no such process"; fi
for t in curl openssl python3 jq; do
    command -v "$t" >/dev/null || die "$t not found: run scripts/install-deps.sh --bench"
done
want() { [[ ",$ONLY," == *",$1,"* ]]; }

T=$(mktemp -d "${TMPDIR:-/tmp}/registry-figures.XXXXXX") || die "mktemp failed"
cleanup() { rm -rf "$T"; }
trap cleanup EXIT
trap 'exit 130' INT TERM
H=$T/headers
FAILED=0

AUTH_ARGS=()
AUTH_HEADER=
if [[ -n ${BENCH_CURL_CONFIG:-} ]]; then AUTH_ARGS=(-K "$BENCH_CURL_CONFIG"); fi
if [[ -n ${BENCH_USER:-} ]]; then
    esc() { local v=${1//\\/\\\\}; printf '%s' "${v//\"/\\\"}"; }
    printf 'user = "%s:%s"\n' "$(esc "$BENCH_USER")" "$(esc "${BENCH_PASS:-}")" > "$T/curl-auth"
    AUTH_ARGS+=(-K "$T/curl-auth")
    AUTH_HEADER="Basic $(printf '%s:%s' "$BENCH_USER" "${BENCH_PASS:-}" | base64 -w0)"
fi

# ---------- helpers ---------------------------------------------------------
now() { echo "$EPOCHREALTIME"; }
fcalc() { awk "BEGIN { printf \"%.${2:-3}f\", $1 }"; }
# median of the numeric arguments (NA when none)
median() {
    printf '%s\n' "$@" | grep -E '^[0-9.eE+-]+$' | sort -g |
        awk '{a[NR]=$1} END { if (NR == 0) { print "NA"; exit }
                              m = (NR % 2) ? a[(NR+1)/2] : (a[NR/2] + a[NR/2+1]) / 2
                              if (m >= 100) printf "%.0f\n", m; else if (m >= 1) printf "%.2f\n", m; else printf "%.3g\n", m }'
}
emit() { # emit name value unit
    printf '%s %s %s\n' "$1" "$2" "$3"
}
emit_median() { # emit_median name unit values...
    local name=$1 unit=$2; shift 2
    local ok=0 v
    for v in "$@"; do [[ $v != NA ]] && ok=$((ok + 1)); done
    ((ok < $#)) && log "$name: $((${#} - ok)) of $# runs failed"
    emit "$name" "$(median "$@")" "$unit"
}
cpu_ticks() { # utime+stime of the server, clock ticks
    [[ -n $SPID ]] || { echo 0; return; }
    local s; s=$(<"/proc/$SPID/stat") 2>/dev/null || { echo 0; return; }
    s=${s##*) }
    # shellcheck disable=SC2086
    set -- $s
    echo $(( ${12} + ${13} ))
}
TICK=$(getconf CLK_TCK)
# The server's peak RSS per figure: VmHWM is reset to the current RSS before
# the figure (when the kernel lets us) and read after it.
HWM_RESETS=1
hwm_reset() {
    [[ -n $SPID && ${BENCH_RESET_HWM:-1} == 1 ]] || { HWM_RESETS=0; return 0; }
    echo 5 2>/dev/null > "/proc/$SPID/clear_refs" || HWM_RESETS=0
}
hwm_emit() { # hwm_emit <figure>
    [[ -n $SPID && $HWM_RESETS == 1 && -r /proc/$SPID/status ]] || return 0
    emit "${1}_server_peak_rss" "$(awk '/^VmHWM:/ { printf "%.1f", $2 / 1024 }' "/proc/$SPID/status")" MiB
    PEAK_KB=$(awk -v p="${PEAK_KB:-0}" '/^VmHWM:/ { print ($2 > p ? $2 : p) }' "/proc/$SPID/status")
}
# curl with auth; body to $T/body, headers to $H; prints the status code
creq() {
    curl -sS -o "$T/body" -D "$H" -w '%{http_code}' --max-time "$CURL_MAX_TIME" \
        "${AUTH_ARGS[@]}" "$@" 2>>"$T/curl.err" || true
}
header() { # last value of header $1 in $H
    tr -d '\r' < "$H" | awk -v n="$1" '{ i = index($0, ":")
        if (i > 1 && tolower(substr($0, 1, i - 1)) == tolower(n)) { v = substr($0, i + 1); sub(/^[ \t]+/, "", v); last = v } }
        END { print last }'
}
ORIGIN=$BASE
UPLOADS=$BASE/v2/$REPO/blobs/uploads/
resolve() { # resolve <request-url> <location-header>: absolute URL
    local req=$1 loc=$2
    case $loc in
        http://* | https://*) printf '%s' "$loc" ;;
        //*) printf '%s:%s' "${ORIGIN%%://*}" "$loc" ;;
        /*) printf '%s%s' "$ORIGIN" "$loc" ;;
        ?*) local d=${req%%\?*}; printf '%s/%s' "${d%/*}" "$loc" ;;
        *) return 1 ;;
    esac
}
with_digest() { if [[ $1 == *\?* ]]; then printf '%s&digest=%s' "$1" "$2"; else printf '%s?digest=%s' "$1" "$2"; fi; }
fail() { log "FAIL: $*"; [[ -s $T/curl.err ]] && tail -n 3 "$T/curl.err" >&2; : > "$T/curl.err"; FAILED=1; return 1; }

LOC=
open_session() { # open_session [uploads URL]: POST, sets LOC
    local code uploads=${1:-$UPLOADS}
    code=$(creq -X POST -H 'Content-Length: 0' "$uploads")
    [[ $code == 202 ]] || { fail "POST $uploads -> $code $(head -c 300 "$T/body")"; return 1; }
    LOC=$(resolve "$uploads" "$(header location)") || { fail "POST: no Location"; return 1; }
}
check_created() { # check_created <code> <digest> <what>
    [[ $1 == 201 ]] || { fail "$3 -> $1 $(head -c 300 "$T/body")"; return 1; }
    local got; got=$(header docker-content-digest)
    [[ -z $got || $got == "$2" ]] || { fail "$3: Docker-Content-Digest $got, expected $2"; return 1; }
}
check_blob() { # check_blob <digest> <size>: HEAD says 200 and the right length
    local code len
    code=$(creq -I "$BASE/v2/$REPO/blobs/$1")
    len=$(header content-length)
    [[ $code == 200 && $len == "$2" ]] || { fail "HEAD blob $1 -> $code length '$len', expected $2"; return 1; }
}
put_octets() { # put_octets <method> <url> <file> [extra curl args]: prints status
    # curl -T streams the file with a Content-Length, but appends the file's
    # name to a URL whose path ends in "/" (as /v2/<repo>/blobs/uploads/ does);
    # --request-target sends the exact path and query instead.
    local m=$1 u=$2 f=$3; shift 3
    [[ $u =~ ^(https?://[^/?#]+)(.*)$ ]] || { echo 000; return; }
    local origin=${BASH_REMATCH[1]} target=${BASH_REMATCH[2]:-/}
    creq -X "$m" -T "$f" -H 'Expect:' -H 'Content-Type: application/octet-stream' "$@" \
        --request-target "$target" "$origin/registry-bench-upload"
}
finish_upload() { # PUT LOC?digest= with no body
    creq -X PUT -H 'Content-Length: 0' "$(with_digest "$LOC" "$1")"
}

# the upload methods; each takes <digest> and uses the prepared files
up_post() {
    check_created "$(put_octets POST "$UPLOADS?digest=$1" "$T/blob")" "$1" "single POST"
}
up_postput() {
    open_session || return 1
    check_created "$(put_octets PUT "$(with_digest "$LOC" "$1")" "$T/blob")" "$1" "PUT with body"
}
up_chunked() {
    open_session || return 1
    local off=0 c len code rng
    for c in "$T"/chunk.?; do
        len=$(stat -c %s "$c")
        code=$(put_octets PATCH "$LOC" "$c" -H "Content-Range: $off-$((off + len - 1))")
        [[ $code == 202 ]] || { fail "PATCH chunk at $off -> $code $(head -c 300 "$T/body")"; return 1; }
        rng=$(header range)
        [[ -z $rng || $rng == "0-$((off + len - 1))" ]] || log "warning: PATCH Range '$rng', expected 0-$((off + len - 1))"
        LOC=$(resolve "$LOC" "$(header location)") || { fail "PATCH: no Location"; return 1; }
        off=$((off + len))
    done
    check_created "$(finish_upload "$1")" "$1" "PUT after chunks"
}
up_stream() {
    open_session || return 1
    local code
    code=$(put_octets PATCH "$LOC" "$T/blob" -H 'Transfer-Encoding: chunked')
    [[ $code == 202 ]] || { fail "streamed PATCH -> $code $(head -c 300 "$T/body")"; return 1; }
    LOC=$(resolve "$LOC" "$(header location)") || { fail "PATCH: no Location"; return 1; }
    check_created "$(finish_upload "$1")" "$1" "PUT after stream"
}

stamp() { printf '%-32.32s' "$2" | dd of="$1" bs=32 count=1 conv=notrunc status=none; }
sha_of() { openssl dgst -sha256 -r "$@" | cut -c1-64; }
# give the big blob a fresh content (first 32 bytes) so no run finds it already stored
DG=
fresh_blob() { # fresh_blob <tag> [chunks]: sets DG
    stamp "$T/blob" "$1"
    if [[ ${2:-} == chunks ]]; then
        stamp "$T/chunk.0" "$1"
        DG=sha256:$(cat "$T"/chunk.? | sha_of)
    else
        DG=sha256:$(sha_of "$T/blob")
    fi
}
LAST_BIG=
bench_upload() { # bench_upload <figure> <fn> [chunks]
    local name=$1 fn=$2 vals=() i t0 t1 c0 c1 cpu=0
    hwm_reset
    for ((i = 1; i <= RUNS; i++)); do
        fresh_blob "$name-$$-$i-$RANDOM" "${3:-}"
        # the source on disk before the clock starts: its writeback does not
        # compete with the upload's own writes
        if [[ ${3:-} == chunks ]]; then sync "$T"/chunk.?; else sync "$T/blob"; fi
        c0=$(cpu_ticks); t0=$(now)
        if "$fn" "$DG"; then
            t1=$(now); c1=$(cpu_ticks)
            if check_blob "$DG" "$SIZE"; then
                vals+=("$(fcalc "$SIZE / ($t1 - $t0) / 1e6" 1)")
                cpu=$((cpu + c1 - c0))
                # only the newest big blob stays (for the download figure)
                [[ -n $LAST_BIG ]] && creq -X DELETE "$BASE/v2/$REPO/blobs/$LAST_BIG" >/dev/null
                LAST_BIG=$DG
                log "$name run $i: ${vals[-1]} MB/s"
                continue
            fi
        fi
        vals+=(NA)
    done
    emit_median "$name" MB/s "${vals[@]}"
    [[ -n $SPID ]] && emit "${name}_server_cpu" "$(fcalc "$cpu / $TICK / $RUNS" 2)" s/run
    hwm_emit "$name"
}

# ---------- setup -----------------------------------------------------------
log "registry_figures base=$BASE repo=$REPO size=$SIZE runs=$RUNS auth=$([[ -n $AUTH_HEADER ]] && echo basic || echo none)"
code=$(creq "$BASE/v2/")
[[ $code == 200 ]] || die "GET $BASE/v2/ -> $code (credentials?)"
if [[ -n $SPID ]]; then
    if [[ ${BENCH_RESET_HWM:-1} == 1 ]] && echo 5 2>/dev/null > "/proc/$SPID/clear_refs"; then
        log "server $SPID: VmHWM reset"
    else
        log "server $SPID: VmHWM not reset (peak since server start)"
    fi
    CPU_START=$(cpu_ticks)
fi

# small blobs and a small manifest (tag bench-small), used by head/manifest
echo "registry-bench small layer $$ $RANDOM" > "$T/small.txt"
tar -C "$T" -czf "$T/small-layer.tgz" small.txt
SMALL_DIFF=sha256:$(gzip -dc "$T/small-layer.tgz" | sha_of)
SMALL_LAYER=sha256:$(sha_of "$T/small-layer.tgz")
printf '{"architecture":"amd64","os":"linux","rootfs":{"type":"layers","diff_ids":["%s"]}}' "$SMALL_DIFF" > "$T/small-config.json"
SMALL_CONFIG=sha256:$(sha_of "$T/small-config.json")
upload_small() { # upload_small <digest> <file> [uploads URL]: POST + PUT with body
    open_session "${3:-}" && check_created "$(put_octets PUT "$(with_digest "$LOC" "$1")" "$2")" "$1" "small blob PUT"
}
upload_small "$SMALL_LAYER" "$T/small-layer.tgz" || die "cannot upload a small blob"
upload_small "$SMALL_CONFIG" "$T/small-config.json" || die "cannot upload a small blob"
printf '{"schemaVersion":2,"mediaType":"application/vnd.oci.image.manifest.v1+json","config":{"mediaType":"application/vnd.oci.image.config.v1+json","digest":"%s","size":%d},"layers":[{"mediaType":"application/vnd.oci.image.layer.v1.tar+gzip","digest":"%s","size":%d}]}' \
    "$SMALL_CONFIG" "$(stat -c %s "$T/small-config.json")" "$SMALL_LAYER" "$(stat -c %s "$T/small-layer.tgz")" > "$T/small-manifest.json"
MANIFEST_TYPE=application/vnd.oci.image.manifest.v1+json
ACCEPT="$MANIFEST_TYPE, application/vnd.oci.image.index.v1+json, application/vnd.docker.distribution.manifest.v2+json, application/vnd.docker.distribution.manifest.list.v2+json"
code=$(creq -X PUT -H "Content-Type: $MANIFEST_TYPE" --data-binary @"$T/small-manifest.json" "$BASE/v2/$REPO/manifests/bench-small")
[[ $code == 201 ]] || die "PUT manifest bench-small -> $code $(head -c 300 "$T/body")"

# ---------- large blob uploads ---------------------------------------------
if want post || want postput || want chunked || want stream || want download; then
    log "generating $SIZE bytes of random data in $T"
    openssl enc -aes-128-ctr -nosalt -pass pass:registry-bench -in /dev/zero 2>/dev/null | head -c "$SIZE" > "$T/blob"
    [[ $(stat -c %s "$T/blob") == "$SIZE" ]] || die "could not write $SIZE bytes under ${TMPDIR:-/tmp}"
fi

if want post; then
    # probe: does the server take a whole blob in one POST (201), or open a session (202)?
    head -c 4096 /dev/urandom > "$T/probe"
    pd=sha256:$(sha_of "$T/probe")
    code=$(put_octets POST "$UPLOADS?digest=$pd" "$T/probe")
    if [[ $code == 201 ]]; then
        bench_upload blob_upload_post_single up_post
    elif [[ $code == 202 ]]; then
        log "single POST upload not supported (server answered 202 and opened a session); see blob_upload_post_put"
        l=$(resolve "$UPLOADS" "$(header location)") && creq -X DELETE "$l" >/dev/null
        emit blob_upload_post_single NA MB/s
    else
        fail "single POST probe -> $code $(head -c 300 "$T/body")"
        emit blob_upload_post_single NA MB/s
    fi
fi
want postput && bench_upload blob_upload_post_put up_postput
if want chunked; then
    split -n 3 -a 1 -d "$T/blob" "$T/chunk."
    bench_upload blob_upload_chunked3 up_chunked chunks
    rm -f "$T"/chunk.?
fi
want stream && bench_upload blob_upload_stream_patch up_stream

# ---------- download ----------------------------------------------------------
if want download; then
    if [[ -z $LAST_BIG ]]; then
        LOC=; fresh_blob "download-$$-$RANDOM"
        if up_postput "$DG" && check_blob "$DG" "$SIZE"; then LAST_BIG=$DG; fi
    fi
    vals=(); cpu=0
    hwm_reset
    for ((i = 1; i <= RUNS; i++)); do
        [[ -n $LAST_BIG ]] || { vals+=(NA); continue; }
        c0=$(cpu_ticks); t0=$(now)
        out=$(curl -sS -L -o /dev/null -w '%{http_code} %{size_download}' --max-time "$CURL_MAX_TIME" \
            "${AUTH_ARGS[@]}" "$BASE/v2/$REPO/blobs/$LAST_BIG" 2>>"$T/curl.err")
        t1=$(now); c1=$(cpu_ticks)
        if [[ $out == "200 $SIZE" ]]; then
            vals+=("$(fcalc "$SIZE / ($t1 - $t0) / 1e6" 1)"); cpu=$((cpu + c1 - c0))
            log "blob_download run $i: ${vals[-1]} MB/s"
        else
            fail "GET blob -> $out"; vals+=(NA)
        fi
    done
    emit_median blob_download MB/s "${vals[@]}"
    [[ -n $SPID ]] && emit blob_download_server_cpu "$(fcalc "$cpu / $TICK / $RUNS" 2)" s/run
    hwm_emit blob_download
fi

# ---------- wrk -------------------------------------------------------------
STOCK_WRK=$(command -v wrk || true)
WRK=${BENCH_WRK:-${XDG_CACHE_HOME:-$HOME/.cache}/lodestow-bench/bin/wrk}
bench_wrk() { # bench_wrk <figure> <method> <url> [accept] [manifest template]
    local name=$1 method=$2 url=$3 accept=${4:-} manifest=${5:-} bin=$WRK i out rps=() p99=() errs=() c0 c1 cpu=0 reqs=0
    local auth=$AUTH_HEADER xff=${BENCH_XFF:-}
    if [[ -n $manifest ]]; then auth=${BENCH_WRITE_AUTH:-$AUTH_HEADER}; xff=; fi
    if [[ $method == HEAD && ! -x $bin ]]; then
        log "building a HEAD-capable wrk ($HERE/build-wrk.sh)"
        "$HERE/build-wrk.sh" "$(dirname "$bin")" >&2 || true
    fi
    [[ -x $bin ]] || bin=$STOCK_WRK
    if [[ -z $bin || ($method == HEAD && $bin == "$STOCK_WRK") ]]; then
        fail "$name: no usable wrk (HEAD needs build-wrk.sh)"
        emit "${name}_rps" NA req/s; emit "${name}_p99" NA ms; return
    fi
    hwm_reset
    for ((i = 1; i <= RUNS; i++)); do
        if [[ -n $manifest ]] && ! put_prepare; then rps+=(NA); p99+=(NA); continue; fi
        c0=$(cpu_ticks)
        out=$(WRK_METHOD=$method WRK_AUTH=$auth WRK_ACCEPT=$accept WRK_XFF=$xff WRK_MANIFEST=$manifest \
            timeout -k 5 $((WRK_SECONDS + 60)) "$bin" -t"$WRK_THREADS" -c"$WRK_CONNS" -d"${WRK_SECONDS}s" \
            --timeout 10s -s "$HERE/wrk-registry.lua" "$url" 2>&1 | grep '^WRK_RESULT')
        c1=$(cpu_ticks)
        [[ -n $manifest ]] && put_cleanup
        if [[ -z $out ]]; then fail "$name run $i: wrk gave no result"; rps+=(NA); p99+=(NA); continue; fi
        local kv; declare -A r=()
        for kv in ${out#WRK_RESULT }; do r[${kv%%=*}]=${kv#*=}; done
        local e=$((r[err_connect] + r[err_read] + r[err_write] + r[err_status] + r[err_timeout]))
        errs+=("$e")
        log "$name run $i: ${r[rps]} req/s p99 ${r[p99_ms]} ms ($out)"
        if ((r[requests] == 0 || e * 100 > r[requests])); then
            fail "$name run $i: $e errors of ${r[requests]} requests"; rps+=(NA); p99+=(NA); continue
        fi
        rps+=("${r[rps]}"); p99+=("${r[p99_ms]}")
        cpu=$((cpu + c1 - c0)); reqs=$((reqs + r[requests]))
    done
    emit_median "${name}_rps" req/s "${rps[@]}"
    emit_median "${name}_p99" ms "${p99[@]}"
    emit_median "${name}_errors" count "${errs[@]:-NA}"
    [[ -n $SPID ]] && ((reqs > 0)) && emit "${name}_server_cpu" "$(fcalc "$cpu / $TICK / $reqs * 1e6" 1)" us/req
    hwm_emit "$name"
}
if want head; then
    code=$(creq -I "$BASE/v2/$REPO/blobs/$SMALL_LAYER")
    if [[ $code == 200 ]]; then bench_wrk head_blob HEAD "$BASE/v2/$REPO/blobs/$SMALL_LAYER"
    else fail "HEAD small blob -> $code"; emit head_blob_rps NA req/s; emit head_blob_p99 NA ms; fi
fi
if want manifest; then
    code=$(creq -H "Accept: $ACCEPT" "$BASE/v2/$REPO/manifests/bench-small")
    if [[ $code == 200 ]]; then bench_wrk manifest_get GET "$BASE/v2/$REPO/manifests/bench-small" "$ACCEPT"
    else fail "GET manifest -> $code"; emit manifest_get_rps NA req/s; emit manifest_get_p99 NA ms; fi
fi
if want referrers; then
    # Two small referrers of the small manifest (a signature and an SBOM, as
    # clients attach them), then the referrers query of that manifest.
    SUBJECT=sha256:$(sha_of "$T/small-manifest.json")
    for kind in signature sbom; do
        printf '{"schemaVersion":2,"mediaType":"application/vnd.oci.image.manifest.v1+json","artifactType":"application/vnd.bench.%s","config":{"mediaType":"application/vnd.oci.empty.v1+json","digest":"%s","size":%d},"layers":[],"subject":{"mediaType":"%s","digest":"%s","size":%d},"annotations":{"org.opencontainers.image.created":"2026-01-01T00:00:00Z","bench.kind":"%s"}}' \
            "$kind" "$SMALL_CONFIG" "$(stat -c %s "$T/small-config.json")" "$MANIFEST_TYPE" "$SUBJECT" \
            "$(stat -c %s "$T/small-manifest.json")" "$kind" > "$T/referrer-$kind.json"
        code=$(creq -X PUT -H "Content-Type: $MANIFEST_TYPE" --data-binary @"$T/referrer-$kind.json" \
            "$BASE/v2/$REPO/manifests/sha256:$(sha_of "$T/referrer-$kind.json")")
        [[ $code == 201 ]] || fail "PUT referrer $kind -> $code $(head -c 300 "$T/body")"
    done
    code=$(creq "$BASE/v2/$REPO/referrers/$SUBJECT")
    if [[ $code == 200 ]]; then bench_wrk referrers_get GET "$BASE/v2/$REPO/referrers/$SUBJECT"
    else fail "GET referrers -> $code"; emit referrers_get_rps NA req/s; emit referrers_get_p99 NA ms; fi
fi
# The manifest PUT figure's repository: before each run it gets the blobs its
# manifests name (a registry may refuse a manifest whose blobs it lacks, in
# that repository or at all); after each run BENCH_PUT_CLEANUP may remove what
# the run stored, as some hundred thousand manifests a run would otherwise
# pile up.
put_prepare() {
    upload_small "$SMALL_LAYER" "$T/small-layer.tgz" "$BASE/v2/$PUT_REPO/blobs/uploads/" &&
        upload_small "$SMALL_CONFIG" "$T/small-config.json" "$BASE/v2/$PUT_REPO/blobs/uploads/"
}
put_cleanup() {
    [[ -n ${BENCH_PUT_CLEANUP:-} ]] || return 0
    "$BENCH_PUT_CLEANUP" "$PUT_REPO" >&2 || fail "BENCH_PUT_CLEANUP $PUT_REPO failed"
}
if want manifestput; then
    # the small manifest with an annotation whose value wrk makes unique
    template=$(sed 's/}$/,"annotations":{"bench.nonce":"@NONCE@"}}/' "$T/small-manifest.json")
    bench_wrk manifest_put PUT "$BASE/v2/$PUT_REPO/manifests/" "" "$template"
fi

# ---------- skopeo ------------------------------------------------------------
if want skopeo; then
    if ! command -v skopeo >/dev/null; then
        fail "skopeo not found: run scripts/install-deps.sh --bench"; emit skopeo_push NA s; emit skopeo_pull NA s
    else
        hostport=${BASE#*://}
        sk_dest=(--dest-tls-verify=false); sk_src=(--src-tls-verify=false)
        # skopeo's blob-info cache goes below $T and leaves with it: a root
        # run keeps it in /var/lib/containers/cache whatever HOME says, but
        # told that its user is an unprivileged one (the variable rootless
        # container tools set), skopeo keeps it under XDG_DATA_HOME.
        sk=(env XDG_DATA_HOME="$T/skopeo-data" _CONTAINERS_ROOTLESS_UID=$((EUID ? EUID : 65534)) skopeo)
        if [[ -n ${BENCH_USER:-} ]]; then
            sk_dest+=(--dest-creds "$BENCH_USER:${BENCH_PASS:-}"); sk_src+=(--src-creds "$BENCH_USER:${BENCH_PASS:-}")
        fi
        push=(); pull=(); cpu_push=0; cpu_pull=0; hwm_reset
        for ((i = 1; i <= RUNS; i++)); do
            rm -rf "$T/oci-src" "$T/oci-dst"
            python3 "$HERE/mkoci.py" "$T/oci-src" --layers "$LAYERS" --mib "$LAYER_MIB" --nonce "$$-$i-$RANDOM" > /dev/null \
                || { fail "mkoci.py failed"; push+=(NA); pull+=(NA); continue; }
            ref=docker://$hostport/$REPO:skopeo-$$-$i
            c0=$(cpu_ticks); t0=$(now)
            if ! timeout -k 5 900 "${sk[@]}" copy -q --retry-times 0 "${sk_dest[@]}" "oci:$T/oci-src:bench" "$ref" 2>>"$T/curl.err"; then
                fail "skopeo push"; push+=(NA); pull+=(NA); continue
            fi
            t1=$(now); c1=$(cpu_ticks)
            push+=("$(fcalc "$t1 - $t0" 3)"); cpu_push=$((cpu_push + c1 - c0))
            c0=$(cpu_ticks); t0=$(now)
            if ! timeout -k 5 900 "${sk[@]}" copy -q --retry-times 0 "${sk_src[@]}" "$ref" "oci:$T/oci-dst:bench" 2>>"$T/curl.err"; then
                fail "skopeo pull"; pull+=(NA); continue
            fi
            t1=$(now); c1=$(cpu_ticks)
            layers_of() { local m; m=$(jq -r '.manifests[0].digest' "$1/index.json"); jq -r '.layers[].digest' "$1/blobs/sha256/${m#sha256:}" | sort; }
            if [[ $(layers_of "$T/oci-src") != "$(layers_of "$T/oci-dst")" ]]; then
                fail "skopeo: pulled layers differ from pushed ones"; pull+=(NA); continue
            fi
            pull+=("$(fcalc "$t1 - $t0" 3)"); cpu_pull=$((cpu_pull + c1 - c0))
            log "skopeo run $i: push ${push[-1]} s, pull ${pull[-1]} s"
        done
        rm -rf "$T/oci-src" "$T/oci-dst"
        emit_median skopeo_push s "${push[@]}"
        emit_median skopeo_pull s "${pull[@]}"
        if [[ -n $SPID ]]; then
            emit skopeo_push_server_cpu "$(fcalc "$cpu_push / $TICK / $RUNS" 2)" s/run
            emit skopeo_pull_server_cpu "$(fcalc "$cpu_pull / $TICK / $RUNS" 2)" s/run
        fi
        hwm_emit skopeo
    fi
fi

# ---------- server memory -----------------------------------------------------
if [[ -n $SPID ]]; then
    if [[ -r /proc/$SPID/status ]]; then
        hwm=$(awk -v p="${PEAK_KB:-0}" '/^VmHWM:/ { print ($2 > p ? $2 : p) }' "/proc/$SPID/status")
        rss=$(awk '/^VmRSS:/ { print $2 }' "/proc/$SPID/status")
        emit server_peak_rss "$(fcalc "$hwm / 1024" 1)" MiB
        emit server_rss_end "$(fcalc "$rss / 1024" 1)" MiB
        emit server_cpu_total "$(fcalc "($(cpu_ticks) - $CPU_START) / $TICK" 1)" s
    else
        fail "server $SPID is gone"; emit server_peak_rss NA MiB
    fi
fi
exit $FAILED
