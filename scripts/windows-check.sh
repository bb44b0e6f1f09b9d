#!/usr/bin/env bash
# The Windows program, built and checked on Linux with MinGW-w64 and Wine:
#   1. scripts/windows-deps.sh   Qt, curl (Schannel) and GoogleTest for Windows, cached
#   2. scripts/windows-build.sh  MORVENTA.exe, the Windows test programs, the release package
#   3. the platform smoke test, then every GoogleTest suite of the Windows build
#      (scripts/windows-tests.sh), under Wine: each must end with exit code 0 and its summary
#      (GoogleTest's, or "N passed, 0 failed"); a program that ends without one failed
#   4. scripts/windows-e2e.sh    the package under Wine, end to end, as users start and feed it
# Each step prints its time. MORVENTA_WIN_BUILT=1: steps 1 and 2 have just passed (scripts/test.sh
# runs them beside the Linux suites) and are not run again.
set -u -o pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
. "$ROOT/scripts/deps.sh"
BUILD=$ROOT/build/windows/build
status=0

# The test suites are part of the Windows build here (MORVENTA_WIN_TESTS=OFF builds the package
# and the smoke test only).
export MORVENTA_WIN_TESTS=${MORVENTA_WIN_TESTS:-ON}
if [ "${MORVENTA_WIN_BUILT:-}" != 1 ]; then
    t=$(date +%s)
    "$ROOT/scripts/windows-build.sh" || { echo "== Windows build FAILED =="; exit 1; }
    echo "== Windows build and package: $(($(date +%s) - t)) s =="
fi

t=$(date +%s)
export WINEPREFIX=$ROOT/build/windows/wineprefix
[ -d "$WINEPREFIX" ] || WINEDEBUG=-all /usr/lib/wine/wine64 wineboot -i >/dev/null 2>&1
mapfile -t programs < <(find "$BUILD" -maxdepth 1 -name '*_test.exe' | sort)
if [ ${#programs[@]} -eq 0 ]; then
    echo "FAILED: no Windows test program in $BUILD"
    status=1
fi
ran=0
bad=0
for exe in "${programs[@]}"; do
    name=$(basename "$exe" .exe)
    log=$ROOT/build/windows/$name.log
    (cd "$(dirname "$exe")" && timeout 900 "$ROOT/windows/wine-run.sh" "./$(basename "$exe")") \
        >"$log" 2>&1 </dev/null
    rc=$?
    out=$(tr -d '\r' <"$log")
    summary=
    if grep -q '^\[  PASSED  \] [0-9]* test' <<<"$out" && ! grep -q '^\[  FAILED  \]' <<<"$out"; then
        summary=$(grep '^\[==========\] .* ran\.' <<<"$out" | tail -1)
    elif grep -q '^[0-9]* passed, 0 failed$' <<<"$out"; then
        summary=$(grep '^[0-9]* passed, 0 failed$' <<<"$out" | tail -1)
    fi
    ran=$((ran + 1))
    if [ $rc -eq 0 ] && [ -n "$summary" ]; then
        echo "ok: $name: $summary"
    else
        bad=$((bad + 1))
        echo "FAILED: $name (exit code $rc, ${summary:-no summary}); its last lines:"
        tail -25 "$log"
    fi
done
[ $bad -eq 0 ] || status=1
"${WINESERVER:-/usr/lib/wine/wineserver}" -k 2>/dev/null
echo "== Windows smoke test: $((ran - bad)) passed, $bad failed ($(($(date +%s) - t)) s) =="
step_time "Windows smoke test (Wine)" $(($(date +%s) - t)) "$((ran - bad)) passed, $bad failed"

if [ "$MORVENTA_WIN_TESTS" = ON ]; then
    t=$(date +%s)
    suites=ok
    "$ROOT/scripts/windows-tests.sh" "$BUILD" || { status=1; suites=FAILED; }
    echo "== Windows test suites: $(($(date +%s) - t)) s =="
    step_time "Windows test suites (Wine)" $(($(date +%s) - t)) "$suites"
fi

t=$(date +%s)
e2e=ok
"$ROOT/scripts/windows-e2e.sh" || { status=1; e2e=FAILED; }
echo "== Windows end to end: $(($(date +%s) - t)) s =="
step_time "Windows check, end to end (Wine)" $(($(date +%s) - t)) "$e2e"
exit $status
