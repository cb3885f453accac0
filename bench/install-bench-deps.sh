#!/usr/bin/env bash
# Installs, from Debian's packages, what the whole-process benchmarks need
# beyond the build and test packages: wrk (load generator), nginx (the
# reference web server of bench/web_bench.py), and mbedTLS and BearSSL (the
# reference libraries that bench/crypto_bench loads next to OpenSSL). The web
# benchmark starts its own nginx in a private namespace, so the package's own
# service is kept from starting now and at boot.
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
SUDO=""
if [[ $(id -u) -ne 0 ]]; then SUDO="sudo"; fi
had_nginx=0
if dpkg-query -W -f='${Status}' nginx 2>/dev/null | grep -q "install ok installed"; then
  had_nginx=1
fi
POLICY=/usr/sbin/policy-rc.d
if [[ ! -e $POLICY ]]; then
  # Exit code 101 tells invoke-rc.d not to start services.
  printf '#!/bin/sh\nexit 101\n' | $SUDO tee "$POLICY" >/dev/null
  $SUDO chmod 755 "$POLICY"
  trap '$SUDO rm -f "$POLICY"' EXIT
fi
"$ROOT/scripts/install-deps.sh" wrk nginx libmbedtls-dev libbearssl-dev
if ((had_nginx == 0)) && [[ -d /run/systemd/system ]]; then
  $SUDO systemctl disable nginx >/dev/null 2>&1 || true
fi
