#!/usr/bin/env bash
# Installs the Debian packages the build, the tests and the benchmarks need,
# and only those that are missing, so a second run costs nothing.
set -euo pipefail

packages=(
  nginx-light jq
  g++ cmake ninja-build make pkg-config ccache
  libboost1.81-dev libboost-json1.81-dev libboost-url1.81-dev
  libfmt-dev libssl-dev libcrypt-dev libcurl4-openssl-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  skopeo umoci wrk curl openssl python3 ca-certificates e2fsprogs
  # bench/build-wrk.sh: Debian's wrk source, unpacked and built with LuaJIT
  dpkg-dev luajit libluajit-5.1-dev
)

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
sudo=""
if [ "$(id -u)" -ne 0 ]; then sudo="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -q >/dev/null || $sudo apt-get update
$sudo apt-get install -y -q --no-install-recommends "${missing[@]}"
