#!/usr/bin/env bash
# Builds every configuration and runs every test: the normal build, the
# AddressSanitizer + UndefinedBehaviorSanitizer build, the 32-bit ARM cross build
# (unit tests under qemu-arm), a bounded libFuzzer run of every fuzz target, a
# ThreadSanitizer soaks of the Modbus slave and of the gateway's pass-through
# (scripts/tsan-soak.sh) and an
# AddressSanitizer soak of the gateway's scan master (scripts/asan-scan-soak.sh).
# The benchmarks are built (not run) so that they keep compiling.
# Exits non-zero when any build or test fails.
#
# Each phase is announced when it starts and when it ends, with its duration:
# "==== phase NAME: started" and "==== phase NAME: ended (DURATION, RESULT)".
# BRV_JOBS (default: the number of cores) is how many compile jobs, and how many
# tests, run at once in all: the five configurations that build side by side
# share it, and so do the three that test side by side. The soak scripts take
# their own build jobs from BRV_JOBS as well (4 when it is not set).
set -uo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
cd "$ROOT"

JOBS=${BRV_JOBS:-$(nproc)}
if [[ ! $JOBS =~ ^[1-9][0-9]*$ ]]; then echo "BRV_JOBS must be a positive number, not '$JOBS'"; exit 2; fi
BUILD_JOBS=$(( JOBS / 5 > 1 ? JOBS / 5 : 1 ))   # five configurations build at once
TEST_JOBS=$(( JOBS / 3 > 1 ? JOBS / 3 : 1 ))    # three configurations test at once

# "1h02m03s" of a number of seconds.
duration() {
  local s=$1
  if ((s >= 3600)); then printf '%dh%02dm%02ds' $((s / 3600)) $((s % 3600 / 60)) $((s % 60))
  elif ((s >= 60)); then printf '%dm%02ds' $((s / 60)) $((s % 60))
  else printf '%ds' "$s"; fi
}

# Runs a command as the phase NAME: a line when it starts, one when it ends
# with its duration and whether it succeeded; its status is the command's.
# The lines go to the console (descriptor 9) also when the command's output
# goes to a log.
exec 9>&1
phase() {   # NAME COMMAND...
  local name=$1 start=$SECONDS rc
  shift
  echo "==== phase $name: started" >&9
  "$@"; rc=$?
  echo "==== phase $name: ended ($(duration $((SECONDS - start))), $( ((rc == 0)) && echo ok || echo "failed, status $rc"))" >&9
  return $rc
}

phase install-deps "$ROOT/scripts/install-deps.sh" || { echo "install-deps failed"; exit 1; }

FUZZ_SECONDS=${BRV_FUZZ_SECONDS:-20}
LOGDIR="$ROOT/build/logs"
rm -rf "$LOGDIR"; mkdir -p "$LOGDIR"

build() {   # preset
  cmake --preset "$1" >"$LOGDIR/$1.configure.log" 2>&1 &&
  cmake --build --preset "$1" -j "$BUILD_JOBS" >"$LOGDIR/$1.build.log" 2>&1
}

# Tests labelled "timing" emulate serial line time below a millisecond; they run
# after everything else, one at a time, so that the load of the parallel phase
# cannot stretch the gaps they measure.
test_preset() {   # preset
  ctest --preset "$1" -j "$TEST_JOBS" --timeout 900 -LE timing >"$LOGDIR/$1.test.log" 2>&1
}

# They measure the machine as much as the code, so a failed one gets a second run; a
# fault in the code fails both (every run stays in the log).
timing_preset() {   # preset
  ctest --preset "$1" --timeout 900 -L timing --repeat until-pass:2 >"$LOGDIR/$1.timing.log" 2>&1
}

status=0
declare -A result

# Configure and build all configurations in parallel.
echo "==== phase build: started (default asan arm fuzz bench side by side, -j $BUILD_JOBS each)"
build_start=$SECONDS
pids=()
for p in default asan arm fuzz bench; do
  phase "build $p" build "$p" & pids+=("$p:$!")
done
for entry in "${pids[@]}"; do
  p=${entry%%:*}; pid=${entry##*:}
  if wait "$pid"; then result[$p]="built"; else result[$p]="BUILD FAILED"; status=1
    echo "==== $p: build failed"; tail -n 60 "$LOGDIR/$p.configure.log" "$LOGDIR/$p.build.log" 2>/dev/null
  fi
done
echo "==== phase build: ended ($(duration $((SECONDS - build_start))))"

# Tests of the three configurations in parallel; fuzzing alongside.
echo "==== phase tests: started (default asan arm side by side, -j $TEST_JOBS each; fuzzing alongside)"
tests_start=$SECONDS
pids=()
for p in default asan arm; do
  if [[ ${result[$p]} == built ]]; then phase "tests $p" test_preset "$p" & pids+=("$p:$!"); fi
done
fuzz_status=0
if [[ ${result[fuzz]} == built ]]; then
  if phase fuzz "$ROOT/scripts/fuzz-run.sh" "$ROOT/build/fuzz" "$LOGDIR" "$FUZZ_SECONDS" >"$LOGDIR/fuzz.summary.log" 2>&1; then
    result[fuzz]="clean"
  else
    result[fuzz]="FUZZING FOUND FAULTS"; fuzz_status=1
  fi
fi
for entry in "${pids[@]}"; do
  p=${entry%%:*}; pid=${entry##*:}
  if wait "$pid"; then result[$p]="passed"; else result[$p]="TESTS FAILED"; status=1; fi
done
echo "==== phase tests: ended ($(duration $((SECONDS - tests_start))))"

# ThreadSanitizer soaks of the Modbus slave plug-in and of the gateway's pass-through, in a
# build directory of their own (the second run reuses the first one's build).
if phase "tsan soak" "$ROOT/scripts/tsan-soak.sh" "$ROOT/build/tsan" 60 >"$LOGDIR/tsan-soak.log" 2>&1; then
  result[tsan]="clean"
else
  result[tsan]="SOAK FAILED"; status=1
fi
if phase "tsan gateway soak" "$ROOT/scripts/tsan-soak.sh" "$ROOT/build/tsan" 60 gateway >"$LOGDIR/tsan-gateway-soak.log" 2>&1; then
  result[tsangw]="clean"
else
  result[tsangw]="SOAK FAILED"; status=1
fi

# AddressSanitizer soak of the gateway plug-in's scan master, in a build directory of its own.
if phase "asan scan soak" "$ROOT/scripts/asan-scan-soak.sh" "$ROOT/build/asan-soak" 60 >"$LOGDIR/asan-scan-soak.log" 2>&1; then
  result[scansoak]="clean"
else
  result[scansoak]="SOAK FAILED"; status=1
fi

# The timing-sensitive tests, alone on the machine.
for p in default asan; do
  if [[ ${result[$p]} == passed || ${result[$p]} == "TESTS FAILED" ]]; then
    phase "timing tests $p" timing_preset "$p" || { result[$p]="TESTS FAILED"; status=1; }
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
