#!/usr/bin/env bash
# Installs, from Debian's packages, whatever the build and the tests need and
# this machine lacks. Only missing packages are installed. Package names on
# the command line replace the list (bench/install-bench-deps.sh uses that).
set -euo pipefail

PACKAGES=(
  cmake ninja-build g++ gcc clang libclang-rt-14-dev
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  g++-arm-linux-gnueabihf qemu-user
  python3 python3-cryptography openssl libssl-dev
  socat netcat-openbsd iproute2 procps curl jq valgrind libc-bin
  libmodbus-dev mbpoll python3-pymodbus python3-serial python3-serial-asyncio
  chromium chromium-driver fonts-dejavu-core
  squid apache2-utils tinyproxy
  vsftpd python3-pyftpdlib lftp
)
if (($# > 0)); then PACKAGES=("$@"); fi

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if ((${#missing[@]} == 0)); then
  echo "install-deps: nothing missing"
  exit 0
fi

echo "install-deps: installing ${missing[*]}"
SUDO=""
if [[ $(id -u) -ne 0 ]]; then SUDO="sudo"; fi
$SUDO apt-get update -qq
DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
