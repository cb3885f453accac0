#!/usr/bin/env bash
# Builds every configuration and runs every test: the normal build, the
# AddressSanitizer + UndefinedBehaviorSanitizer build, the 32-bit ARM cross build
# (unit tests under qemu-arm) and a bounded libFuzzer run of every fuzz target.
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

test_preset() {   # preset
  ctest --preset "$1" -j "$NPROC" --timeout 900 >"$LOGDIR/$1.test.log" 2>&1
}

fuzz_run() {
  local dir="$ROOT/build/fuzz" rc=0 pids=() names=()
  for exe in "$dir"/*_fuzz; do
    [[ -x $exe ]] || continue
    local name; name=$(basename "$exe")
    local corpus; corpus=$(mktemp -d)
    if [[ -d "$ROOT/fuzz/corpus/$name" ]]; then cp -r "$ROOT/fuzz/corpus/$name/." "$corpus/"; fi
    ( cd "$(mktemp -d)" && "$exe" -max_total_time="$FUZZ_SECONDS" -timeout=10 -rss_limit_mb=2048 \
        -print_final_stats=1 "$corpus" >"$LOGDIR/fuzz.$name.log" 2>&1 ) &
    pids+=($!); names+=("$name")
  done
  for i in "${!pids[@]}"; do
    if wait "${pids[$i]}"; then echo "fuzz ${names[$i]}: clean"; else echo "fuzz ${names[$i]}: FAILED"; rc=1; fi
  done
  return $rc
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
if [[ ${result[fuzz]} == built ]]; then fuzz_run >"$LOGDIR/fuzz.summary.log" 2>&1 || fuzz_status=1; fi
for entry in "${pids[@]}"; do
  p=${entry%%:*}; pid=${entry##*:}
  if wait "$pid"; then result[$p]="passed"; else result[$p]="TESTS FAILED"; status=1; fi
done

passed=0; failed=0
for p in default asan arm; do
  log="$LOGDIR/$p.test.log"
  [[ -f $log ]] || continue
  echo "==== $p"
  if [[ ${result[$p]} != passed ]]; then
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
echo "==== fuzz"
cat "$LOGDIR/fuzz.summary.log" 2>/dev/null
if ((fuzz_status != 0)); then
  status=1
  for f in "$LOGDIR"/fuzz.*_fuzz.log; do
    grep -q -E 'ERROR|deadly|crash-|leak-' "$f" && { echo "--- $f"; tail -n 40 "$f"; }
  done
fi
echo "==== bench: ${result[bench]}"
for p in default asan arm fuzz bench; do echo "$p: ${result[$p]:-?}"; done
echo "tests: $passed passed, $failed failed"
exit $status
