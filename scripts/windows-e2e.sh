#!/usr/bin/env bash
# MORVENTA.exe's main job under Wine, end to end, from the release package (run
# scripts/windows-build.sh first):
#   - the zip is unpacked into a folder of its own; its ADB\adb.exe is the project's client of
#     adb's host protocol (tools/windows/adb.cpp), talking to Debian's adb server, which this
#     script starts on a private port with its own HOME;
#   - the emulated rental service (HTTPS, the throwaway CA, reached as https://localhost:PORT so
#     that Schannel checks the name) and three emulated phones run on the Linux side;
#   - MORVENTA.exe runs on Xvfb under Wine with a Wine prefix of its own, in which
#     C:\windows\system32\taskkill.exe is replaced by a recording stand-in, so the close command
#     can never reach the real one;
#   - LOAD TOKEN is clicked, every relay is reached with `adb -s <relay> shell`, a screenshot of
#     the window is saved (build/windows/e2e/screenshot.png), then ĐÓNG TOOL must detach the
#     phones, run the two kill commands (recorded) and end the program with exit code 0.
# Everything the script starts is stopped by its id; adb's server by `adb kill-server` on its port.
set -u -o pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
. "$ROOT/scripts/deps.sh"
E2E_PACKAGES=(wine64 xvfb xdotool x11-utils x11-apps imagemagick adb python3 openssl unzip)
need_packages "${E2E_PACKAGES[@]}"

OUT=$ROOT/build/windows
ZIP=$OUT/MORVENTA-windows-x64.zip
TOOLS=$OUT/build/tools
RUN=$OUT/e2e
PY=/usr/bin/python3
ADB=$(command -v adb)
WINE=/usr/lib/wine/wine64
WINESERVER=/usr/lib/wine/wineserver
for f in "$ZIP" "$TOOLS/adb.exe" "$TOOLS/taskkill.exe"; do
    [ -f "$f" ] || { echo "windows-e2e: $f is missing; run scripts/windows-build.sh first"; exit 1; }
done

t0=$(date +%s)
PIDS=()
ADB_PORT=
cleanup() {
    local pid
    [ -n "${WINEPREFIX:-}" ] && "$WINESERVER" -k 2>/dev/null
    for pid in "${PIDS[@]}"; do kill "$pid" 2>/dev/null; done
    for pid in "${PIDS[@]}"; do wait "$pid" 2>/dev/null; done
    [ -n "$ADB_PORT" ] && ANDROID_ADB_SERVER_PORT=$ADB_PORT HOME=$RUN/home "$ADB" kill-server >/dev/null 2>&1
}
trap cleanup EXIT
trap 'exit 130' INT TERM

passes=0
failures=0
check() {  # STATUS WHAT: STATUS 0 is a pass
    if [ "$1" -eq 0 ]; then
        echo "ok: $2"
        passes=$((passes + 1))
    else
        echo "FAILED: $2"
        failures=$((failures + 1))
    fi
}
fail_now() {
    echo "FAILED: $1"
    if [ -n "${DISP:-}" ] && xwd -root -display "$DISP" -silent >"$RUN/failed.xwd" 2>/dev/null; then
        /usr/bin/convert "$RUN/failed.xwd" "$RUN/failed.png" 2>/dev/null && echo "screen: $RUN/failed.png"
    fi
    [ -f "$RUN/morventa.log" ] && { echo "--- MORVENTA's output:"; tail -40 "$RUN/morventa.log"; }
    echo "$passes passed, $((failures + 1)) failed"
    exit 1
}

. "$ROOT/scripts/peers.sh"
DISP=
# The Wine prefix sees only the check's own folder, as drive D: (see below).
winpath() { local p=${1#"$RUN"}; p=${p//\//\\}; echo "D:$p"; }

rm -rf "$RUN"
mkdir -p "$RUN/home" "$RUN/peers" || exit 1
unzip -q "$ZIP" -d "$RUN" || exit 1
APP=$RUN/MORVENTA
cp "$TOOLS/adb.exe" "$APP/ADB/adb.exe" || exit 1

# The virtual display, before any Wine process: Wine's desktop process, started with the first
# one, draws on the display it was given. Xvfb picks a free display and prints its number.
Xvfb -displayfd 1 -screen 0 1024x600x24 -nolisten tcp >"$RUN/xvfb.display" 2>"$RUN/xvfb.log" &
PIDS+=($!)
for _ in $(seq 1 100); do [ -s "$RUN/xvfb.display" ] && break; sleep 0.1; done
[ -s "$RUN/xvfb.display" ] || fail_now "Xvfb did not start: $(cat "$RUN/xvfb.log")"
DISP=:$(head -1 "$RUN/xvfb.display")
export DISPLAY=$DISP
for _ in $(seq 1 50); do xdpyinfo >/dev/null 2>&1 && break; sleep 0.1; done

# A throwaway Wine prefix whose taskkill is the recording stand-in.
export WINEPREFIX=$RUN/wineprefix WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml=;taskkill.exe=n"
export MORVENTA_RECORD_FILE MORVENTA_ADB_LOG
MORVENTA_RECORD_FILE=$(winpath "$RUN/taskkill.txt")
MORVENTA_ADB_LOG=$(winpath "$RUN/adb-calls.txt")  # what ADB\adb.exe was asked, with exit codes
for v in $(compgen -e | grep -E '^(WINE)?QT_'); do unset "$v"; done
"$WINE" wineboot -i >"$RUN/wineboot.log" 2>&1
"$WINESERVER" -w
# Windows programs there reach no file of this machine but the check's folder: Z: (all of /) is
# gone, D: is $RUN. So MORVENTA.exe can only start from what its package holds.
rm -f "$WINEPREFIX/dosdevices/z:" && ln -sfn "$RUN" "$WINEPREFIX/dosdevices/d:" \
    || fail_now "mapping the Wine prefix's drives"
for dir in system32 syswow64; do
    kill_tool=$WINEPREFIX/drive_c/windows/$dir/taskkill.exe
    [ -e "$kill_tool" ] || [ $dir = system32 ] || continue
    cp "$TOOLS/taskkill.exe" "$kill_tool" || fail_now "replacing $dir\\taskkill.exe"
done
"$WINE" 'C:\windows\system32\taskkill.exe' /IM probe.exe /F >/dev/null 2>&1
[ "$(tr -d '\r' <"$RUN/taskkill.txt" 2>/dev/null)" = 'C:\windows\system32\taskkill.exe /IM probe.exe /F' ] \
    || fail_now "the Wine prefix's taskkill.exe is not the recording stand-in"
: >"$RUN/taskkill.txt"
echo "   Wine prefix ready ($(($(date +%s) - t0)) s)"

# Three emulated phones, the rental service with two tokens, and adb's server.
TOKEN1=WIN-5c1e7a90d3b24f68
TOKEN2=WIN-e82f0b6d4a9c1357
start_rental_peers "$RUN" W win "$TOKEN1" "$TOKEN2" 2027-02-01 40 \
    "Kiểm tra trên Windows (Wine)" >"$RUN/peers.why" || fail_now "$(cat "$RUN/peers.why")"
# As Notepad writes it: a byte-order mark and CRLF line ends.
printf '\xef\xbb\xbf%s\r\n%s\r\n' "$TOKEN1" "$TOKEN2" >"$APP/bin/token.txt"
ADB_PORT=$(free_port)
export ANDROID_ADB_SERVER_PORT=$ADB_PORT
adb_linux() { HOME=$RUN/home "$ADB" "$@"; }
adb_linux start-server >"$RUN/adb-server.log" 2>&1 || fail_now "adb's server did not start"
relays() { adb_linux devices 2>/dev/null | awk -F'\t' '$2=="device" && $1 ~ /:/ {print $1}'; }

export MORVENTA_SERVICE_URL=https://localhost:$SERVICE_PORT
MORVENTA_CA_FILE=$(winpath "$RUN/certs/ca.pem")
export MORVENTA_CA_FILE
t_start=$(date +%s)
# Nothing but Windows' own folders on the path: the program must start from its folder alone.
(cd "$APP" && exec env WINEPATH= "$WINE" MORVENTA.exe >"$RUN/morventa.log" 2>&1) &
APP_PID=$!
PIDS+=($APP_PID)
WIN=
for _ in $(seq 1 300); do
    # The title is "TOOL KẾT NỐI PHONE THUÊ"; xdotool matches the X name as bytes, so ASCII only.
    WIN=$(xdotool search --name "^TOOL K.* PHONE THU" 2>/dev/null | head -n 1)
    [ -n "$WIN" ] && break
    kill -0 $APP_PID 2>/dev/null || break
    sleep 0.1
done
[ -n "$WIN" ] || fail_now "the window did not open"
check 0 "the window opened from the package folder ($(($(date +%s) - t_start)) s after start)"
sleep 1

eval "$(xdotool getwindowgeometry --shell "$WIN")"  # X Y WIDTH HEIGHT
# Where the buttons are depends on Wine's fonts: the orange ones of the command panel (LOAD
# TOKEN first, ĐÓNG TOOL last) are found on the screen, down a column near the panel's left edge.
PANEL_X=25
orange_buttons() {  # -> the middle row of each orange run, in window coordinates
    xwd -root -display "$DISP" -silent | /usr/bin/convert xwd:- \
        -crop "1x$HEIGHT+$((X + PANEL_X))+$Y" +repage -depth 8 rgb:- | "$PY" -c '
import sys
data = sys.stdin.buffer.read()
runs, start = [], None
for y in range(len(data) // 3 + 1):
    r, g, b = data[3 * y:3 * y + 3] or b"\0\0\0"
    orange = r > 0xf0 and 0x90 < g < 0xb8 and b < 0x40
    if orange and start is None:
        start = y
    elif not orange and start is not None:
        if y - start >= 8:
            runs.append((start + y - 1) // 2)
        start = None
print(*runs)'
}
read -r -a ORANGE <<<"$(orange_buttons)"
[ ${#ORANGE[@]} -ge 2 ] || fail_now "the command panel's LOAD TOKEN and ĐÓNG TOOL were not found on the screen"
LOAD_Y=${ORANGE[0]}
CLOSE_Y=${ORANGE[${#ORANGE[@]} - 1]}
click() { xdotool mousemove --window "$WIN" 93 "$1" click 1; }
click "$LOAD_Y"  # LOAD TOKEN
mapfile -t RELAYS < <(for _ in $(seq 1 150); do
    r=$(relays)
    [ "$(echo "$r" | grep -c .)" -ge 3 ] && { echo "$r"; break; }
    sleep 0.2
done)
[ ${#RELAYS[@]} -eq 3 ]
check $? "LOAD TOKEN attached three relays to adb: ${RELAYS[*]}"
models=()
for r in "${RELAYS[@]}"; do
    [[ $r == 127.* ]] || fail_now "relay $r is not on 127.0.0.0/8"
    models+=("$(timeout 60 "$ADB" -s "$r" shell getprop ro.product.model 2>&1 | tr -d '\r')")
done
[ "$(printf '%s\n' "${models[@]}" | sort | tr '\n' ' ')" = "Galaxy-W1 Galaxy-W2 Galaxy-W3 " ]
check $? "every relay reaches its phone with adb -s <relay> shell: ${models[*]}"
adb_calls() { tr -d '\r' <"$RUN/adb-calls.txt" 2>/dev/null; }
missing=
for r in "${RELAYS[@]}"; do grep -qxF "connect $r -> 0" <<<"$(adb_calls)" || missing+=" $r"; done
[ -z "$missing" ]
check $? "the program ran ADB\\adb.exe connect <relay> for each relay, exit code 0${missing:+ (not for$missing)}"
[ "$(adb_calls | grep -m1 -E '^(start-server|connect) ')" = "start-server -> 0" ]
check $? "the load made sure of adb's server (start-server) before its first connect"
tokens_asked=$(grep -c "$TOKEN1\|$TOKEN2" "$RUN/requests.jsonl" 2>/dev/null)
[ "${tokens_asked:-0}" -ge 2 ]
check $? "the service was asked over HTTPS (Schannel, throwaway CA) for both tokens"

sleep 1
xwd -root -display "$DISP" -silent >"$RUN/screen.xwd" 2>/dev/null \
    && /usr/bin/convert "$RUN/screen.xwd" -crop "${WIDTH}x$HEIGHT+$X+$Y" +repage \
        "$RUN/screenshot.png" 2>/dev/null
[ -s "$RUN/screenshot.png" ]
check $? "screenshot of the loaded window: $RUN/screenshot.png"

click "$CLOSE_Y"  # ĐÓNG TOOL
ended=1
for _ in $(seq 1 300); do
    kill -0 $APP_PID 2>/dev/null || { ended=0; break; }
    sleep 0.1
done
check $ended "ĐÓNG TOOL ended the program"
if [ $ended -eq 0 ]; then
    wait $APP_PID
    rc=$?
    [ $rc -eq 0 ]
    check $? "the program's exit code is 0 (was $rc)"
fi
# The listing's devices are detached one by one by workers that are not waited for: they race
# with "adb disconnect" (everything), may come after it and fail, and may outlive the program.
for _ in $(seq 1 100); do
    missing=
    for r in "${RELAYS[@]}"; do grep -qE "^disconnect ${r//./\\.} -> [0-9]+$" <<<"$(adb_calls)" || missing+=" $r"; done
    [ -z "$missing" ] && break
    sleep 0.1
done
grep -qxF "devices -> 0" <<<"$(adb_calls)" && [ -z "$missing" ]
check $? "ĐÓNG TOOL read adb's device listing through the pipe and detached each relay by name${missing:+ (not$missing)}"
grep -qxF "disconnect -> 0" <<<"$(adb_calls)"
check $? "ĐÓNG TOOL then detached everything (adb disconnect)"
left=$(relays | grep -c .)
[ "$left" -eq 0 ]
check $? "ĐÓNG TOOL detached the phones from adb ($left left)"
expected=$'taskkill /IM adb.exe /F\ntaskkill /IM MORVENTA.exe /F'
[ "$(tr -d '\r' <"$RUN/taskkill.txt")" = "$expected" ]
check $? "the close command ran the stand-in taskkill: $(tr '\n' ';' <"$RUN/taskkill.txt")"

echo "--- MORVENTA's output (tail):"
tail -15 "$RUN/morventa.log"
echo "windows-e2e: $(($(date +%s) - t0)) s"
echo "$passes passed, $failures failed"
[ $failures -eq 0 ]
