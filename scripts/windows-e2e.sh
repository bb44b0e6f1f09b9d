#!/usr/bin/env bash
# MORVENTA.exe under Wine, end to end, from the release package as a user unpacks and starts it
# (run scripts/windows-build.sh first):
#   - the zip is unpacked under C:\Users\Nguyễn Văn An\Desktop\MORVENTA tool\ (spaces and
#     Vietnamese letters) of a Wine prefix of the check's own that has no Z: drive (D: is the
#     check's folder), so the program can only start from what its package holds;
#   - every run starts the program as Explorer and shortcuts do: `start /wait /d <folder> <exe>`;
#   - its ADB\adb.exe is the project's client of adb's host protocol (tools/windows/adb.cpp),
#     talking to Debian's adb server, which this script starts on a private port with its own
#     HOME; C:\windows\system32\taskkill.exe is a recording stand-in, so the close command can
#     never reach the real one;
#   - the emulated rental service (HTTPS, the throwaway CA, reached as https://localhost:PORT so
#     that Schannel checks the name) and three emulated phones run on the Linux side;
#   - the program writes how each text of its window fits its widget to a file
#     (MORVENTA_LAYOUT_REPORT): every text is measured with the font Windows gave it against the
#     room its widget's style leaves it (the report also says where to click each button);
#   - one Xvfb, one Wine prefix and one wineserver serve every case, one after another; the
#     display scaling of a case is Wine's LogPixels (96, 120, 144, 192), which each new program
#     reads at its start.
# The cases, each a way users start and feed the program (see issue 16):
#   main       100 %: a token file typed in Notepad (blank lines, spaces and a tab around tokens,
#              CRLF, no line break at the end); the main job: relays reached with adb shell, the
#              adb server made sure of first, ĐÓNG TOOL detaches and runs the two kill commands
#   ansi       125 %: the token file saved as ANSI (Windows-1252) with "ê" in a token
#   bom        150 %: UTF-8 with a byte-order mark and CRLF
#   utf16      200 %: UTF-16 LE (Notepad's "Unicode")
#   start-in   a shortcut whose "Start in" is the Desktop: images and ADB\ beside the program
#   second-start
#              MORVENTA.exe started again while its window runs minimised: the window comes
#              back, the second start ends within 2 s with 0, opens no listener (the
#              listening sockets of the check's Wine processes, sampled every 20 ms), asks the
#              service nothing
#   adb-missing
#              ADB\ as unpacked, adb.exe not copied in: the status bar and the log say what to
#              put there, each row is marked, nothing counts as loaded
#   log-read-only, bin-read-only
#              bin\MORVENTA.log read-only, then bin\ not writable: the log goes to
#              %LOCALAPPDATA%\MORVENTA\MORVENTA.log and the status bar says where. As root the
#              script runs itself in a mount namespace of its own and mounts the file (the
#              folder) read-only; as another user a missing write permission does it; otherwise
#              these two cases are skipped, saying why.
# In every case: the window opens, LOAD TOKEN attaches the three phones, the service is asked for
# exactly the tokens the file holds, every text of the window is whole (no relay address elided,
# no horizontal scroll bar), the window is scaled as the display is, a screenshot is kept
# (build/windows/e2e/<case>.png), and ĐÓNG TOOL ends the program and detaches its phones. At 100 %
# and 150 % the marks above the capitals of "KẾT NỐI", "HỖ TRỢ", "THIẾT BỊ" and "SẮP HẾT HẠN" are
# compared with the same texts drawn by the same font (tools/ink_marks.py).
# Everything the script starts is stopped by its id, Wine's processes by the prefix's wineserver;
# adb's server by `adb kill-server` on its port; the read-only mounts go with the namespace.
set -u -o pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)

# Read-only files and folders as Windows users meet them: root writes whatever the permissions
# say (so does Wine run as root), but not on a read-only mount.
if [ "$(id -u)" -eq 0 ] && [ -z "${MORVENTA_E2E_MOUNTS:-}" ] \
    && unshare -m --propagation private true 2>/dev/null; then
    MORVENTA_E2E_MOUNTS=1 exec unshare -m --propagation private "$0" "$@"
fi
if [ -n "${MORVENTA_E2E_MOUNTS:-}" ]; then
    READ_ONLY=mount
elif [ "$(id -u)" -ne 0 ]; then
    READ_ONLY=permissions
else
    READ_ONLY=
fi

. "$ROOT/scripts/deps.sh"
E2E_PACKAGES=(wine64 xvfb xdotool x11-utils x11-apps imagemagick fontconfig iproute2 adb python3 openssl unzip)
need_packages "${E2E_PACKAGES[@]}"

OUT=$ROOT/build/windows
ZIP=${MORVENTA_E2E_ZIP:-$OUT/MORVENTA-windows-x64.zip}  # another package: MORVENTA_E2E_ZIP
TOOLS=$OUT/build/tools
RUN=$OUT/e2e
PY=/usr/bin/python3
ADB=$(command -v adb)
WINE=/usr/lib/wine/wine64
WINESERVER=/usr/lib/wine/wineserver
for f in "$ZIP" "$TOOLS/adb.exe" "$TOOLS/taskkill.exe"; do
    [ -f "$f" ] || { echo "windows-e2e: $f is missing; run scripts/windows-build.sh first"; exit 1; }
done
# Wine reads the Linux names of the folders (and this script's arguments) as UTF-8.
export LC_ALL=C.UTF-8

t0=$(date +%s)
PIDS=()
MOUNTED=()
ADB_PORT=
cleanup() {
    local pid m
    [ -n "${WINEPREFIX:-}" ] && "$WINESERVER" -k 2>/dev/null
    for pid in "${PIDS[@]}"; do kill "$pid" 2>/dev/null; done
    for pid in "${PIDS[@]}"; do wait "$pid" 2>/dev/null; done
    for m in "${MOUNTED[@]}"; do umount "$m" 2>/dev/null; done
    [ -n "$ADB_PORT" ] && ANDROID_ADB_SERVER_PORT=$ADB_PORT HOME=$RUN/home "$ADB" kill-server >/dev/null 2>&1
}
trap cleanup EXIT
trap 'exit 130' INT TERM

passes=0
failures=0
CASE=
check() {  # STATUS WHAT: STATUS 0 is a pass
    if [ "$1" -eq 0 ]; then
        echo "ok: $CASE: $2"
        passes=$((passes + 1))
    else
        echo "FAILED: $CASE: $2"
        failures=$((failures + 1))
    fi
}
fail_now() {
    echo "FAILED: ${CASE:+$CASE: }$1"
    if [ -n "${DISPLAY:-}" ] && xwd -root -silent >"$RUN/failed.xwd" 2>/dev/null; then
        /usr/bin/convert "$RUN/failed.xwd" -trim "$RUN/failed.png" 2>/dev/null && echo "screen: $RUN/failed.png"
    fi
    [ -f "${LOG:-}" ] && { echo "--- the program's log:"; tail -30 "$LOG"; }
    echo "$passes passed, $((failures + 1)) failed"
    exit 1
}

. "$ROOT/scripts/peers.sh"
# The Wine prefix sees only the check's own folder, as drive D: (see below).
winpath() { local p=${1#"$RUN"}; p=${p//\//\\}; echo "D:$p"; }

rm -rf "$RUN"
mkdir -p "$RUN/home" "$RUN/peers" || exit 1

# The virtual display, before any Wine process: Wine's desktop process, started with the first
# one, draws on the display it was given. Xvfb picks a free display and prints its number. Big
# enough for the window at 200 %.
Xvfb -displayfd 1 -screen 0 2560x1440x24 -nolisten tcp >"$RUN/xvfb.display" 2>"$RUN/xvfb.log" &
PIDS+=($!)
for _ in $(seq 1 100); do [ -s "$RUN/xvfb.display" ] && break; sleep 0.1; done
[ -s "$RUN/xvfb.display" ] || fail_now "Xvfb did not start: $(cat "$RUN/xvfb.log")"
export DISPLAY=:$(head -1 "$RUN/xvfb.display")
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
# gone, D: is $RUN.
rm -f "$WINEPREFIX/dosdevices/z:" && ln -sfn "$RUN" "$WINEPREFIX/dosdevices/d:" \
    || fail_now "mapping the Wine prefix's drives"
for dir in system32 syswow64; do
    kill_tool=$WINEPREFIX/drive_c/windows/$dir/taskkill.exe
    [ -e "$kill_tool" ] || [ $dir = system32 ] || continue
    cp "$TOOLS/taskkill.exe" "$kill_tool" || fail_now "replacing $dir\\taskkill.exe"
done
# From here on one wineserver serves every Windows program of the check.
"$WINESERVER" -p
"$WINE" 'C:\windows\system32\taskkill.exe' /IM probe.exe /F >/dev/null 2>&1
[ "$(tr -d '\r' <"$RUN/taskkill.txt" 2>/dev/null)" = 'C:\windows\system32\taskkill.exe /IM probe.exe /F' ] \
    || fail_now "the Wine prefix's taskkill.exe is not the recording stand-in"

# The package, unpacked where a user keeps it.
DESKTOP_WIN='C:\Users\Nguyễn Văn An\Desktop'
DESKTOP="$WINEPREFIX/drive_c/users/Nguyễn Văn An/Desktop"
APP_WIN="$DESKTOP_WIN\\MORVENTA tool\\MORVENTA"
APP="$DESKTOP/MORVENTA tool/MORVENTA"
mkdir -p "$DESKTOP/MORVENTA tool" && unzip -q "$ZIP" -d "$DESKTOP/MORVENTA tool" \
    && cp "$TOOLS/adb.exe" "$APP/ADB/adb.exe" || fail_now "unpacking the package"
LOG=$APP/bin/MORVENTA.log
# The notes for users: UTF-8 with a byte-order mark and CRLF, as every Notepad reads them.
for note in "HUONG DAN.txt" "ADB/README.txt"; do
    CASE=package
    [ "$(head -c 3 "$APP/$note" 2>/dev/null | od -An -tx1 | tr -d ' ')" = efbbbf ] \
        && ! tail -c +4 "$APP/$note" | grep -qE $'(^|[^\r])$' \
        && iconv -f UTF-8 -t UTF-16 "$APP/$note" >/dev/null 2>&1
    check $? "$note is UTF-8 with a byte-order mark and CRLF line ends"
done
grep -q "Tiếng Việt\|chép vào đây ba file" "$APP/ADB/README.txt"
check $? "ADB\\README.txt speaks Vietnamese too"
# The user's own folder for the log (Wine's user is the Linux one).
OWN_LOG_WIN="C:\\users\\$(id -un)\\AppData\\Local\\MORVENTA\\MORVENTA.log"
OWN_LOG=$WINEPREFIX/drive_c/users/$(id -un)/AppData/Local/MORVENTA/MORVENTA.log
echo "   Wine prefix and package ready ($(($(date +%s) - t0)) s)"

# Three emulated phones, the rental service, and adb's server. The service also knows the token
# with a non-ASCII letter of the ANSI case (as UTF-8), renting the first token's phones.
TOKEN1=WIN-5c1e7a90d3b24f68
TOKEN2=WIN-e82f0b6d4a9c1357
TOKEN_ANSI=MV-bêta-5d2a
start_rental_peers "$RUN" W win "$TOKEN1" "$TOKEN2" 2026-12-20 1 \
    "Kiểm tra trên Windows (Wine)" >"$RUN/peers.why" || fail_now "$(cat "$RUN/peers.why")"
"$PY" - "$RUN/service.json" "$TOKEN1" "$TOKEN_ANSI" <<'PY' || fail_now "adding the ANSI case's token"
import json, os, sys
path, known, new = sys.argv[1:]
with open(path, encoding="utf-8") as f:
    script = json.load(f)
script["tokens"][new] = script["tokens"][known]
with open(path + ".new", "w", encoding="utf-8") as f:
    json.dump(script, f, ensure_ascii=False)
os.replace(path + ".new", path)
PY
ADB_PORT=$(free_port)
export ANDROID_ADB_SERVER_PORT=$ADB_PORT
adb_linux() { HOME=$RUN/home "$ADB" "$@"; }
adb_linux start-server >"$RUN/adb-server.log" 2>&1 || fail_now "adb's server did not start"
relays() { adb_linux devices 2>/dev/null | awk -F'\t' '$2=="device" && $1 ~ /:/ {print $1}'; }
adb_calls() { tr -d '\r' <"$RUN/adb-calls.txt" 2>/dev/null; }

export MORVENTA_SERVICE_URL=https://localhost:$SERVICE_PORT
MORVENTA_CA_FILE=$(winpath "$RUN/certs/ca.pem")
export MORVENTA_CA_FILE

# --- one run of the program -------------------------------------------------------------------

REPORT=
APP_PID=
REQUESTS_BEFORE=0
# start_program CASE LOGPIXELS START_IN [EXE]: the display scaling, then the program started as
# Explorer and shortcuts do, in START_IN (a Windows folder); EXE defaults to MORVENTA.exe there.
start_program() {
    CASE=$1
    local dpi=$2 start_in=$3 exe=${4:-MORVENTA.exe}
    "$WINE" reg add 'HKCU\Control Panel\Desktop' /v LogPixels /t REG_DWORD /d "$dpi" /f \
        >/dev/null 2>&1 || fail_now "setting LogPixels to $dpi"
    REPORT=$RUN/layout-$CASE.txt
    rm -f "$REPORT"
    : >"$RUN/adb-calls.txt"
    : >"$RUN/taskkill.txt"
    REQUESTS_BEFORE=$(wc -l <"$RUN/requests.jsonl" 2>/dev/null || echo 0)
    MORVENTA_LAYOUT_REPORT=$(winpath "$REPORT") WINEPATH= \
        "$WINE" start /wait /d "$start_in" "$exe" >"$RUN/start-$CASE.out" 2>&1 &
    APP_PID=$!
    PIDS+=($APP_PID)
    local t=$(date +%s)
    for _ in $(seq 1 300); do
        [ -s "$REPORT" ] && break
        kill -0 $APP_PID 2>/dev/null || break
        sleep 0.1
    done
    [ -s "$REPORT" ] || fail_now "the window did not open (started in $start_in)"
    check 0 "the window opened, started with start /wait /d \"$start_in\" $exe ($(($(date +%s) - t)) s)"
}
# report_has PATTERN [SECONDS]: waits until the report (rewritten twice a second) has a line
# matching the extended regular expression.
report_has() {
    local i
    for i in $(seq 1 $((${2:-20} * 10))); do
        grep -qE "$1" "$REPORT" 2>/dev/null && return 0
        sleep 0.1
    done
    return 1
}
click() {  # BUTTON_OBJECT_NAME: where the report says it is, in screen pixels
    local at
    at=$(awk -v b="$1" '$1 == "click" && $2 == b {print $3, $4}' "$REPORT")
    [ -n "$at" ] || fail_now "the report does not say where $1 is"
    xdotool mousemove $at click 1
}
SUMMARY='Đã tải 3 máy; 0 token không có máy; 0 token lỗi'
load_tokens() {  # clicks LOAD TOKEN, waits for the load's end and three attached relays
    click pushButton_35
    report_has "^[a-zA-Z]+ statusbar .* Đã tải " 60
    local summary
    summary=$(sed -n 's/^[a-zA-Z]* statusbar needed [0-9x]* room [0-9x]* //p' "$REPORT")
    # Wine's Schannel, used by several queries at once, now and then fails a handshake with
    # SEC_E_INTERNAL_ERROR (docs/testing.md): that token gets no answer and the load counts it as failed.
    # A user clicks LOAD TOKEN again, which asks again and keeps what the first load attached;
    # so does the check, once, and says so.
    if [ "$summary" != "$SUMMARY" ] &&
        cat "$LOG" "$OWN_LOG" 2>/dev/null | grep -aqE 'SEC_E_(INTERNAL_ERROR|INVALID_HANDLE)'; then
        echo "note: $CASE: a handshake failed in Wine's Schannel (\"$summary\"): LOAD TOKEN once more"
        click pushButton_35
        report_has "^[a-zA-Z]+ statusbar .* $SUMMARY" 60
        summary=$(sed -n 's/^[a-zA-Z]* statusbar needed [0-9x]* room [0-9x]* //p' "$REPORT")
    fi
    [ "$summary" = "$SUMMARY" ]
    check $? "LOAD TOKEN ended with \"$SUMMARY\" (the status bar: \"$summary\")"
    mapfile -t RELAYS < <(for _ in $(seq 1 100); do
        r=$(relays)
        [ "$(echo "$r" | grep -c .)" -ge 3 ] && { echo "$r"; break; }
        sleep 0.1
    done)
    [ ${#RELAYS[@]} -eq 3 ]
    check $? "LOAD TOKEN attached three relays to adb: ${RELAYS[*]}"
}
tokens_asked() {  # the tokens the loads of this run asked the service for, sorted, one a line
    tail -n +$((REQUESTS_BEFORE + 1)) "$RUN/requests.jsonl" | "$PY" -c '
import json, sys
asked = set()
for line in sys.stdin:
    form = json.loads(line).get("form", {})
    if form.get("t") == "api-get-maythue":
        asked.add(form.get("tokensite", "<none>"))
print("\n".join(repr(t) for t in sorted(asked)))'
}
expect_tokens() {  # TOKEN...: the service was asked for exactly these
    local expected
    expected=$(printf '%s\n' "$@" | "$PY" -c 'import sys; print("\n".join(repr(t) for t in sorted(sys.stdin.read().split())))')
    local asked
    asked=$(tokens_asked)
    [ "$asked" = "$expected" ]
    check $? "the service was asked for exactly the file's tokens: $(echo $asked)"
}
# The layout at this scale: every text whole, the window scaled as the display, no horizontal
# scroll bar, every row there, the images shown.
check_layout() {  # SCALE
    report_has "^window .* scale $1 .* rows 3 " 10
    local last cut
    last=$(grep '^window ' "$REPORT")
    grep -q "^window .* scale $1 " <<<"$last"
    check $? "the window is scaled by $1 as the display is ($last)"
    cut=$(grep '^CUT ' "$REPORT")
    [ -z "$cut" ]
    check $? "every text of the window is whole ($(grep -c '^whole ' "$REPORT") measured)${cut:+; cut:
$cut}"
    [ "$(grep -cE '^whole tableWidget\[[0-9]+,1\] .* 127\.0\.0\.1:[0-9]+$' "$REPORT")" -eq 3 ]
    check $? "every relay address shows whole in the IP column"
    grep -q "^window .* hscroll 0$" <<<"$last"
    check $? "no horizontal scroll bar"
    grep -qx "icon window shown" "$REPORT" && grep -qx "icon pushButton_41 shown" "$REPORT"
    check $? "the window icon and the panel toggle's picture show"
}
screenshot() {
    local win
    win=$(xdotool search --name "^TOOL K.* PHONE THU" 2>/dev/null | head -n 1)
    [ -n "$win" ] && eval "$(xdotool getwindowgeometry --shell "$win")" \
        && xwd -root -silent | /usr/bin/convert xwd:- -crop "${WIDTH}x$HEIGHT+$X+$Y" +repage \
            "$RUN/$CASE.png" 2>/dev/null
    [ -s "$RUN/$CASE.png" ]
    check $? "screenshot: $RUN/$CASE.png"
}
# The marks above the capitals, drawn whole: each widget cut from a screenshot of the screen
# against the same text drawn by the same font into an image (tools/ink_marks.py).
check_marks() {
    report_has "^whole label_2 .*SẮP HẾT HẠN" 20
    xwd -root -silent | /usr/bin/convert xwd:- "$RUN/$CASE-screen.png" 2>/dev/null
    local out
    out=$("$PY" "$ROOT/tools/ink_marks.py" "$RUN/$CASE-screen.png" "$REPORT" "$RUN" \
        --fonts "$APP/bin/fonts" "pushButton_38=KẾT NỐI" "pushButton_40=HỖ TRỢ" \
        "tableWidget[0]=THIẾT BỊ" "label_2=SẮP HẾT HẠN" 2>&1)
    local rc=$?
    check $rc "the marks above the capitals are whole, as the same font draws them:
$(sed 's/^/      /' <<<"$out")"
}
close_program() {  # ĐÓNG TOOL; the program must end and leave no phone attached
    click pushButton_37
    local ended=1
    for _ in $(seq 1 300); do
        kill -0 $APP_PID 2>/dev/null || { ended=0; break; }
        sleep 0.1
    done
    check $ended "ĐÓNG TOOL ended the program"
    [ $ended -eq 0 ] || fail_now "the program still runs"
    local left
    for _ in $(seq 1 50); do
        left=$(relays | grep -c .)
        [ "$left" -eq 0 ] && break
        sleep 0.1
    done
    [ "$left" -eq 0 ]
    check $? "ĐÓNG TOOL detached the phones from adb ($left left)"
}
read_only() {  # PATH: made read-only for the program
    if [ "$READ_ONLY" = mount ]; then
        mount --bind "$1" "$1" && MOUNTED+=("$1") && mount -o remount,bind,ro "$1"
    else
        chmod a-w "$1"
    fi
}
writable_again() {  # PATH
    if [ "$READ_ONLY" = mount ]; then
        umount "$1" && MOUNTED=("${MOUNTED[@]/"$1"/}")
    else
        chmod u+w "$1"
    fi
}

# --- the cases --------------------------------------------------------------------------------

# main, 100 %: typed in Notepad: a blank line first, spaces and a tab around the tokens, blank
# lines between, CRLF, no line break after the last.
printf '\r\n  %s  \r\n\r\n \r\n\t%s\t' "$TOKEN1" "$TOKEN2" >"$APP/bin/token.txt"
start_program main 96 "$APP_WIN"
load_tokens
expect_tokens "$TOKEN1" "$TOKEN2"
check_layout 1
models=()
for r in "${RELAYS[@]}"; do
    [[ $r == 127.* ]] || fail_now "relay $r is not on 127.0.0.0/8"
    models+=("$(timeout 60 "$ADB" -s "$r" shell getprop ro.product.model 2>&1 | tr -d '\r')")
done
[ "$(printf '%s\n' "${models[@]}" | sort | tr '\n' ' ')" = "Galaxy-W1 Galaxy-W2 Galaxy-W3 " ]
check $? "every relay reaches its phone with adb -s <relay> shell: ${models[*]}"
missing=
for r in "${RELAYS[@]}"; do grep -qxF "connect $r -> 0" <<<"$(adb_calls)" || missing+=" $r"; done
[ -z "$missing" ]
check $? "the program ran ADB\\adb.exe connect <relay> for each relay, exit code 0${missing:+ (not for$missing)}"
[ "$(adb_calls | grep -m1 -E '^(start-server|connect) ')" = "start-server -> 0" ]
check $? "the load made sure of adb's server (start-server) before its first connect"
screenshot
check_marks
close_program
wait $APP_PID
rc=$?
[ $rc -eq 0 ]
check $? "the program's exit code, as start /wait gives it, is 0 (was $rc)"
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
expected=$'taskkill /IM adb.exe /F\ntaskkill /IM MORVENTA.exe /F'
[ "$(tr -d '\r' <"$RUN/taskkill.txt")" = "$expected" ]
check $? "the close command ran the stand-in taskkill: $(tr '\n' ';' <"$RUN/taskkill.txt")"
grep -q "  -  127.0.0.1:" "$LOG"
check $? "bin\\MORVENTA.log, beside the token file, has the load's lines"
cp "$LOG" "$RUN/main.log"

# ansi, 125 %: Notepad's "ANSI" (Windows-1252 here): "ê" is the byte EA.
printf '%s\r\n%s\r\n' "$(printf '%s' "$TOKEN_ANSI" | iconv -f UTF-8 -t CP1252)" "$TOKEN2" \
    >"$APP/bin/token.txt" || fail_now "writing the ANSI token file"
start_program ansi 120 "$APP_WIN"
load_tokens
expect_tokens "$TOKEN_ANSI" "$TOKEN2"
check_layout 1.25
screenshot
close_program

# bom, 150 %: UTF-8 with a byte-order mark and CRLF.
printf '\xef\xbb\xbf%s\r\n%s\r\n' "$TOKEN1" "$TOKEN2" >"$APP/bin/token.txt"
start_program bom 144 "$APP_WIN"
load_tokens
expect_tokens "$TOKEN1" "$TOKEN2"
check_layout 1.5
screenshot
check_marks
close_program

# utf16, 200 %: Notepad's "Unicode" (UTF-16 LE with its mark), a trailing space.
{ printf '\xff\xfe' && printf '%s \r\n%s\r\n' "$TOKEN1" "$TOKEN2" | iconv -f UTF-8 -t UTF-16LE; } \
    >"$APP/bin/token.txt" || fail_now "writing the UTF-16 token file"
start_program utf16 192 "$APP_WIN"
load_tokens
expect_tokens "$TOKEN1" "$TOKEN2"
check_layout 2
screenshot
close_program

# start-in: a shortcut on the Desktop whose "Start in" is the Desktop.
printf '%s\r\n%s\r\n' "$TOKEN1" "$TOKEN2" >"$APP/bin/token.txt"
start_program start-in 96 "$DESKTOP_WIN" "$APP_WIN\\MORVENTA.exe"
report_has "^icon pushButton_41 " 5
grep -qx "icon pushButton_41 shown" "$REPORT" && grep -qx "icon window shown" "$REPORT"
check $? "the images beside the program show (the panel toggle's picture, the window icon)"
load_tokens
grep -q "^connect .* -> 0$" <<<"$(adb_calls)"
check $? "ADB\\adb.exe beside the program ran the connects"
screenshot
close_program

# adb-missing: ADB\ as unpacked, without adb.exe: the status bar and the log say what to put
# there, every row is marked, nothing is attached.
mv "$APP/ADB/adb.exe" "$RUN/adb.exe.aside" || fail_now "taking ADB\\adb.exe away"
start_program adb-missing 96 "$APP_WIN"
click pushButton_35
told='Thiếu ADB\adb.exe: chép adb.exe, AdbWinApi.dll và AdbWinUsbApi.dll vào thư mục ADB'
report_has "^[a-zA-Z]+ statusbar .* Thiếu " 60
status=$(sed -n 's/^[a-zA-Z]* statusbar needed [0-9x]* room [0-9x]* //p' "$REPORT")
[ "$status" = "$told" ]
check $? "the status bar says: $status"
report_has "^window .* rows 3 " 10
[ "$(grep -cE '^whole tableWidget\[[0-9]+,3\] .* LỖI ADB$' "$REPORT")" -eq 3 ]
check $? "each of the three rows reads LỖI ADB"
advice="ADB\adb.exe could not be run: put adb.exe, AdbWinApi.dll and AdbWinUsbApi.dll from Android's platform-tools into $APP_WIN\ADB"
# (Windows' paths are the same whatever the case of their letters.)
[ "$(tr -d '\r' <"$LOG" | grep -ciF "$advice")" -eq 1 ]
check $? "the log says it once: $(tr -d '\r' <"$LOG" | grep -m1 -F 'could not be run' | cut -d' ' -f2-)"
[ "$(relays | grep -c .)" -eq 0 ]
check $? "no phone is attached"
cut=$(grep '^CUT ' "$REPORT")
[ -z "$cut" ]
check $? "every text of the window is whole${cut:+; cut:
$cut}"
screenshot
close_program
mv "$RUN/adb.exe.aside" "$APP/ADB/adb.exe" || fail_now "putting ADB\\adb.exe back"

# second-start: MORVENTA.exe started again from the same folder while its window runs, minimised
# (as a shortcut set to "Run: Minimized" starts it): the running window comes back to the front;
# the second ends at once with 0, without a window, a listener or a request of its own.
printf '%s\r\n%s\r\n' "$TOKEN1" "$TOKEN2" >"$APP/bin/token.txt"
MORVENTA_START_MINIMIZED=1 start_program second-start 96 "$APP_WIN"
report_has "^state minimized " 10
check $? "the window shows minimised ($(grep '^state ' "$REPORT"))"
# The listening TCP sockets of this check's Wine processes (other programs of the machine may
# open and close theirs meanwhile).
listeners() {
    local line pid
    ss -Hltnp 2>/dev/null | while IFS= read -r line; do
        for pid in $(grep -o 'pid=[0-9]*' <<<"$line" | cut -d= -f2); do
            if tr '\0' '\n' <"/proc/$pid/environ" 2>/dev/null | grep -qxF "WINEPREFIX=$WINEPREFIX"; then
                awk '{print $4}' <<<"$line"
                break
            fi
        done
    done | sort -u
}
listeners >"$RUN/listeners-before.txt"
requests_before=$(wc -l <"$RUN/requests.jsonl")
SECOND_REPORT=$RUN/layout-second-start-2.txt
rm -f "$SECOND_REPORT"
( while :; do listeners; sleep 0.02; done ) >"$RUN/listeners-during.txt" 2>/dev/null &
sampler=$!
PIDS+=($sampler)
t=$(date +%s%N)
MORVENTA_LAYOUT_REPORT=$(winpath "$SECOND_REPORT") WINEPATH= \
    "$WINE" start /wait /d "$APP_WIN" MORVENTA.exe >"$RUN/start-second-start-2.out" 2>&1
rc=$?
took=$((($(date +%s%N) - t) / 1000000))
kill $sampler 2>/dev/null
wait $sampler 2>/dev/null
[ $rc -eq 0 ]
check $? "the second start ended with exit code 0 (was $rc), after $took ms"
[ $took -lt 2000 ]
check $? "the second start ended within 2 s ($took ms, with Wine's start /wait)"
report_has "^state normal visible 1 active 1 fronted 1$" 10
check $? "the running window came back to the front ($(grep '^state ' "$REPORT"))"
[ ! -e "$SECOND_REPORT" ]
check $? "the second start made no window of its own (no layout report)"
[ "$(wc -l <"$RUN/requests.jsonl")" -eq "$requests_before" ]
check $? "the second start asked the service nothing ($(($(wc -l <"$RUN/requests.jsonl") - requests_before)) requests)"
new_listeners=$(sort -u "$RUN/listeners-during.txt" | comm -13 "$RUN/listeners-before.txt" -)
[ -z "$new_listeners" ]
check $? "no listener opened while the second start ran${new_listeners:+: $(echo $new_listeners)}"
screenshot
close_program

# log-read-only and bin-read-only: the log in the user's own folder, the status bar says where.
moved_log_case() {  # CASE PATH_MADE_READ_ONLY
    rm -f "$OWN_LOG"
    read_only "$2" || fail_now "making $2 read-only"
    start_program "$1" 96 "$APP_WIN"
    local said="Nhật ký ở $OWN_LOG_WIN (không ghi được vào bin\\MORVENTA.log)"
    report_has "^[a-zA-Z]+ statusbar " 10
    [ "$(sed -n 's/^[a-zA-Z]* statusbar needed [0-9x]* room [0-9x]* //p' "$REPORT")" = "$said" ]
    check $? "the status bar says: $said"
    load_tokens
    local first
    first=$(head -1 "$OWN_LOG" 2>/dev/null | tr -d '\r' | cut -d' ' -f2-)
    # Windows' paths are the same whatever the case of their letters (Wine says C:\users\...).
    [ "${first,,}" = "log file: ${OWN_LOG_WIN,,} (${APP_WIN,,}\bin\morventa.log cannot be written)" ]
    check $? "the log's first line there says why: $first"
    grep -q "  -  127.0.0.1:" "$OWN_LOG" 2>/dev/null
    check $? "the load's lines are in $OWN_LOG_WIN"
    screenshot
    close_program
    writable_again "$2" || fail_now "making $2 writable again"
}
if [ -n "$READ_ONLY" ]; then
    [ -f "$LOG" ] || : >"$LOG"
    before=$(wc -l <"$LOG")
    moved_log_case log-read-only "$LOG"
    [ "$(wc -l <"$LOG")" -eq "$before" ]
    CASE=log-read-only check $? "bin\\MORVENTA.log was left as it was"
    rm -f "$LOG"
    moved_log_case bin-read-only "$APP/bin"
    [ ! -e "$LOG" ]
    CASE=bin-read-only check $? "no log was made in bin\\"
else
    echo "skipped: log-read-only, bin-read-only: as root outside a mount namespace of its own" \
        "(unshare -m failed) nothing here is read-only to Wine"
fi

# --- morventa-cli.exe, the console program: list --json, and up until its load line ----------
# Run as a console program is from a command prompt in the package's folder; its standard
# output and error reach the files here, and its exit code comes back through wine.
CASE=cli-list
printf '%s\r\n%s\r\n' "$TOKEN1" "$TOKEN2" >"$APP/bin/token.txt"
cli_list() { (cd "$APP" && "$WINE" ./morventa-cli.exe list --json >"$RUN/cli-list.json" 2>"$RUN/cli-list.err"); }
cli_list
rc=$?
if [ $rc -ne 0 ] && grep -aqE 'SEC_E_(INTERNAL_ERROR|INVALID_HANDLE)' "$RUN/cli-list.err"; then
    echo "note: $CASE: a handshake failed in Wine's Schannel: list once more"
    cli_list
    rc=$?
fi
[ $rc -eq 0 ]
check $? "morventa-cli.exe list --json exited 0 (was $rc)"
"$PY" - "$RUN/cli-list.json" "$TOKEN1" "$TOKEN2" <<'PY'
import json, sys
path, *tokens = sys.argv[1:]
text = open(path, encoding="utf-8").read()
doc = json.loads(text)
outcomes = [t["outcome"] for t in doc["tokens"]]
phones = sum(len(t["phones"]) for t in doc["tokens"])
assert outcomes == ["phones", "phones"], outcomes
assert phones == 3, phones
assert not any(token in text for token in tokens), "a token in the clear"
PY
check $? "its one JSON document lists both tokens (shown masked) and the three phones"
[ -z "$(grep -aF -e "$TOKEN1" -e "$TOKEN2" "$RUN/cli-list.err")" ]
check $? "no token in the clear on its standard error"

CASE=cli-up
(cd "$APP" && exec "$WINE" ./morventa-cli.exe up --json >"$RUN/cli-up.out" 2>"$RUN/cli-up.err") &
CLI_PID=$!
PIDS+=($CLI_PID)
load_line=
for _ in $(seq 1 600); do
    load_line=$(grep -a '"event":"load"' "$RUN/cli-up.out" 2>/dev/null | head -1)
    [ -n "$load_line" ] && break
    kill -0 $CLI_PID 2>/dev/null || break
    sleep 0.1
done
[ -n "$load_line" ]
check $? "morventa-cli.exe up --json printed its load line: $load_line"
[ "$(grep -ac '"event":"phone","kind":"added"' "$RUN/cli-up.out")" -ge 1 ] && grep -aq '"phones":[1-9]' <<<"$load_line"
check $? "phones added and attached before it ($(grep -ac '"kind":"added"' "$RUN/cli-up.out") phone lines)"
cli_relays=$(relays | grep -c .)
[ "$cli_relays" -ge 1 ]
check $? "adb lists its relays ($cli_relays)"
# Wine hands a SIGINT to a console program as Ctrl+C: the program detaches its own relays.
kill -INT $CLI_PID 2>/dev/null
ended=1
for _ in $(seq 1 100); do
    kill -0 $CLI_PID 2>/dev/null || { ended=0; break; }
    sleep 0.1
done
if [ $ended -eq 0 ]; then
    wait $CLI_PID
    rc=$?
    check $rc "Ctrl+C (SIGINT through Wine) ended it with exit code 0 (was $rc)"
    [ "$(relays | grep -c .)" -eq 0 ]
    check $? "and detached its relays"
else
    echo "note: $CASE: Wine did not hand the SIGINT on as Ctrl+C; the program is ended by the prefix's wineserver"
fi

echo "--- the program's log in the main case (tail):"
tail -8 "$RUN/main.log" 2>/dev/null
echo "windows-e2e: $(($(date +%s) - t0)) s"
echo "$passes passed, $failures failed"
[ $failures -eq 0 ]
