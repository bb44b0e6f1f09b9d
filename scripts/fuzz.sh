#!/usr/bin/env bash
# Builds the libFuzzer targets of fuzz/ with clang (AddressSanitizer + UndefinedBehaviorSanitizer)
# in build/fuzz and runs each one for a bounded time from its seed corpus in fuzz/corpus, a few
# at a time. Fails when any target crashes, trips a sanitizer, hangs or breaks its contract; the
# input that did it is kept in build/fuzz/artifacts/<target>/ (or under $FUZZ_WORK).
#   scripts/fuzz.sh [target...]         (default: every target; names without "fuzz_")
#   FUZZ_SECONDS=30 FUZZ_JOBS=2         time per target, targets run at once
#   FUZZ_BUILD_JOBS=N                   parallel compile jobs (default: every core)
#   FUZZ_WORK=DIR                       logs, grown corpora, artifacts (default: build/fuzz)
#   FUZZ_BUILD_ONLY=1                   build the targets and stop (scripts/test.sh does this
#                                       beside the Windows check)
# Each target's last coverage line and its executions are printed at the end.
set -u
ROOT=$(cd "$(dirname "$0")/.." && pwd)
. "$ROOT/scripts/deps.sh"
need_packages clang libclang-rt-14-dev cmake ninja-build libcurl4-openssl-dev nlohmann-json3-dev \
    libasio-dev

SECONDS_EACH=${FUZZ_SECONDS:-30}
JOBS=${FUZZ_JOBS:-2}
OUT=$ROOT/build/fuzz
WORK=${FUZZ_WORK:-$OUT}  # logs, grown corpora and artifacts
ALL=(token_file phone_reply phone_row text_form form_encode device_listing tracking_stream days_left mask_token port_memory)
TARGETS=("$@")
[ ${#TARGETS[@]} -eq 0 ] && TARGETS=("${ALL[@]}")

# Only the targets and what they link (not the libraries no target uses).
echo "Building the fuzz targets (clang, build/fuzz)..."
t=$(date +%s)
CC=clang CXX=clang++ cmake -S "$ROOT" -B "$OUT" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DMORVENTA_BUILD_FUZZ=ON -DMORVENTA_BUILD_APP=OFF -DMORVENTA_BUILD_TESTS=OFF \
    -DMORVENTA_BUILD_BENCH=OFF >/dev/null &&
    cmake --build "$OUT" -j "${FUZZ_BUILD_JOBS:-$(jobs_count)}" --target "${TARGETS[@]/#/fuzz_}" >/dev/null ||
    { echo "fuzz build FAILED"; step_time "fuzz build" $(($(date +%s) - t)) FAILED; exit 1; }
[ "${FUZZ_BUILD_ONLY:-}" = 1 ] && { step_time "fuzz build" $(($(date +%s) - t)); exit 0; }
t=$(date +%s)

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_stack_use_after_return=0:strict_string_checks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

# run_one NAME: fuzzes one target; its log is $OUT/logs/NAME.log, its status the exit status.
run_one() {
    local name=$1
    local corpus=$WORK/corpus/$name artifacts=$WORK/artifacts/$name
    mkdir -p "$corpus" "$artifacts" "$WORK/logs"
    local dict=()
    case $name in phone_reply|text_form|days_left|port_memory) dict=(-dict="$ROOT/fuzz/json.dict") ;; esac
    # New inputs go to the work corpus in build/; the seeds in the repository stay as they are.
    "$OUT/fuzz/fuzz_$name" "$corpus" "$ROOT/fuzz/corpus/$name" "${dict[@]}" \
        -max_total_time="$SECONDS_EACH" -timeout=10 -rss_limit_mb=2048 -max_len=65536 \
        -print_final_stats=1 -artifact_prefix="$artifacts/" >"$WORK/logs/$name.log" 2>&1
}
export -f run_one
export OUT WORK ROOT SECONDS_EACH

echo "Fuzzing ${#TARGETS[@]} targets, ${SECONDS_EACH} s each, ${JOBS} at a time..."
printf '%s\n' "${TARGETS[@]}" | xargs -P "$JOBS" -I{} bash -c 'if run_one {}; then echo "  {}: ok"; else echo "  {}: FAILED"; fi'

status=0
printf '%-16s %12s %8s %8s %10s  %s\n' target executions cov ft corpus result
for name in "${TARGETS[@]}"; do
    log=$WORK/logs/$name.log
    execs=$(grep -o 'stat::number_of_executed_units: [0-9]*' "$log" | tail -1 | grep -o '[0-9]*$')
    last=$(grep -E '^#[0-9]+' "$log" | grep 'cov:' | tail -1)
    cov=$(echo "$last" | grep -o 'cov: [0-9]*' | grep -o '[0-9]*$')
    ft=$(echo "$last" | grep -o 'ft: [0-9]*' | grep -o '[0-9]*$')
    corp=$(echo "$last" | grep -o 'corp: [0-9]*/[0-9A-Za-z]*' | cut -d' ' -f2)
    if grep -qE 'contract broken|ERROR: (libFuzzer|AddressSanitizer|UndefinedBehaviorSanitizer)|runtime error|SUMMARY: ' "$log" \
        || ! grep -q 'DONE' "$log"; then
        result=FAILED
        status=1
    else
        result=ok
    fi
    printf '%-16s %12s %8s %8s %10s  %s\n' "$name" "${execs:-?}" "${cov:-?}" "${ft:-?}" \
        "${corp:-?}" "$result"
    if [ "$result" = FAILED ]; then
        grep -E 'contract broken|ERROR:|runtime error|SUMMARY:|Test unit written' "$log" | head -5 | sed 's/^/    /'
    fi
done
step_time "fuzz run" $(($(date +%s) - t)) "${#TARGETS[@]} targets, ${SECONDS_EACH} s each, ${JOBS} at a time"
if [ $status -eq 0 ]; then echo "ALL FUZZ TARGETS PASSED"; else echo "SOME FUZZ TARGETS FAILED"; fi
exit $status
