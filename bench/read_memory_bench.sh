#!/usr/bin/env bash
# What reads cost the server in memory, run by hand (the tests never run it):
#
#   bench/read_memory_bench.sh [-n ROUNDS] [-s SCENARIO[,SCENARIO...]] BINARY [BINARY2]
#
# Each measurement starts `BINARY serve` on a fresh data directory below
# TMPDIR (loopback only, Basic credentials of an owner made with the
# binary's `owner add`), stores what the scenario reads, lets the server
# settle (BENCH_SETTLE seconds, default 2), reads its resident size (VmRSS),
# resets its peak (clear_refs 5), runs the burst, and reports the peak over
# that size (VmHWM - rest, MiB), the resident size 10 s after the last reply
# over it (VmRSS - rest, MiB), and how the requests went. Scenarios (-s,
# repeatable or comma-separated; default all):
#   get              a 15 MiB image index pushed by tag; 64 clients GET it 3
#                    times each by tag, at once; each body's sha256 is checked
#   head             the same index; 64 clients x 3 HEADs, half by tag, half
#                    by digest; digest and length headers checked
#   referrers        a small subject and four referrers pushed by digest, each
#                    a 16 MiB image index naming the subject with 1.5 million
#                    annotations; one referrers GET (referrers1), and on
#                    another server four at once (referrers4); each reply must
#                    list the four and match its Content-Length
#   push             64 clients push a distinct 16 MiB annotation-heavy index
#                    each, at once (what the server gives back after them)
#   referrers-limit  the referrers setup, the server under `ulimit -v`
#                    (BENCH_VLIMIT_MIB, default 2560); 8 referrers GETs at once
#   blobdelete       another owner stores a 16 MiB image index whose
#                    annotations are digests written with escapes; 64 clients
#                    DELETE one unrelated blob each, at once: each deletion
#                    reads that index through to find none naming its blob
# With two binaries the measurements alternate (A, B, A, B, ...), ROUNDS of
# each (default 3). The work files are generated once per run in a mktemp
# directory below TMPDIR, which goes at exit with every server started.
#
# Output on stdout, "name value unit": SCENARIO.peak.L and SCENARIO.rss10s.L
# (medians, MiB; L is A or B), and totals over the rounds of the requests:
# SCENARIO.ok.L (200/201/202 and the checks passed), .bad.L (200 but a wrong
# body: digest, length, or fewer than four referrers: a fault), .non200.L
# (of which .s500.L were 500), .dropped.L (connection ended or timed out
# without a whole reply), .requests.L. Progress and remarks on stderr, "#".
set -euo pipefail

rounds=3
picked=()
usage() { awk 'NR > 1 && /^#/ { print; next } NR > 1 { exit }' "$0" >&2; }
while (($#)); do
  case $1 in
    -n) rounds=${2:?-n needs a count}; shift 2 ;;
    -s) IFS=, read -ra more <<<"${2:?-s needs a scenario}"; picked+=("${more[@]}"); shift 2 ;;
    -h | --help) usage; exit 0 ;;
    -*) echo "unknown option $1" >&2; usage; exit 2 ;;
    *) break ;;
  esac
done
(($# >= 1 && $# <= 2)) || { usage; exit 2; }
[[ $rounds =~ ^[1-9][0-9]?$ ]] || { echo "-n: a count from 1 to 99" >&2; exit 2; }
bins=("$@")
for b in "${bins[@]}"; do [[ -x $b ]] || { echo "no binary at $b" >&2; exit 1; }; done
for t in curl python3 timeout; do command -v "$t" >/dev/null || { echo "$t not found" >&2; exit 1; }; done

scenarios=()
((${#picked[@]})) || picked=(all)
for s in "${picked[@]}"; do
  case $s in
    all) scenarios+=(get head referrers1 referrers4 push referrers-limit blobdelete) ;;
    referrers) scenarios+=(referrers1 referrers4) ;;
    get | head | referrers1 | referrers4 | push | referrers-limit | blobdelete) scenarios+=("$s") ;;
    *) echo "unknown scenario $s" >&2; exit 2 ;;
  esac
done
settle=${BENCH_SETTLE:-2}
vlimit_mib=${BENCH_VLIMIT_MIB:-2560}
[[ $settle =~ ^[0-9]+(\.[0-9]+)?$ && $vlimit_mib =~ ^[1-9][0-9]*$ ]] ||
  { echo "BENCH_SETTLE and BENCH_VLIMIT_MIB take numbers" >&2; exit 2; }

# Nothing of the caller's registry settings reaches the command line or the
# servers: only the servers this script starts are used.
for v in $(compgen -e); do
  case $v in REGISTRY_* | COOLIFY_* | USER_DATA_DIR) unset "$v" ;; esac
done

here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=bench/server-lib.sh
. "$here/server-lib.sh"
work=$(mktemp -d "${TMPDIR:-/tmp}/lodestow-read-memory.XXXXXX")
export TMPDIR=$work
client=
stop_client() {
  if [[ -n $client ]]; then
    kill "$client" 2>/dev/null || true
    wait "$client" 2>/dev/null || true
    client=
  fi
}
trap 'stop_client; stop_servers; rm -rf "$work"' EXIT
trap 'exit 130' INT TERM
ulimit -n 4096 2>/dev/null || true

# The client: generates the bodies, and runs each burst with one thread per
# client (its own memory is not the server's). Its figures come from
# /proc/PID/status of the server.
cat >"$work/client.py" <<'PYEOF'
import base64, hashlib, http.client, json, os, sys, threading, time

LIMIT = 16 << 20
INDEX = "application/vnd.oci.image.index.v1+json"
IMAGE = "application/vnd.oci.image.manifest.v1+json"


def whole_members(s, budget):
    """The longest run of whole comma-separated members of s within budget bytes."""
    return s if len(s) <= budget else s[: s.rindex(",", 0, budget + 1)]


def gen(work, wanted):
    meta = {}

    def write(name, data):
        data = data.encode()
        with open(os.path.join(work, name), "wb") as f:
            f.write(data)
        meta[name + ".digest"] = "sha256:" + hashlib.sha256(data).hexdigest()
        meta[name + ".size"] = len(data)

    if "index" in wanted:
        # 15 MiB: platform entries of one length each, as many as fit.
        head = '{"schemaVersion":2,"mediaType":"%s","manifests":[' % INDEX
        entry = ('{"mediaType":"%s","digest":"sha256:%%064x","size":%%d,'
                 '"platform":{"architecture":"amd64","os":"linux"}}' % IMAGE)
        budget = (15 << 20) - len(head) - 2
        n = (budget + 1) // (len(entry % (0, 1000)) + 1)
        write("index.json", head + ",".join(entry % (i, 1000 + i % 9000) for i in range(n)) + "]}")
    hexes = None
    if "referrers" in wanted or "push" in wanted:
        hexes = ",".join('"%x":""' % i for i in range(LIMIT // 10))
    if "referrers" in wanted:
        subject = '{"schemaVersion":2,"mediaType":"%s","manifests":[]}' % INDEX
        write("subject.json", subject)
        for r in range(1, 5):
            head = ('{"schemaVersion":2,"mediaType":"%s","subject":{"mediaType":"%s","digest":"%s","size":%d},'
                    '"manifests":[],"annotations":{"r":"%d",' % (INDEX, INDEX, meta["subject.json.digest"],
                                                                 meta["subject.json.size"], r))
            body = whole_members(hexes, LIMIT - 64 - len(head) - 2)
            write("referrer%d.json" % r, head + body + "}}")
            meta["referrer.annotations"] = body.count(",") + 2
    if "push" in wanted:
        # Each client puts its own first member "pNN":"" between the two halves.
        head = '{"schemaVersion":2,"mediaType":"%s","manifests":[],"annotations":{' % INDEX
        tail = whole_members(hexes, LIMIT - 64 - len(head) - len('"p00":"",') - 2) + "}}"
        for name, piece in (("push.head", head), ("push.tail", tail)):
            with open(os.path.join(work, name), "w") as f:
                f.write(piece)
        meta["push.size"] = len(head) + len('"p00":"",') + len(tail)
        meta["push.annotations"] = tail.count(",") + 2
        write("small.json", '{"schemaVersion":2,"mediaType":"%s","manifests":[]}' % INDEX)
    if "walk" in wanted:
        # Annotations whose values are digests, seven in eight with the colon
        # escaped, the eighth with every hex character escaped: the deletions'
        # scan decodes them all.
        def value(i):
            h = hashlib.sha256(b"walk %d" % i).hexdigest()
            if i % 8:
                return "sha256\\u003a" + h
            return "sha256:" + "".join("\\u%04x" % ord(c) for c in h)

        head = '{"schemaVersion":2,"mediaType":"%s","manifests":[],"annotations":{' % INDEX
        members, size, i = [], len(head) + 2, 0
        while True:
            m = '"d%x":"%s"' % (i, value(i))
            if size + len(m) + 1 > LIMIT - 64:
                break
            members.append(m)
            size += len(m) + 1
            i += 1
        write("walk.json", head + ",".join(members) + "}}")
        meta["walk.digests"] = len(members)
        # The blobs deleted: small, one per client, named by no manifest.
        for c in range(64):
            with open(os.path.join(work, "blob%02d" % c), "wb") as f:
                data = b"unrelated blob %02d " % c + os.urandom(1024)
                f.write(data)
            meta["blob%02d.digest" % c] = "sha256:" + hashlib.sha256(data).hexdigest()
    with open(os.path.join(work, "meta.txt"), "w") as f:
        for k, v in meta.items():
            f.write("%s %s\n" % (k, v))


def status_kib(pid, key):
    try:
        with open("/proc/%d/status" % pid) as f:
            for line in f:
                if line.startswith(key + ":"):
                    return int(line.split()[1])
    except OSError:
        pass
    return None


def burst(work, name, port, pid):
    meta = dict(l.split() for l in open(os.path.join(work, "meta.txt")))
    auth = "Basic " + base64.b64encode(os.environ["BENCH_CREDENTIALS"].encode()).decode()
    timeout = float(os.environ.get("BENCH_REQUEST_TIMEOUT", "120"))
    repo = "/v2/bench/reads"
    jobs = []  # per client: list of (method, path, headers, body, check)

    def get_index(resp, body_digest, n):
        return body_digest == meta["index.json.digest"] and n == int(meta["index.json.size"])

    def head_index(resp, body_digest, n):
        return (resp.getheader("Docker-Content-Digest") == meta["index.json.digest"]
                and resp.getheader("Content-Length") == meta["index.json.size"])

    referrers = sorted(meta["referrer%d.json.digest" % r] for r in range(1, 5)) if "referrer1.json.digest" in meta else []
    if name == "get":
        jobs = [[("GET", repo + "/manifests/big", {"Accept": INDEX}, None, get_index)] * 3 for _ in range(64)]
    elif name == "head":
        for c in range(64):
            ref = "big" if c < 32 else meta["index.json.digest"]
            jobs.append([("HEAD", repo + "/manifests/" + ref, {"Accept": INDEX}, None, head_index)] * 3)
    elif name.startswith("referrers"):
        count = {"referrers1": 1, "referrers4": 4, "referrers-limit": 8}[name]
        path = repo + "/referrers/" + meta["subject.json.digest"]
        jobs = [[("GET", path, {}, None, "referrers")] for _ in range(count)]
    elif name == "push":
        head = open(os.path.join(work, "push.head"), "rb").read()
        tail = open(os.path.join(work, "push.tail"), "rb").read()
        for c in range(64):
            pieces = [head, b'"p%02d":"",' % c, tail]
            hdr = {"Content-Type": INDEX, "Content-Length": str(sum(map(len, pieces)))}
            jobs.append([("PUT", repo + "/manifests/push-%02d" % c, hdr, pieces, None)])
    elif name == "blobdelete":
        jobs = [[("DELETE", repo + "/blobs/" + meta["blob%02d.digest" % c], {}, None, None)] for c in range(64)]
    else:
        sys.exit("unknown scenario " + name)

    lock = threading.Lock()
    tally = dict(ok=0, bad=0, non200=0, s500=0, dropped=0, requests=0)
    bodies = []  # referrer replies, checked once every reply is in
    last = [time.monotonic()]
    start = threading.Barrier(len(jobs))

    def record(outcome, code=None):
        with lock:
            tally["requests"] += 1
            tally[outcome] += 1
            if code == 500:
                tally["s500"] += 1
            last[0] = max(last[0], time.monotonic())

    def run(steps):
        conn = None
        try:
            start.wait(timeout=60)
        except threading.BrokenBarrierError:
            pass
        for method, path, hdr, body, check in steps:
            try:
                if conn is None:
                    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=timeout)
                conn.request(method, path, body=body, headers=dict(hdr, Authorization=auth))
                resp = conn.getresponse()
                want = {"PUT": 201, "DELETE": 202}.get(method, 200)
                if resp.status != want:
                    resp.read()
                    record("non200", resp.status)
                elif check == "referrers":
                    data = resp.read()
                    if len(data) != int(resp.getheader("Content-Length", "-1")):
                        record("dropped")
                    else:
                        with lock:
                            bodies.append(data)
                        # counted once checked
                        with lock:
                            last[0] = max(last[0], time.monotonic())
                elif method == "GET":
                    h, n = hashlib.sha256(), 0
                    while True:
                        chunk = resp.read(1 << 20)
                        if not chunk:
                            break
                        h.update(chunk)
                        n += len(chunk)
                    if n != int(resp.getheader("Content-Length", "-1")):
                        record("dropped")  # the connection ended before the whole body
                    else:
                        record("ok" if check(resp, "sha256:" + h.hexdigest(), n) else "bad")
                else:
                    resp.read()
                    record("ok" if check is None or check(resp, None, 0) else "bad")
                if resp.will_close:
                    conn.close()
                    conn = None
            except (OSError, http.client.HTTPException):
                record("dropped")
                if conn is not None:
                    conn.close()
                conn = None
        if conn is not None:
            conn.close()

    threads = [threading.Thread(target=run, args=(steps,)) for steps in jobs]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    done = last[0]

    # Each referrers reply lists the four referrers; their annotations are
    # not kept (large objects become their member count).
    def small(pairs):
        return dict(pairs) if len(pairs) < 64 else len(pairs)

    while bodies:
        data = bodies.pop()
        try:
            doc = json.loads(data, object_pairs_hook=small)
            got = sorted(m["digest"] for m in doc["manifests"] if isinstance(m, dict) and "digest" in m)
            good = got == referrers
            if not good:
                sys.stderr.write("# a referrers reply of %d bytes lists %d of the 4\n"
                                 % (len(data), len(set(got) & set(referrers))))
        except (ValueError, KeyError, TypeError) as e:
            sys.stderr.write("# a referrers reply of %d bytes that does not read: %s\n" % (len(data), e))
            good = False
        del data
        record("ok" if good else "bad")

    time.sleep(max(0.0, done + 10 - time.monotonic()))
    hwm, rss = status_kib(pid, "VmHWM"), status_kib(pid, "VmRSS")
    tally["hwm"] = "NA" if hwm is None else hwm
    tally["rss"] = "NA" if rss is None else rss
    print(" ".join("%s=%s" % kv for kv in tally.items()))


if __name__ == "__main__":
    if sys.argv[1] == "gen":
        gen(sys.argv[2], set(sys.argv[3:]))
    else:
        burst(sys.argv[2], sys.argv[3], int(sys.argv[4]), int(sys.argv[5]))
PYEOF

# The bodies, once for every round.
wanted=()
for s in "${scenarios[@]}"; do
  case $s in
    get | head) w=index ;;
    referrers*) w=referrers ;;
    push) w=push ;;
    blobdelete) w=walk ;;
  esac
  [[ " ${wanted[*]} " == *" $w "* ]] || wanted+=("$w")
done
echo "# generating the bodies (${wanted[*]}) in $work" >&2
python3 -B "$work/client.py" gen "$work" "${wanted[@]}"
meta() { awk -v k="$1" '$1 == k { print $2 }' "$work/meta.txt"; }
[[ -f $work/index.json ]] && echo "# index: $(meta index.json.size) bytes, $(meta index.json.digest)" >&2
[[ -f $work/referrer1.json ]] &&
  echo "# referrers: 4 x $(meta referrer1.json.size) bytes, $(meta referrer.annotations) annotations each" >&2
[[ -f $work/push.head ]] && echo "# pushes: 64 x $(meta push.size) bytes, $(meta push.annotations) annotations each" >&2
[[ -f $work/walk.json ]] &&
  echo "# blob deletions: 64, past another owner's index of $(meta walk.json.size) bytes naming $(meta walk.digests) digests" >&2

kib() { awk -v k="$2" '$1 == k":" { print $2 }' "/proc/$1/status" 2>/dev/null; }

# put BASE CREDENTIALS FILE REF [REPO]: one manifest push, as an index, to
# REPO (default bench/reads).
put() {
  curl -fsS --max-time 120 -o /dev/null -u "$2" -X PUT -H 'Expect:' \
    -H "Content-Type: application/vnd.oci.image.index.v1+json" -T "$3" "$1/v2/${5:-bench/reads}/manifests/$4"
}

# upload BASE CREDENTIALS FILE DIGEST: one blob in one request, to bench/reads.
upload() {
  curl -fsS --max-time 60 -o /dev/null -u "$2" -X POST -H 'Expect:' \
    -H "Content-Type: application/octet-stream" --data-binary "@$3" "$1/v2/bench/reads/blobs/uploads/?digest=$4"
}

# measure SCENARIO BINARY: one fresh server, one burst. Sets `result` to the
# client's "key=value" line plus rest=KiB, or returns 1.
measure() {
  local name=$1 bin=$2 dir port base pass=bench-$RANDOM-$RANDOM-$RANDOM rest status=0 r
  local otherpass=other-$RANDOM-$RANDOM-$RANDOM c
  result=
  dir=$(mktemp -d "$work/run.XXXXXX")
  port=$(free_port)
  base=http://127.0.0.1:$port
  USER_DATA_DIR=$dir/data REGISTRY_PASSWORD=$pass "$bin" owner add bench >/dev/null || status=1
  if ((status == 0)) && [[ $name == blobdelete ]]; then
    USER_DATA_DIR=$dir/data REGISTRY_PASSWORD=$otherpass "$bin" owner add other >/dev/null || status=1
  fi
  if ((status == 0)); then
    [[ $name == referrers-limit ]] && server_vlimit_kib=$((vlimit_mib * 1024))
    start_server "$bin" "$dir/data" "$dir/server.log" "$port" || status=1
    server_vlimit_kib=
  fi
  if ((status == 0)); then
    case $name in
      get | head) put "$base" "bench:$pass" "$work/index.json" big || status=1 ;;
      referrers*)
        put "$base" "bench:$pass" "$work/subject.json" "$(meta subject.json.digest)" || status=1
        for r in 1 2 3 4; do
          ((status == 0)) || break
          put "$base" "bench:$pass" "$work/referrer$r.json" "$(meta referrer$r.json.digest)" || status=1
        done ;;
      push) put "$base" "bench:$pass" "$work/small.json" small || status=1 ;;
      blobdelete)
        put "$base" "other:$otherpass" "$work/walk.json" big other/walk || status=1
        for c in $(seq -w 0 63); do
          ((status == 0)) || break
          upload "$base" "bench:$pass" "$work/blob$c" "$(meta "blob$c.digest")" || status=1
        done ;;
    esac
  fi
  if ((status == 0)); then
    sleep "$settle"
    rest=$(kib "$pid" VmRSS) || true
    [[ -n $rest ]] && echo 5 >"/proc/$pid/clear_refs" || status=1
  fi
  if ((status == 0)); then
    BENCH_CREDENTIALS="bench:$pass" timeout -k 5 900 \
      python3 -B "$work/client.py" burst "$work" "$name" "$port" "$pid" >"$dir/result" &
    client=$!
    wait "$client" || status=$?
    client=
    if ((status == 0)); then
      result="$(cat "$dir/result") rest=$rest"
    else
      echo "# the client failed ($status)" >&2
    fi
  fi
  if [[ -n $pid ]] && [[ $(awk '$1 == "State:" { print $2 }' "/proc/$pid/status" 2>/dev/null) =~ ^(Z|)$ ]]; then
    echo "# the server has ended; its log:" >&2
    tail -n 5 "$dir/server.log" | sed 's/^/#   /' >&2
  fi
  stop_server
  rm -rf "$dir"
  return $status
}

declare -A peaks rss10 counts
labels=(A B)
kinds=(ok bad non200 s500 dropped requests)
for s in "${scenarios[@]}"; do
  for ((r = 1; r <= rounds; r++)); do
    for i in "${!bins[@]}"; do
      l=${labels[$i]}
      if measure "$s" "${bins[$i]}"; then
        declare -A f=()
        for kv in $result; do f[${kv%%=*}]=${kv#*=}; done
        peak=NA growth=NA
        [[ ${f[hwm]} != NA ]] && peak=$(((f[hwm] - f[rest]) / 1024))
        [[ ${f[rss]} != NA ]] && growth=$(((f[rss] - f[rest]) / 1024))
        peaks[$s.$l]+="$peak "
        rss10[$s.$l]+="$growth "
        for k in "${kinds[@]}"; do counts[$s.$k.$l]=$((${counts[$s.$k.$l]:-0} + f[$k])); done
        echo "# $s $l round $r: peak +$peak MiB, 10 s after +$growth MiB (rest $((f[rest] / 1024)) MiB);" \
          "ok ${f[ok]} bad ${f[bad]} non-200 ${f[non200]} (500: ${f[s500]}) dropped ${f[dropped]} of ${f[requests]}" >&2
        unset f
      else
        echo "# $s $l round $r: no figures" >&2
        peaks[$s.$l]+="NA "
        rss10[$s.$l]+="NA "
      fi
    done
  done
done

median() { tr ' ' '\n' <<<"$1" | grep -E '^-?[0-9]+$' | sort -n | awk '{ v[NR] = $1 } END { print NR ? v[int((NR + 1) / 2)] : "NA" }'; }
for i in "${!bins[@]}"; do echo "# ${labels[$i]} = ${bins[$i]}" >&2; done
for s in "${scenarios[@]}"; do
  for i in "${!bins[@]}"; do echo "$s.peak.${labels[$i]} $(median "${peaks[$s.${labels[$i]}]}") MiB"; done
  for i in "${!bins[@]}"; do echo "$s.rss10s.${labels[$i]} $(median "${rss10[$s.${labels[$i]}]}") MiB"; done
  for k in "${kinds[@]}"; do
    for i in "${!bins[@]}"; do echo "$s.$k.${labels[$i]} ${counts[$s.$k.${labels[$i]}]:-NA} requests"; done
  done
done
