#!/usr/bin/env bash
# ThreadSanitizer soak of the Modbus slave: builds the driver layer, the slave plug-in, mbhost
# and the libmodbus test master with -fsanitize=thread in a build directory of its own, then
# runs tests/modbus/slave_soak.py (serial master, four TCP clients and panel-side `area set`
# at once) for SECONDS. Any race report fails the run. With WHAT = gateway it builds the
# gateway plug-in instead and runs tests/modbus/gateway_host_soak.py (the panel scanning and
# writing while mbpoll polls through the gateway).
#   scripts/tsan-soak.sh [BUILD_DIR] [SECONDS] [slave|gateway]
set -uo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
DIR=${1:-$ROOT/build/tsan}
SECONDS_RUN=${2:-60}
JOBS=${BRV_JOBS:-4}
case ${3:-slave} in
  slave) TARGETS="mbhost TXB_RESP mb-client"; SOAK=slave_soak.py ;;
  gateway) TARGETS="mbhost TXB_GWY"; SOAK=gateway_host_soak.py ;;
  *) echo "tsan-soak: slave or gateway, not $3"; exit 2 ;;
esac

cmake -S "$ROOT" -B "$DIR" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER=gcc -DCMAKE_CXX_COMPILER=g++ -DBRV_WERROR=ON \
  -DCMAKE_CXX_FLAGS="-fsanitize=thread -fno-omit-frame-pointer" \
  -DCMAKE_C_FLAGS="-fsanitize=thread -fno-omit-frame-pointer" \
  -DCMAKE_EXE_LINKER_FLAGS=-fsanitize=thread -DCMAKE_SHARED_LINKER_FLAGS=-fsanitize=thread \
  >"$DIR.configure.log" 2>&1 || { echo "tsan-soak: configure failed"; tail -n 40 "$DIR.configure.log"; exit 1; }
cmake --build "$DIR" -j "$JOBS" --target $TARGETS >"$DIR.build.log" 2>&1 ||
  { echo "tsan-soak: build failed"; tail -n 60 "$DIR.build.log"; exit 1; }

# halt_on_error: the first race ends mbhost, which the soak then reports.
TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 ${TSAN_OPTIONS:-}" \
BRV_SOURCE_DIR="$ROOT" BRV_BINARY_DIR="$DIR" \
  timeout $((SECONDS_RUN + 180)) /usr/bin/python3 "$ROOT/tests/modbus/$SOAK" "$SECONDS_RUN"
