#!/usr/bin/env bash
# Runs every Windows GoogleTest program of a cross-built tree (tests/**/*_test.exe and
# *_tests.exe) under Wine, one after another, and fails when any of them fails.
#
#   scripts/windows-tests.sh BUILD_DIR [FILTER]     FILTER: only programs whose name holds it
#
# A Windows program under Wine can start a Linux program but gets no handle, exit code or output
# from it, so the tests' peers (the emulated service and phones, the real adb, openssl) are run
# for it by tools/test_peers.py, started here on 127.0.0.1 and named to the tests in
# MORVENTA_TEST_PEERS. Each program's whole output is kept in BUILD_DIR/wine-tests/<name>.log.
#
# A program counts as passed only when it exits with 0 AND prints GoogleTest's summary with no
# failed case: one that ends without its summary (killed, crashed, or ended by a kill command
# it should never have reached) is a failure whatever its exit code.
#
# Wine: windows/wine-run.sh when the checkout has it (it sets WINEPATH from the Windows
# libraries' deps.env), else wine64 with the caller's WINEPATH. WINEPREFIX defaults to
# BUILD_DIR/wineprefix. WINDOWS_TEST_TIMEOUT bounds each program (seconds, default 900).
set -u
ROOT=$(cd "$(dirname "$0")/.." && pwd)
[ $# -ge 1 ] || { echo "usage: $0 BUILD_DIR [FILTER]" >&2; exit 2; }
BUILD=$(cd "$1" && pwd) || exit 2
FILTER=${2:-}
LOGS=$BUILD/wine-tests
mkdir -p "$LOGS"
export WINEPREFIX=${WINEPREFIX:-$BUILD/wineprefix}
export WINEDEBUG=${WINEDEBUG:--all}
export WINEDLLOVERRIDES=${WINEDLLOVERRIDES:-mscoree,mshtml=}
TIMEOUT=${WINDOWS_TEST_TIMEOUT:-900}
if [ -x "$ROOT/windows/wine-run.sh" ]; then
    WINE=("$ROOT/windows/wine-run.sh")
else
    WINE=(/usr/lib/wine/wine64)
fi

mapfile -t programs < <(find "$BUILD/tests" \( -name '*_test.exe' -o -name '*_tests.exe' \) \
    -type f 2>/dev/null | sort)
if [ -n "$FILTER" ]; then
    mapfile -t programs < <(printf '%s\n' "${programs[@]}" | grep -F -- "$FILTER")
fi
[ ${#programs[@]} -gt 0 ] || { echo "windows-tests: no test programs under $BUILD/tests"; exit 1; }

# The prefix is made once, before the peers' server maps paths through it.
"${WINE[@]}" cmd /c exit >/dev/null 2>&1

peers_out=$LOGS/peers.out
python3 "$ROOT/tools/test_peers.py" --port 0 --wineprefix "$WINEPREFIX" >"$peers_out" \
    2>"$LOGS/peers.log" &
peers_pid=$!
stop_peers() {
    kill "$peers_pid" 2>/dev/null
    wait "$peers_pid" 2>/dev/null
    /usr/lib/wine/wineserver -k 2>/dev/null
}
trap stop_peers EXIT
trap 'exit 143' TERM INT  # the EXIT trap then ends the peers too
port=
for _ in $(seq 100); do
    port=$(sed -n 's/^PORT \([0-9]*\)$/\1/p' "$peers_out")
    [ -n "$port" ] && break
    sleep 0.1
done
[ -n "$port" ] || { echo "windows-tests: tools/test_peers.py did not start"; cat "$LOGS/peers.log"; exit 1; }
export MORVENTA_TEST_PEERS=127.0.0.1:$port
# The window suite runs on Qt's offscreen platform. Qt's Windows offscreen platform reads fonts
# only from one folder; Wine brings no fonts of its own, so that is the system's DejaVu. Under
# Wine a Unix QT_* variable reaches the program only as WINEQT_*.
export WINEQT_QPA_PLATFORM=offscreen
fonts=/usr/share/fonts/truetype/dejavu
[ -d "$fonts" ] && export WINEQT_QPA_FONTDIR="Z:${fonts//\//\\}"

status=0
total_passed=0 total_failed=0 total_skipped=0
printf '%-34s %7s %7s %8s  %s\n' "program" "passed" "failed" "skipped" "result"
# run_program EXE LOG: runs one program and sets passed, failed, skipped, took and result.
run_program() {
    local start rc ran
    start=$(date +%s)
    (cd "$(dirname "$1")" && timeout --kill-after=10 "$TIMEOUT" "${WINE[@]}" "$1" \
        --gtest_color=no) >"$2" 2>&1
    rc=$?
    took=$(($(date +%s) - start))
    ran=$(grep -c '^\[==========\] .* ran\.' "$2")
    passed=$(sed -n 's/^\[  PASSED  \] \([0-9]*\) tests\?\..*/\1/p' "$2" | tail -1)
    skipped=$(sed -n 's/^\[  SKIPPED \] \([0-9]*\) tests\?, listed below:.*/\1/p' "$2" | tail -1)
    failed=$(sed -n 's/^\[  FAILED  \] \([0-9]*\) tests\?, listed below:.*/\1/p' "$2" | tail -1)
    passed=${passed:-0} skipped=${skipped:-0} failed=${failed:-0}
    result="ok (${took} s)"
    if [ "$ran" -eq 0 ] || ! grep -q '^\[  PASSED  \]' "$2"; then
        result="FAILED: no GoogleTest summary (exit $rc, ${took} s)"
    elif [ "$failed" -ne 0 ] || [ "$rc" -ne 0 ]; then
        result="FAILED (exit $rc, ${took} s)"
    fi
}

# A program that fails is run once more, and both runs are reported: Wine's Schannel now and then
# fails (or crashes in) a handshake when several threads use it at once, which the program and
# its tests do (see docs/testing.md, "The tests on Windows"). A program that fails twice fails the run.
retried=()
for exe in "${programs[@]}"; do
    name=$(basename "$exe" .exe)
    log=$LOGS/$name.log
    run_program "$exe" "$log"
    if [ "$result" != "ok (${took} s)" ]; then
        first=$LOGS/$name.first-run.log
        mv "$log" "$first"
        echo "RETRY $name: its first run $result; failed cases:"
        grep -E '^\[  FAILED  \] [A-Za-z]' "$first" | sort -u | sed 's/^/    /'
        echo "    log of the first run: $first"
        run_program "$exe" "$log"
        retried+=("$name")
        [ "$result" = "ok (${took} s)" ] && result="ok on its second run (${took} s)"
    fi
    case $result in ok*) ;; *) status=1 ;; esac
    total_passed=$((total_passed + passed))
    total_failed=$((total_failed + failed))
    total_skipped=$((total_skipped + skipped))
    printf '%-34s %7s %7s %8s  %s\n' "$name" "$passed" "$failed" "$skipped" "$result"
    case $result in
        ok*) ;;
        *)
            grep -E '^\[  FAILED  \] [A-Za-z]' "$log" | sort -u | sed 's/^/    /'
            echo "    log: $log"
            ;;
    esac
    if [ "$skipped" -ne 0 ]; then
        grep -E '^\[  SKIPPED \] [A-Za-z]' "$log" | sort -u | sed 's/^/    /'
    fi
done
printf '%-34s %7s %7s %8s\n' "total" "$total_passed" "$total_failed" "$total_skipped"
[ ${#retried[@]} -eq 0 ] || echo "run twice after a failed first run: ${retried[*]}"
exit $status
