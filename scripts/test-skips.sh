#!/usr/bin/env bash
# Lists the tests that the last ctest run skipped, each with the reason it
# gave, from ctest's log (ctest counts them as passed and names them only).
#
# Usage: scripts/test-skips.sh BUILD_DIR
set -euo pipefail

log=${1:?usage: scripts/test-skips.sh BUILD_DIR}/Testing/Temporary/LastTest.log
[[ -f $log ]] || exit 0
awk '
  # GoogleTest writes "<file>:<line>: Skipped", the reason on the lines
  # after it, then "[  SKIPPED ] Suite.Test (N ms)".
  /: Skipped$/ { reason = ""; inreason = 1; next }
  /^\[  SKIPPED \] [^ ]+ \(/ {
    if (inreason) { sub(/\n+$/, "", reason); gsub(/\n/, " ", reason); printf "  %s: %s\n", $4, reason; n++ }
    inreason = 0; next
  }
  inreason { reason = reason $0 "\n" }
  END { if (n) printf "%d test(s) skipped, listed above with the reason each gave\n", n }
' "$log" | { mapfile -t lines; if ((${#lines[@]})); then echo "Skipped tests:"; printf '%s\n' "${lines[@]}"; fi; }
