#!/usr/bin/env bash
# compare.sh: markdown table of two registry benchmark outputs, with B/A ratios.
#
# usage: compare.sh A.txt B.txt [LABEL_A LABEL_B]
# Each file holds "name value unit" lines (only the last three fields of a
# line count; lines starting with # are ignored).
# Lines whose name ends in _server_cpu, _errors, _rss_end or _cpu_total are left out.
set -euo pipefail
(($# >= 2)) || { sed -n '2,8p' "$0" >&2; exit 2; }
awk -v la="${3:-A}" -v lb="${4:-B}" '
    function keep(n) { return n !~ /(_server_cpu|_errors|_rss_end|_cpu_total)$/ }
    FNR == 1 { f++ }
    NF >= 3 && $1 !~ /^#/ {
        n = $(NF-2); if (!keep(n)) next
        if (!(n in seen)) { seen[n] = 1; order[++k] = n }
        unit[n] = $NF; v[f, n] = $(NF-1)
    }
    END {
        printf "| figure | unit | %s | %s | %s/%s |\n|---|---|---:|---:|---:|\n", la, lb, lb, la
        for (i = 1; i <= k; i++) {
            n = order[i]; a = v[1, n]; b = v[2, n]
            r = (a + 0 > 0 && b ~ /^[0-9.]+$/) ? sprintf("%.2f", b / a) : "-"
            printf "| %s | %s | %s | %s | %s |\n", n, unit[n], (a == "" ? "-" : a), (b == "" ? "-" : b), r
        }
    }' "$1" "$2"
