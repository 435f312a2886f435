#!/usr/bin/env bash
# Builds a wrk that can benchmark HEAD requests.
#
# Stock wrk (Debian 4.1.0) never tells its
# http_parser that a response to HEAD has no body, so a HEAD answered with a
# non-zero Content-Length hangs until timeout and counts 0 requests.  This
# script fetches Debian's own wrk source with apt (no other source), adds an
# on_headers_complete callback that returns 1 ("no body") when the request
# starts with "HEAD ", and builds it into ~/.cache/lodestow-bench/bin/wrk.
# The source comes from the archive of the machine's own apt configuration
# (bench/apt-source.sh), so a machine that reaches only a mirror builds it
# too.
#
# Usage: bench/build-wrk.sh [OUTDIR]   (default: ~/.cache/lodestow-bench/bin)
# Needs: the packages of scripts/install-deps.sh --bench (installed when
# missing, with root or sudo) and network to the archive.  Idempotent.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
outdir=${1:-${XDG_CACHE_HOME:-$HOME/.cache}/lodestow-bench/bin}
if [[ -x $outdir/wrk ]] && "$outdir/wrk" -v 2>&1 | grep -q head-patch; then
    echo "build-wrk: $outdir/wrk already built" >&2
    exit 0
fi

"$here/../scripts/install-deps.sh" --bench

work=$(mktemp -d "${TMPDIR:-/tmp}/build-wrk.XXXXXX")
trap 'rm -rf "$work"' EXIT
cd "$work"
# A private deb-src source, package lists and package caches, so the
# system's apt configuration, lists and caches are left untouched; its
# archive is the one of the system's first deb source.
mkdir -p lists/partial sources.d cache download
: > none.list
"$here/apt-source.sh" > sources.d/src.sources
apto=(-o "Dir::Etc::SourceList=$work/none.list" -o "Dir::Etc::SourceParts=$work/sources.d"
      -o "Dir::State::Lists=$work/lists" -o "Dir::Cache=$work/cache"
      -o "Dir::Cache::pkgcache=pkgcache.bin" -o "Dir::Cache::srcpkgcache=srcpkgcache.bin")
# As root, apt downloads as its own user (_apt): it must reach the private
# lists and write where the source goes, or it warns and downloads as root.
chmod 755 "$work"
if [[ $(id -u) -eq 0 ]] && id _apt >/dev/null 2>&1; then chown _apt download; fi
apt-get "${apto[@]}" update -qq
(cd download && apt-get "${apto[@]}" source --download-only wrk >/dev/null 2>&1)
dpkg-source -x download/wrk_*.dsc src >/dev/null 2>&1

cd src
python3 - <<'EOF'
import re
p = "src/wrk.c"
s = open(p).read()
old = "static struct http_parser_settings parser_settings = {\n    .on_message_complete = response_complete\n};"
assert old in s, "unexpected wrk.c layout"
new = ("static int headers_complete(http_parser *parser) {\n"
       "    connection *c = parser->data;\n"
       "    /* a response to HEAD has no body whatever Content-Length says */\n"
       "    return (c->request && strncmp(c->request, \"HEAD \", 5) == 0) ? 1 : 0;\n"
       "}\n\n"
       "static struct http_parser_settings parser_settings = {\n"
       "    .on_headers_complete = headers_complete,\n"
       "    .on_message_complete = response_complete\n};")
s = s.replace(old, new)
# headers_complete must be declared before use; response_complete's prototype
# lives in main.h, so add ours next to it.
h = open("src/main.h").read()
h = h.replace("static int response_complete(http_parser *);",
              "static int response_complete(http_parser *);\nstatic int headers_complete(http_parser *);")
open("src/main.h", "w").write(h)
open(p, "w").write(s)
EOF
grep -q 'static int headers_complete(http_parser \*);' src/main.h || {
    # fall back: forward-declare at the top of wrk.c
    sed -i '0,/^#include "main.h"/s//#include "main.h"\nstatic int headers_complete(http_parser *);/' src/wrk.c
}
make -s -j"$(nproc)" WITH_LUAJIT=/usr WITH_OPENSSL=/usr VER=debian-head-patch >/dev/null
mkdir -p "$outdir"
install -m 0755 wrk "$outdir/wrk"
echo "build-wrk: built $outdir/wrk ($("$outdir/wrk" -v 2>&1 | head -1))" >&2
