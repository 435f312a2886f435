#!/usr/bin/env bash
# Installs the Debian packages that the build, the tests and `make run` need
# and, given --bench, also those only the benchmarks use; in both cases only
# those that are missing, so that a second run costs nothing.
#
# Usage: scripts/install-deps.sh [--bench]
#
# Run as a user other than root, it installs through one sudo for the whole
# step, so sudo asks for a password once at most.
set -euo pipefail

packages=(
  g++ cmake ninja-build make pkg-config ccache
  libboost1.81-dev libboost-json1.81-dev libboost-url1.81-dev
  libfmt-dev libssl-dev libcrypt-dev libcurl4-openssl-dev
  # the tests, and the micro-benchmark programs that the build makes beside them
  libgtest-dev libgmock-dev libbenchmark-dev
  # the programs the tests run: a reverse proxy, container clients, and the
  # file system tools of the power-loss tests
  nginx-light skopeo umoci curl openssl ca-certificates e2fsprogs
)
bench_packages=(
  # bench/run.sh and bench/registry_bench.sh
  jq wrk python3
  # bench/build-wrk.sh: Debian's wrk source, unpacked and built with LuaJIT
  dpkg-dev luajit libluajit-5.1-dev
)

case ${1:-} in
  "") ;;
  --bench) packages+=("${bench_packages[@]}") ;;
  *)
    echo "usage: scripts/install-deps.sh [--bench]" >&2
    exit 2
    ;;
esac

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

echo "installing: ${missing[*]}" >&2
# The package lists (quietly, and once more with their output when that
# fails), then the packages. DEBIAN_FRONTEND goes on the command line, since
# sudo clears the environment and debconf would fall back to prompting.
steps='{ apt-get update -q >/dev/null || apt-get update; } && apt-get install -y -q --no-install-recommends "$@"'
install=(env DEBIAN_FRONTEND=noninteractive sh -c "$steps" install-deps "${missing[@]}")
if [ "$(id -u)" -eq 0 ]; then
  "${install[@]}"
elif command -v sudo >/dev/null; then
  sudo "${install[@]}"
else
  echo "install-deps: not root and no sudo: install these as root: apt-get install ${missing[*]}" >&2
  exit 1
fi
