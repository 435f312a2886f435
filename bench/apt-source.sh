#!/usr/bin/env bash
# Prints the archive of the machine's first "deb" source as a deb822 stanza
# of type deb-src, so that bench/build-wrk.sh fetches source packages from the
# archive or mirror this machine already installs from, and from no other.
#
# Usage: bench/apt-source.sh [ROOT]    (ROOT holds etc/apt; default /)
#
# The sources are read in apt's order: etc/apt/sources.list (one-line form),
# then the files of etc/apt/sources.list.d in the order of their names,
# *.list in one-line form and *.sources in deb822 form. Comments, deb-src
# entries and stanzas with "Enabled: no" are passed over. The stanza keeps the
# source's first URI, its first suite, its components, and its Signed-By
# (paths or an inline key) and Trusted options. Exit status 1 when the
# configuration has no deb source.
set -euo pipefail

root=${1:-}
root=${root%/}
files=()
[[ -f $root/etc/apt/sources.list ]] && files+=("$root/etc/apt/sources.list")
shopt -s nullglob
parts=("$root"/etc/apt/sources.list.d/*.list "$root"/etc/apt/sources.list.d/*.sources)
if ((${#parts[@]})); then
    mapfile -t parts < <(printf '%s\n' "${parts[@]}" | LC_ALL=C sort)
    files+=("${parts[@]}")
fi

# One-line form: deb [opt=value ...] URI SUITE [COMPONENT...]
one_line='
function emit(uri, suite, comps, signed, trusted) {
    print "Types: deb-src"; print "URIs: " uri; print "Suites: " suite
    if (comps != "") print "Components: " comps
    if (signed != "") print "Signed-By: " signed
    if (trusted != "") print "Trusted: " trusted
    found = 1
}
{
    sub(/#.*/, "")
    if ($1 != "deb") next
    rest = $0; sub(/^[ \t]*deb[ \t]+/, "", rest)
    signed = ""; trusted = ""
    if (rest ~ /^\[/) {
        close_at = index(rest, "]")
        if (!close_at) next
        n = split(substr(rest, 2, close_at - 2), opts, /[ \t]+/)
        for (i = 1; i <= n; i++) {
            eq = index(opts[i], "=")
            if (!eq) continue
            key = tolower(substr(opts[i], 1, eq - 1)); value = substr(opts[i], eq + 1)
            if (key == "signed-by") { gsub(/,/, " ", value); signed = value }
            else if (key == "trusted") trusted = value
        }
        rest = substr(rest, close_at + 1)
    }
    n = split(rest, f, /[ \t]+/)
    k = 0
    for (i = 1; i <= n; i++) if (f[i] != "") w[++k] = f[i]
    if (k < 2) next
    comps = ""
    for (i = 3; i <= k; i++) comps = comps (i > 3 ? " " : "") w[i]
    emit(w[1], w[2], comps, signed, trusted)
    exit
}
END { exit found ? 0 : 3 }
'

# deb822 form: stanzas of "Field: value" lines, continued by lines that
# start with white space, separated by empty lines.
deb822='
function first(s,    a) { split(s, a, /[ \t]+/); return a[1] }
function stanza_end(    t, i, is_deb) {
    n = split(field["types"], t, /[ \t]+/)
    is_deb = 0
    for (i = 1; i <= n; i++) if (t[i] == "deb") is_deb = 1
    if (is_deb && tolower(field["enabled"]) != "no" && field["uris"] != "" && field["suites"] != "") {
        print "Types: deb-src"
        print "URIs: " first(field["uris"])
        print "Suites: " first(field["suites"])
        if (field["components"] != "") print "Components: " field["components"]
        if (signed != "") printf "%s", signed
        if (field["trusted"] != "") print "Trusted: " field["trusted"]
        found = 1
    }
    delete field; signed = ""; cur = ""
}
/^#/ { next }
/^[ \t]*$/ { stanza_end(); if (found) exit; next }
/^[ \t]/ {
    # A continued field; an inline key in Signed-By is kept line for line.
    if (cur == "signed-by") signed = signed $0 "\n"
    else if (cur != "") { v = $0; sub(/^[ \t]+/, "", v); field[cur] = field[cur] " " v }
    next
}
{
    colon = index($0, ":")
    if (!colon) { cur = ""; next }
    cur = tolower(substr($0, 1, colon - 1))
    v = substr($0, colon + 1); sub(/^[ \t]+/, "", v); sub(/[ \t]+$/, "", v)
    field[cur] = v
    if (cur == "signed-by") signed = "Signed-By:" (v != "" ? " " v : "") "\n"
}
END { if (!found) stanza_end(); exit found ? 0 : 3 }
'

for f in "${files[@]}"; do
    case $f in
        *.sources) prog=$deb822 ;;
        *) prog=$one_line ;;
    esac
    if out=$(awk "$prog" "$f"); then
        printf '%s\n' "$out"
        exit 0
    fi
done
echo "apt-source: no deb source in the apt configuration under ${root:-/}/etc/apt" >&2
exit 1
