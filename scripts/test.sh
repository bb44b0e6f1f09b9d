#!/usr/bin/env bash
# Builds MORVENTA with warnings as errors and runs every test twice: a plain build, and an
# AddressSanitizer + UndefinedBehaviorSanitizer build; then the relay, adb and session tests once more
# under ThreadSanitizer; then the Windows program: cross-built with MinGW-w64, packaged, its test
# programs and its main job run under Wine (scripts/windows-check.sh); then every fuzz target for a
# short bounded time (scripts/fuzz.sh).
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

run_suite() {
    local name=$1 dir=$2
    shift 2
    local label=()
    if [ "${1:-}" = "--label" ]; then label=(-L "$2"); shift 2; fi
    echo "== $name build =="
    if ! configure_and_build "$dir" "$@"; then
        echo "== $name build FAILED =="
        status=1
        return
    fi
    echo "== $name tests =="
    if ! (cd "$dir" && ctest -j "$J" --output-on-failure --timeout 600 "${label[@]}"); then
        status=1
    fi
}

run_suite plain "$ROOT/build/plain" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DMORVENTA_WERROR=ON
run_suite "address+undefined sanitizer" "$ROOT/build/asan" -DCMAKE_BUILD_TYPE=Debug \
    -DMORVENTA_WERROR=ON -DMORVENTA_SANITIZE=address,undefined -DMORVENTA_BUILD_BENCH=OFF
run_suite "thread sanitizer (platform, relay, adb, session)" "$ROOT/build/tsan" --label tsan -DCMAKE_BUILD_TYPE=Debug \
    -DMORVENTA_WERROR=ON -DMORVENTA_SANITIZE=thread -DMORVENTA_BUILD_APP=OFF -DMORVENTA_BUILD_BENCH=OFF

echo "== Windows side (MinGW-w64 + Wine) =="
"$ROOT/scripts/windows-check.sh" || status=1

echo "== fuzz targets (clang, libFuzzer, about 30 s each) =="
"$ROOT/scripts/fuzz.sh" || status=1

if [ $status -eq 0 ]; then echo "ALL TEST RUNS PASSED"; else echo "SOME TEST RUNS FAILED"; fi
exit $status
