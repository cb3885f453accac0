#!/usr/bin/env bash
# Runs every libFuzzer target of a fuzz build for a bounded time, all at once,
# each on a copy of its seed corpus (fuzz/corpus/<target>, the kept regression
# cases included), and says per target whether it stayed clean.
#
#   scripts/fuzz-run.sh BUILD_DIR LOG_DIR [SECONDS]      (default 20 s each)
#
# A target has failed when it exits non-zero (a crash, a leak, a sanitizer
# finding, a time-out, its own check), when its log holds a sanitizer's
# "runtime error" (a finding that did not stop the run is still a finding), or
# when it ran without its own -max_len (libFuzzer would then never make inputs
# above 4096 bytes). The input that failed is kept in LOG_DIR/fuzz-artifacts/
# <target>/; add it to the target's corpus once the fault is mended.
# Exits non-zero when a target failed or none was found.
set -uo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${1:?usage: fuzz-run.sh BUILD_DIR LOG_DIR [SECONDS]}
LOGDIR=${2:?usage: fuzz-run.sh BUILD_DIR LOG_DIR [SECONDS]}
SECONDS_EACH=${3:-${BRV_FUZZ_SECONDS:-20}}
mkdir -p "$LOGDIR"
# Relative paths are the caller's: the targets run from their own directory.
BUILD=$(cd "$BUILD" && pwd) || exit 1
LOGDIR=$(cd "$LOGDIR" && pwd) || exit 1
WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT

# Findings stop the program with a stack; the fuzzer then keeps the input.
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1}

pids=() names=()
for exe in "$BUILD"/*_fuzz; do
  [[ -x $exe && -f $exe ]] || continue
  name=$(basename "$exe")
  mkdir -p "$WORK/$name/corpus" "$WORK/$name/run" "$LOGDIR/fuzz-artifacts/$name"
  if [[ -d "$ROOT/fuzz/corpus/$name" ]]; then cp -r "$ROOT/fuzz/corpus/$name/." "$WORK/$name/corpus/"; fi
  # -len_control=0: lengths up to the target's -max_len from the start; a
  # short run would otherwise stay at a few hundred bytes.
  ( cd "$WORK/$name/run" &&
    exec "$exe" -max_total_time="$SECONDS_EACH" -len_control=0 -timeout=10 -rss_limit_mb=2048 \
      -print_final_stats=1 \
      -artifact_prefix="$LOGDIR/fuzz-artifacts/$name/" "$WORK/$name/corpus" ) >"$LOGDIR/fuzz.$name.log" 2>&1 &
  pids+=($!); names+=("$name")
done
if ((${#pids[@]} == 0)); then
  echo "fuzz: no targets in $BUILD"
  exit 1
fi

rc=0
for i in "${!pids[@]}"; do
  wait "${pids[$i]}"; code=$?
  name=${names[$i]}; log="$LOGDIR/fuzz.$name.log"
  reasons=()
  ((code != 0)) && reasons+=("exit $code")
  grep -q 'runtime error' "$log" && reasons+=("sanitizer runtime error")
  grep -q -- '-max_len is not provided' "$log" &&
    reasons+=("no -max_len of its own (BRV_FUZZ_MAX_LEN, fuzz/fuzz_max_len.h)")
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)
  limit=$(sed -n 's/.*lim: \([0-9]*\).*/\1/p' "$log" | tail -n 1)
  if ((${#reasons[@]} == 0)); then
    echo "fuzz $name: clean (${runs:-?} runs, inputs up to ${limit:-?} bytes)"
    rmdir "$LOGDIR/fuzz-artifacts/$name" 2>/dev/null
    continue
  fi
  rc=1
  echo "fuzz $name: FAILED ($(IFS=';'; echo "${reasons[*]}"))"
  for a in "$LOGDIR/fuzz-artifacts/$name"/*; do [[ -e $a ]] && echo "  input kept: $a"; done
  grep -m 1 -E 'runtime error|ERROR: |web fuzz:|deadly signal' "$log" | sed 's/^/  /'
  echo "  --- last lines of $log"
  tail -n 30 "$log" | sed 's/^/  /'
done
exit $rc
