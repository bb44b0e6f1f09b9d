#!/usr/bin/env bash
# Runs a Windows program of the build tree under Wine; CMake's emulator for a Windows build
# (ctest, gtest_discover_tests) and the runner of scripts/windows-check.sh.
#   - the Wine prefix is the build's own (WINEPREFIX, default build/windows/wineprefix);
#   - Wine's own messages are off (WINEDEBUG=-all);
#   - the DLLs of Qt, curl and MinGW's runtime are found through WINEPATH (from
#     build/windows/deps.env), so test programs run from the build tree without being laid out;
#   - Qt reads no Unix QT_* variable under Wine: each one is handed on as WINEQT_*, which the
#     program sees under its own name.
# The program's exit code is returned.
set -u
root=$(cd "$(dirname "$0")/.." && pwd)
export WINEPREFIX="${WINEPREFIX:-$root/build/windows/wineprefix}"
export WINEDEBUG="${WINEDEBUG:--all}"
export WINEDLLOVERRIDES="${WINEDLLOVERRIDES:-mscoree,mshtml=}"
deps=$root/build/windows/deps.env
if [ -z "${WINEPATH+set}" ] && [ -f "$deps" ]; then
    . "$deps"
    gcc_dlls=$(dirname "$(x86_64-w64-mingw32-g++-posix -print-libgcc-file-name)")
    WINEPATH=
    for dir in "$MORVENTA_WIN_QT/bin" "$MORVENTA_WIN_CURL/bin" "$gcc_dlls" /usr/x86_64-w64-mingw32/lib; do
        WINEPATH="${WINEPATH:+$WINEPATH;}Z:${dir//\//\\}"
    done
    export WINEPATH
fi
for v in $(compgen -e | grep '^QT_'); do
    export "WINE$v=${!v}"
    unset "$v"
done
exec /usr/lib/wine/wine64 "$@"
