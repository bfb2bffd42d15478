#!/usr/bin/env bash
# Installs the Debian packages docferry builds and tests with, when any is missing, plus any
# package named as an argument (bench/fuzz.sh adds afl++).
# Idempotent and non-interactive; needs root (or sudo) only when something is missing.
set -euo pipefail

packages=(g++ cmake ninja-build pkg-config libcurl4-openssl-dev nlohmann-json3-dev libre2-dev
  libfmt-dev libgtest-dev libgmock-dev libcpp-httplib-dev libssl-dev ca-certificates openssl
  python3 iproute2 util-linux time libdtl-dev patch libarchive-dev libpugixml-dev zlib1g-dev libgit2-dev git
  libtomlplusplus-dev strace "$@")

missing=()
for package in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed" || missing+=("$package")
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "Installing: ${missing[*]}"
sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -qq
$sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
