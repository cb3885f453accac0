#!/usr/bin/env bash
# AddressSanitizer + UndefinedBehaviorSanitizer soak of the gateway plug-in's scan master:
# builds mbhost and TXB_GWY in the asan preset's configuration in a build directory of its
# own, then runs tests/modbus/gateway_soak.py (scan and writes against the pymodbus RTU slave)
# for SECONDS. A sanitizer report, a leak at stop or a failed check fails the run.
#   scripts/asan-scan-soak.sh [BUILD_DIR] [SECONDS]
set -uo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
DIR=${1:-$ROOT/build/asan-soak}
SECONDS_RUN=${2:-60}
JOBS=${BRV_JOBS:-4}

cmake -S "$ROOT" -B "$DIR" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS=-O1 \
  -DCMAKE_C_COMPILER=gcc -DCMAKE_CXX_COMPILER=g++ -DBRV_WERROR=ON -DBRV_SANITIZE=ON \
  >"$DIR.configure.log" 2>&1 || { echo "asan-scan-soak: configure failed"; tail -n 40 "$DIR.configure.log"; exit 1; }
cmake --build "$DIR" -j "$JOBS" --target mbhost TXB_GWY >"$DIR.build.log" 2>&1 ||
  { echo "asan-scan-soak: build failed"; tail -n 60 "$DIR.build.log"; exit 1; }

# Every finding stops mbhost, which the soak then reports.
ASAN_OPTIONS="detect_leaks=1:halt_on_error=1 ${ASAN_OPTIONS:-}" \
UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1 ${UBSAN_OPTIONS:-}" \
BRV_SOURCE_DIR="$ROOT" BRV_BINARY_DIR="$DIR" \
  timeout $((SECONDS_RUN + 180)) /usr/bin/python3 "$ROOT/tests/modbus/gateway_soak.py" "$SECONDS_RUN"
