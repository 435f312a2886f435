#!/usr/bin/env bash
# What a manifest push costs the server in memory, run by hand (never part of
# the tests):
#
#   bench/manifest_memory_bench.sh [-n ROUNDS] BINARY [BINARY2]
#
# Each measurement starts `BINARY serve` on a fresh data directory below
# TMPDIR (loopback only, Basic credentials), uploads a config blob, pushes
# one small manifest to settle the server, reads its resident size, resets
# its peak (clear_refs 5), then pushes four manifests at once, each a 16 MiB
# OCI image manifest (the config, no layers) with 931 extra members each
# holding arrays nested 9,000 deep (BENCH_SHAPE=nested, the default).
# Other shapes of the same size: BENCH_SHAPE=wide (1.8 million top-level
# members "hex":0), BENCH_SHAPE=annotations (a subject and 1.6 million
# annotations "hex":"", all kept for the referrer record), BENCH_SHAPE=layers
# (200,000 layers, none stored: each push is refused once they are read).
# The figure is the server's peak resident size (VmHWM) minus its size
# before the pushes. With two binaries the
# measurements alternate (A, B, A, B, ...), ROUNDS of each (default 3), and
# the medians are printed side by side; this disk and this machine are noisy.
#
# Output: "name value unit" lines on stdout, one per measurement and the
# medians; progress and remarks start with "#".
set -euo pipefail

rounds=3
shape=${BENCH_SHAPE:-nested}
if [[ ${1:-} == -n ]]; then rounds=${2:?-n needs a count}; shift 2; fi
(($# >= 1 && $# <= 2)) || { sed -n '2,21p' "$0" >&2; exit 2; }
bins=("$@")
for b in "${bins[@]}"; do [[ -x $b ]] || { echo "no binary at $b" >&2; exit 1; }; done
for t in curl python3; do command -v "$t" >/dev/null || { echo "$t not found: run scripts/install-deps.sh --bench" >&2; exit 1; }; done

here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=bench/server-lib.sh
. "$here/server-lib.sh"
work=$(mktemp -d "${TMPDIR:-/tmp}/lodestow-manifest-memory.XXXXXX")
trap 'stop_servers; rm -rf "$work"' EXIT
trap 'exit 130' INT TERM

# The config blob and the nested manifest naming it.
printf '{"architecture":"amd64","os":"linux","rootfs":{"type":"layers","diff_ids":[]}}' >"$work/config"
config_digest=sha256:$(sha256sum "$work/config" | cut -d' ' -f1)
python3 - "$work/config" "$config_digest" "$work/nested.json" "$shape" <<'EOF'
import os, sys
config, digest, out, shape = sys.argv[1:5]
size = os.path.getsize(config)
limit = 16 << 20
head = ('{"schemaVersion":2,"mediaType":"application/vnd.oci.image.manifest.v1+json",'
        '"config":{"mediaType":"application/vnd.oci.image.config.v1+json","digest":"%s","size":%d},'
        '"layers":[]' % (digest, size))
close = "}"
if shape == "nested":
    deep = "[" * 9000 + "]" * 9000
    rest = "," + ",".join('"f%03d":%s' % (i, deep) for i in range(931))
elif shape == "wide":
    rest = "," + ",".join('"%x":0' % i for i in range(limit // 9))
elif shape == "annotations":
    subject = '"subject":{"mediaType":"application/vnd.oci.image.manifest.v1+json","digest":"%s","size":%d}' % (digest, size)
    rest = "," + subject + ',"annotations":{' + ",".join('"%x":""' % i for i in range(limit // 10))
    close = "}}"
elif shape == "layers":
    head = head[: -len('"layers":[]')] + '"layers":['
    rest = ",".join('{"digest":"sha256:%064x"}' % i for i in range(limit // 82))
    close = "]}"
else:
    sys.exit("unknown shape " + shape)
body = head + rest
if len(body) + len(close) > limit:  # whole members only, up to the limit
    body = body[: body.rindex(",", 0, limit - len(close))]
open(out, "w").write(body + close)
EOF
echo "# body: $(stat -c %s "$work/nested.json") bytes, shape $shape" >&2
small='{"schemaVersion":2,"mediaType":"application/vnd.oci.image.manifest.v1+json","config":{"mediaType":"application/vnd.oci.image.config.v1+json","digest":"'$config_digest'","size":'$(stat -c %s "$work/config")'},"layers":[]}'

kib() { awk -v k="$2" '$1 == k":" { print $2 }' "/proc/$1/status"; }

# measure BINARY: sets `mib` to the peak growth in MiB and `statuses` to the
# four push statuses. Run in the script's own shell, so that its exit trap
# stops the server whatever happens.
measure() {
  local bin=$1 dir port base pass=bench-$RANDOM-$RANDOM before peak i
  dir=$(mktemp -d "$work/run.XXXXXX")
  port=$(free_port)
  base=http://127.0.0.1:$port
  USER_DATA_DIR=$dir/data REGISTRY_PASSWORD=$pass "$bin" owner add bench >/dev/null
  start_server "$bin" "$dir/data" "$dir/server.log" "$port" || return 1
  local auth=(-u "bench:$pass" --max-time 300)
  curl -fsS "${auth[@]}" -o /dev/null --data-binary @"$work/config" \
    "$base/v2/bench/mem/blobs/uploads/?digest=$config_digest"
  curl -fsS "${auth[@]}" -o /dev/null -X PUT -H "Content-Type: application/vnd.oci.image.manifest.v1+json" \
    --data-binary "$small" "$base/v2/bench/mem/manifests/small"
  sleep 0.5
  before=$(kib "$pid" VmRSS)
  echo 5 >"/proc/$pid/clear_refs"
  local pushers=()
  for i in 1 2 3 4; do
    curl -sS "${auth[@]}" -o /dev/null -w '%{http_code}\n' -X PUT \
      -H "Content-Type: application/vnd.oci.image.manifest.v1+json" --data-binary @"$work/nested.json" \
      "$base/v2/bench/mem/manifests/nested-$i" >"$dir/status.$i" &
    pushers+=($!)
  done
  wait "${pushers[@]}" || true
  peak=$(kib "$pid" VmHWM)
  statuses=$(cat "$dir"/status.* | sort | uniq -c | awk '{ printf "%s%sx%s", sep, $1, $2; sep = "," }')
  stop_server
  rm -rf "$dir"
  mib=$(((peak - before) / 1024))
}

mib='' statuses=''
declare -A figures
labels=(A B)
for ((r = 1; r <= rounds; r++)); do
  for i in "${!bins[@]}"; do
    measure "${bins[$i]}"
    echo "# ${labels[$i]} round $r: ${bins[$i]}: +$mib MiB peak over the size before, answers $statuses" >&2
    echo "four_${shape}_pushes_peak_growth_${labels[$i]}_round$r $mib MiB"
    figures[$i]+="$mib "
  done
done
for i in "${!bins[@]}"; do
  median=$(tr ' ' '\n' <<<"${figures[$i]}" | grep . | sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }')
  echo "# ${labels[$i]} = ${bins[$i]}" >&2
  echo "four_${shape}_pushes_peak_growth_${labels[$i]}_median $median MiB"
done
