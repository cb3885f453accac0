#!/usr/bin/env bash
# Builds every configuration and runs every test: the normal build, the
# AddressSanitizer + UndefinedBehaviorSanitizer build, the 32-bit ARM cross build
# (unit tests under qemu-arm), a bounded libFuzzer run of every fuzz target, a
# ThreadSanitizer soaks of the Modbus slave and of the gateway's pass-through
# (scripts/tsan-soak.sh) and an
# AddressSanitizer soak of the gateway's scan master (scripts/asan-scan-soak.sh).
# The benchmarks are built (not run) so that they keep compiling.
# Exits non-zero when any build or test fails.
set -uo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
cd "$ROOT"

"$ROOT/scripts/install-deps.sh" || { echo "install-deps failed"; exit 1; }

NPROC=$(nproc)
JOBS=$(( NPROC / 2 > 2 ? NPROC / 2 : 2 ))
FUZZ_SECONDS=${BRV_FUZZ_SECONDS:-20}
LOGDIR="$ROOT/build/logs"
rm -rf "$LOGDIR"; mkdir -p "$LOGDIR"

build() {   # preset
  cmake --preset "$1" >"$LOGDIR/$1.configure.log" 2>&1 &&
  cmake --build --preset "$1" -j "$JOBS" >"$LOGDIR/$1.build.log" 2>&1
}

# Tests labelled "timing" emulate serial line time below a millisecond; they run
# after everything else, one at a time, so that the load of the parallel phase
# cannot stretch the gaps they measure.
test_preset() {   # preset
  ctest --preset "$1" -j "$NPROC" --timeout 900 -LE timing >"$LOGDIR/$1.test.log" 2>&1
}

# They measure the machine as much as the code, so a failed one gets a second run; a
# fault in the code fails both (every run stays in the log).
timing_preset() {   # preset
  ctest --preset "$1" --timeout 900 -L timing --repeat until-pass:2 >"$LOGDIR/$1.timing.log" 2>&1
}

status=0
declare -A result

# Configure and build all configurations in parallel.
pids=()
for p in default asan arm fuzz bench; do
  build "$p" & pids+=("$p:$!")
done
for entry in "${pids[@]}"; do
  p=${entry%%:*}; pid=${entry##*:}
  if wait "$pid"; then result[$p]="built"; else result[$p]="BUILD FAILED"; status=1
    echo "==== $p: build failed"; tail -n 60 "$LOGDIR/$p.configure.log" "$LOGDIR/$p.build.log" 2>/dev/null
  fi
done

# Tests of the three configurations in parallel; fuzzing alongside.
pids=()
for p in default asan arm; do
  if [[ ${result[$p]} == built ]]; then test_preset "$p" & pids+=("$p:$!"); fi
done
fuzz_status=0
if [[ ${result[fuzz]} == built ]]; then
  if "$ROOT/scripts/fuzz-run.sh" "$ROOT/build/fuzz" "$LOGDIR" "$FUZZ_SECONDS" >"$LOGDIR/fuzz.summary.log" 2>&1; then
    result[fuzz]="clean"
  else
    result[fuzz]="FUZZING FOUND FAULTS"; fuzz_status=1
  fi
fi
for entry in "${pids[@]}"; do
  p=${entry%%:*}; pid=${entry##*:}
  if wait "$pid"; then result[$p]="passed"; else result[$p]="TESTS FAILED"; status=1; fi
done

# ThreadSanitizer soaks of the Modbus slave plug-in and of the gateway's pass-through, in a
# build directory of their own (the second run reuses the first one's build).
if "$ROOT/scripts/tsan-soak.sh" "$ROOT/build/tsan" 60 >"$LOGDIR/tsan-soak.log" 2>&1; then
  result[tsan]="clean"
else
  result[tsan]="SOAK FAILED"; status=1
fi
if "$ROOT/scripts/tsan-soak.sh" "$ROOT/build/tsan" 60 gateway >"$LOGDIR/tsan-gateway-soak.log" 2>&1; then
  result[tsangw]="clean"
else
  result[tsangw]="SOAK FAILED"; status=1
fi

# AddressSanitizer soak of the gateway plug-in's scan master, in a build directory of its own.
if "$ROOT/scripts/asan-scan-soak.sh" "$ROOT/build/asan-soak" 60 >"$LOGDIR/asan-scan-soak.log" 2>&1; then
  result[scansoak]="clean"
else
  result[scansoak]="SOAK FAILED"; status=1
fi

# The timing-sensitive tests, alone on the machine.
for p in default asan; do
  if [[ ${result[$p]} == passed || ${result[$p]} == "TESTS FAILED" ]]; then
    timing_preset "$p" || { result[$p]="TESTS FAILED"; status=1; }
  fi
done

passed=0; failed=0
for p in default asan arm; do
  for log in "$LOGDIR/$p.test.log" "$LOGDIR/$p.timing.log"; do
    [[ -f $log ]] || continue
    echo "==== $p ($(basename "$log"))"
    if grep -q 'The following tests FAILED' "$log"; then
      # Every failed check of the script tests, wherever it stands in their output.
      grep -E '^(FAIL|\[  FAILED  \])' "$log" | sort -u | head -n 60
      grep -E -A3 '(Failed|\*\*\*|Exception|Timeout|Not Run)' "$log" | head -n 200
      # Show the failing tests' own output.
      sed -n '/The following tests FAILED/,$p' "$log"
    fi
    line=$(grep -E '^[0-9]+% tests passed, [0-9]+ tests failed out of [0-9]+' "$log" | tail -n 1)
    echo "$p: ${line:-no ctest summary}"
    if [[ $line =~ ([0-9]+)\ tests\ failed\ out\ of\ ([0-9]+) ]]; then
      f=${BASH_REMATCH[1]}; t=${BASH_REMATCH[2]}
      failed=$((failed + f)); passed=$((passed + t - f))
    fi
  done
done
echo "==== fuzz"
# Per target: clean, or why not, the input kept and the end of its log.
cat "$LOGDIR/fuzz.summary.log" 2>/dev/null
((fuzz_status != 0)) && status=1
echo "==== bench: ${result[bench]}"
echo "==== tsan soak: ${result[tsan]}"
[[ ${result[tsan]} == clean ]] || tail -n 60 "$LOGDIR/tsan-soak.log"
echo "==== tsan gateway soak: ${result[tsangw]}"
[[ ${result[tsangw]} == clean ]] || tail -n 60 "$LOGDIR/tsan-gateway-soak.log"
echo "==== asan scan soak: ${result[scansoak]}"
[[ ${result[scansoak]} == clean ]] || tail -n 60 "$LOGDIR/asan-scan-soak.log"
for p in default asan arm fuzz bench tsan tsangw scansoak; do echo "$p: ${result[$p]:-?}"; done
echo "tests: $passed passed, $failed failed"
exit $status
