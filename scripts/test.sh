#!/usr/bin/env bash
# Builds MORVENTA with warnings as errors and runs every test twice: a plain build, and an
# AddressSanitizer + UndefinedBehaviorSanitizer build; then the relay, adb and session tests once more
# under ThreadSanitizer; then the Windows program: cross-built with MinGW-w64, packaged, its test
# programs and its main job run under Wine (scripts/windows-check.sh); then every fuzz target for a
# short bounded time (scripts/fuzz.sh). Ends with a table of each step's time.
#
# The Windows build (its libraries, on a cold cache Qt above all, then the program, its test
# programs and the package: scripts/windows-build.sh) needs nothing of the Linux suites, so it
# runs beside them from the start, and the fuzz targets' build after it, both at the lowest CPU
# priority (nice 19): they take only the CPU time the suites leave idle (tests waiting on
# children, sockets and time-outs), so the suites run as fast as alone. Their output is kept in
# build/background/ and shown when the run gets to them.
set -u
ROOT=$(cd "$(dirname "$0")/.." && pwd)
. "$ROOT/scripts/deps.sh"
need_packages "${BUILD_PACKAGES[@]}"

export QT_QPA_PLATFORM=offscreen
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_stack_use_after_return=0:strict_string_checks=1}
export LSAN_OPTIONS=${LSAN_OPTIONS:-suppressions=$ROOT/tests/lsan.supp:print_suppressions=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1}
J=$(jobs_count)
status=0
run_start=$(date +%s)
mkdir -p "$ROOT/build"
export MORVENTA_STEP_TIMES=$ROOT/build/step-times.tsv
: >"$MORVENTA_STEP_TIMES"

# --- beside the Linux suites: the Windows build, then the fuzz targets' build -----------------
BG=$ROOT/build/background
rm -rf "$BG" && mkdir -p "$BG"
export MORVENTA_WIN_TESTS=ON
# At most half the cores' jobs (at least 2): beside the suites' own jobs, all of them would need
# twice the memory of a build.
bg_jobs=$(((J + 1) / 2))
[ "$bg_jobs" -lt 2 ] && bg_jobs=2
MORVENTA_STEP_TIMES=$BG/step-times.tsv MORVENTA_WIN_JOBS=${MORVENTA_WIN_JOBS:-$bg_jobs} \
    FUZZ_BUILD_JOBS=${FUZZ_BUILD_JOBS:-$bg_jobs} setsid nice -n 19 bash -c '
    "$1/scripts/windows-build.sh" >"$2/windows-build.log" 2>&1
    echo $? >"$2/windows-build.status"
    FUZZ_BUILD_ONLY=1 "$1/scripts/fuzz.sh" >"$2/fuzz-build.log" 2>&1
    echo $? >"$2/fuzz-build.status"' _ "$ROOT" "$BG" </dev/null &
bg_pid=$!
trap 'kill -TERM -- "-$bg_pid" 2>/dev/null' EXIT
trap 'exit 130' INT TERM

# wait_for NAME: waits until the background step NAME has ended; prints its output; its status.
wait_for() {
    local t
    t=$(date +%s)
    while [ ! -f "$BG/$1.status" ] && kill -0 "$bg_pid" 2>/dev/null; do sleep 1; done
    step_time "waiting for the $1 (background)" $(($(date +%s) - t))
    cat "$BG/$1.log" 2>/dev/null
    [ "$(cat "$BG/$1.status" 2>/dev/null)" = 0 ]
}

run_suite() {
    local name=$1 dir=$2 t
    shift 2
    local label=()
    if [ "${1:-}" = "--label" ]; then label=(-L "$2"); shift 2; fi
    echo "== $name build =="
    t=$(date +%s)
    if ! configure_and_build "$dir" "$@"; then
        echo "== $name build FAILED =="
        step_time "$name: build" $(($(date +%s) - t)) FAILED
        status=1
        return
    fi
    step_time "$name: build" $(($(date +%s) - t))
    echo "== $name tests =="
    t=$(date +%s)
    if (cd "$dir" && ctest -j "$J" --output-on-failure --timeout 600 "${label[@]}"); then
        step_time "$name: tests" $(($(date +%s) - t))
    else
        step_time "$name: tests" $(($(date +%s) - t)) FAILED
        status=1
    fi
}

# The tests' own sources at -O1 without debug information (MORVENTA_HARNESS_FLAGS): the
# program's libraries keep -O2 -g.
run_suite plain "$ROOT/build/plain" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DMORVENTA_WERROR=ON \
    -DMORVENTA_HARNESS_FLAGS=-O1
run_suite "address+undefined sanitizer" "$ROOT/build/asan" -DCMAKE_BUILD_TYPE=Debug \
    -DMORVENTA_WERROR=ON -DMORVENTA_SANITIZE=address,undefined -DMORVENTA_BUILD_BENCH=OFF
run_suite "thread sanitizer (platform, relay, adb, session)" "$ROOT/build/tsan" --label tsan -DCMAKE_BUILD_TYPE=Debug \
    -DMORVENTA_WERROR=ON -DMORVENTA_SANITIZE=thread -DMORVENTA_BUILD_APP=OFF -DMORVENTA_BUILD_BENCH=OFF

echo "== Windows side (MinGW-w64 + Wine) =="
if wait_for windows-build; then
    MORVENTA_WIN_BUILT=1 "$ROOT/scripts/windows-check.sh" || status=1
else
    echo "== Windows build FAILED =="
    status=1
fi

echo "== fuzz targets (clang, libFuzzer, about 30 s each) =="
if wait_for fuzz-build; then
    "$ROOT/scripts/fuzz.sh" || status=1
else
    echo "fuzz build FAILED"
    status=1
fi

show_times() {
    while IFS=$'\t' read -r name seconds note; do
        printf '  %-56s %6s s  %s\n' "$1$name" "$seconds" "$note"
    done <"$2"
}
echo "== step times =="
show_times "" "$MORVENTA_STEP_TIMES"
echo "  beside the Linux suites, at nice 19, $bg_jobs jobs:"
[ -f "$BG/step-times.tsv" ] && show_times "  " "$BG/step-times.tsv"
printf '  %-56s %6s s  (%s CPUs)\n' "total" $(($(date +%s) - run_start)) "$J"

if [ $status -eq 0 ]; then echo "ALL TEST RUNS PASSED"; else echo "SOME TEST RUNS FAILED"; fi
exit $status
