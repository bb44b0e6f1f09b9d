#!/usr/bin/env bash
# The Windows side of the platform layer and the relay, cross-compiled with MinGW-w64 and run
# under Wine: child processes (no console window, argument quoting, time-outs, forwarded lines,
# exit codes), taskkill command lines, the exclusive listener option, and a relayed connection
# over Winsock. The Qt window is not part of it (there is no Qt for MinGW here); the Windows
# build proper is made with MSVC, as the README says.
set -u
ROOT=$(cd "$(dirname "$0")/.." && pwd)
. "$ROOT/scripts/deps.sh"
need_packages g++-mingw-w64-x86-64-posix wine64 nlohmann-json3-dev libasio-dev

OUT=$ROOT/build/windows
mkdir -p "$OUT/include"
# Only the header-only libraries may come from the system's include folder.
ln -sfn /usr/include/nlohmann "$OUT/include/nlohmann"
ln -sfn /usr/include/asio "$OUT/include/asio"
ln -sf /usr/include/asio.hpp "$OUT/include/asio.hpp"

S=$ROOT/src
echo "Cross-compiling the Windows smoke test..."
x86_64-w64-mingw32-g++-posix -std=c++17 -O1 -Wall -Wextra -Werror -D_WIN32_WINNT=0x0601 \
    -DASIO_STANDALONE -I "$S" -isystem "$OUT/include" -static \
    "$ROOT/tests/windows/platform_smoke.cpp" "$S/platform/process_win.cpp" "$S/platform/diag.cpp" \
    "$S/platform/log_file.cpp" \
    "$S/relay/relay.cpp" "$S/relay/pump.cpp" "$S/relay/relay_registry.cpp" "$S/account/text_form.cpp" \
    -o "$OUT/platform_smoke.exe" -lws2_32 -lmswsock || exit 1

export WINEPREFIX=$OUT/wineprefix WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
cd "$OUT" && timeout 300 /usr/lib/wine/wine64 ./platform_smoke.exe 2>"$OUT/wine.log"
status=$?
/usr/lib/wine/wineserver -k 2>/dev/null
exit $status
