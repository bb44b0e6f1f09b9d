#!/usr/bin/env bash
# Runs MORVENTA on its built-in demo: an emulated rental service (HTTPS, with a throwaway CA) with
# two tokens and three phones, and three emulated phones, all on 127.0.0.1. adb is the system's,
# on a private server port with its own HOME, so the demo never touches your own adb server; no
# server runs before the load, as on a computer just started. The relays listen on 127.0.0.1.
#
#   scripts/demo.sh          with a display: the window opens; click "LOAD TOKEN", then try the
#                            adb commands the script prints. Close the window to end the demo.
#   scripts/demo.sh --auto   (the default without a display) runs the window on a virtual display,
#                            clicks "LOAD TOKEN" itself, runs the adb commands and shows what they
#                            print, saves a screenshot, and ends.
#   scripts/demo.sh --cli    the same without a window: morventa-cli up --json in the background,
#                            its lines until the load line, the adb commands on the serials it
#                            printed, then SIGTERM, which detaches its phones and ends it.
# Everything the demo starts is stopped when it ends, by process id.
set -u
ROOT=$(cd "$(dirname "$0")/.." && pwd)
. "$ROOT/scripts/deps.sh"

AUTO=0
CLI=0
[ "${1:-}" = "--auto" ] && AUTO=1
[ "${1:-}" = "--cli" ] && CLI=1
[ $CLI -eq 0 ] && [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ] && AUTO=1

pkgs=("${BUILD_PACKAGES[@]}")
[ $AUTO -eq 1 ] && pkgs+=(xvfb xauth xdotool x11-apps)
need_packages "${pkgs[@]}"

echo "Building MORVENTA..."
configure_and_build "$ROOT/build/demo" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DMORVENTA_BUILD_TESTS=OFF \
    -DMORVENTA_BUILD_BENCH=OFF >/dev/null || { echo "build failed"; exit 1; }

DEMO=$ROOT/demo
PY=$(command -v python3)
ADB_REAL=$(command -v adb)
PIDS=()
ADB_PORT=
cleanup() {
    local pid
    for pid in "${PIDS[@]}"; do kill "$pid" 2>/dev/null; done
    for pid in "${PIDS[@]}"; do wait "$pid" 2>/dev/null; done
    if [ -n "$ADB_PORT" ]; then
        ANDROID_ADB_SERVER_PORT=$ADB_PORT HOME=$DEMO/home "$ADB_REAL" kill-server >/dev/null 2>&1
    fi
}
trap cleanup EXIT
trap 'exit 130' INT TERM

. "$ROOT/scripts/peers.sh"

rm -rf "$DEMO"
mkdir -p "$DEMO/bin/img" "$DEMO/ADB" "$DEMO/home" "$DEMO/run"
cp "$ROOT/build/demo/MORVENTA" "$ROOT/build/demo/morventa-cli" "$DEMO/"
cp "$ROOT"/resources/bin/img/* "$DEMO/bin/img/" 2>/dev/null

# Three emulated phones and the emulated rental service: token 1 rents two phones, token 2 one
# (and expires in 2 days).
TOKEN1=DEMO-7f3a9c2e51b84d06
TOKEN2=DEMO-b1e04d9a8c6f2753
start_rental_peers "$DEMO/run" S2 demo "$TOKEN1" "$TOKEN2" 2026-12-20 2 \
    "DEMO: dịch vụ thuê phone giả lập trên 127.0.0.1" || exit 1
# As users type it: a trailing space after a token, a blank line between the two.
printf '%s \n\n%s\n' "$TOKEN1" "$TOKEN2" >"$DEMO/bin/token.txt"

# ADB/adb: the system's adb on a private server port with its own HOME.
ADB_PORT=$(free_port)
cat >"$DEMO/ADB/adb" <<SH
#!/bin/sh
ANDROID_ADB_SERVER_PORT=$ADB_PORT HOME=$DEMO/home exec $ADB_REAL "\$@"
SH
chmod +x "$DEMO/ADB/adb"
# The program follows the same server (its device tracking), not a server of the user's on 5037.
export ANDROID_ADB_SERVER_PORT=$ADB_PORT
# No adb server runs yet, as on a computer just started: the load starts it.

export MORVENTA_SERVICE_URL=https://127.0.0.1:$SERVICE_PORT
export MORVENTA_CA_FILE=$DEMO/run/certs/ca.pem
echo
echo "Demo folder: $DEMO"
echo "Emulated phones on 127.0.0.1 ports ${PHONES[*]}; emulated rental service at $MORVENTA_SERVICE_URL"
echo "adb of the demo:  $DEMO/ADB/adb devices"
echo "through a relay:  $DEMO/ADB/adb -s 127.0.0.1:<port, from a row's IP column> shell getprop ro.product.model"
echo

relays() { "$DEMO/ADB/adb" devices 2>/dev/null | awk -F'\t' '$2=="device" && $1 ~ /^127\.0\.0\.1:/ {print $1}'; }

if [ $CLI -eq 1 ]; then
    echo "\$ ./morventa-cli up --json &     (in $DEMO)"
    (cd "$DEMO" && exec ./morventa-cli up --json >"$DEMO/run/cli.out" 2>"$DEMO/run/cli.err") &
    CLI_PID=$!
    PIDS+=($CLI_PID)
    for _ in $(seq 1 300); do
        grep -q '"event":"load"' "$DEMO/run/cli.out" 2>/dev/null && break
        kill -0 $CLI_PID 2>/dev/null || break
        sleep 0.1
    done
    cat "$DEMO/run/cli.out"
    mapfile -t RELAYS < <(sed -n 's/.*"event":"phone","kind":"added","serial":"\([^"]*\)".*/\1/p' "$DEMO/run/cli.out")
    for r in "${RELAYS[@]}"; do
        echo "\$ $DEMO/ADB/adb -s $r shell getprop ro.product.model"
        "$DEMO/ADB/adb" -s "$r" shell getprop ro.product.model
    done
    echo "\$ kill -TERM \$CLI_PID"
    kill -TERM $CLI_PID
    wait $CLI_PID
    rc=$?
    echo "morventa-cli ended with exit status $rc; its diagnostic lines (standard error):"
    cat "$DEMO/run/cli.err"
    echo "\$ $DEMO/ADB/adb devices"
    "$DEMO/ADB/adb" devices
    if [ ${#RELAYS[@]} -ge 3 ] && [ $rc -eq 0 ] && [ -z "$(relays)" ]; then
        echo "DEMO OK: three rented phones reached through morventa-cli's relays, detached at its stop"
        exit 0
    fi
    echo "DEMO FAILED"
    exit 1
fi

if [ $AUTO -eq 0 ]; then
    echo "Click LOAD TOKEN in the window; close the window to end the demo."
    (cd "$DEMO" && ./MORVENTA)
    exit 0
fi

# No display (or --auto): a virtual display, and the demo clicks LOAD TOKEN itself.
DISP=:$(( (RANDOM % 400) + 100 ))
Xvfb "$DISP" -screen 0 1024x600x24 -nolisten tcp >"$DEMO/run/xvfb.log" 2>&1 &
PIDS+=($!)
export DISPLAY=$DISP
for _ in $(seq 1 50); do xdpyinfo >/dev/null 2>&1 && break; sleep 0.1; done
(cd "$DEMO" && exec ./MORVENTA >"$DEMO/run/morventa.log" 2>&1) &
PIDS+=($!)
WIN=
for _ in $(seq 1 100); do
    WIN=$(xdotool search --name "TOOL KẾT NỐI PHONE THUÊ" 2>/dev/null | head -n 1)
    [ -n "$WIN" ] && break
    sleep 0.1
done
[ -n "$WIN" ] || { echo "the window did not open"; cat "$DEMO/run/morventa.log"; exit 1; }
sleep 1
echo "Clicking LOAD TOKEN..."
xdotool mousemove --window "$WIN" 93 60 click 1  # the middle of "LOAD TOKEN"
mapfile -t RELAYS < <(for _ in $(seq 1 100); do r=$(relays); [ "$(echo "$r" | grep -c .)" -ge 3 ] && { echo "$r"; break; }; sleep 0.2; done)
echo "\$ $DEMO/ADB/adb devices"
"$DEMO/ADB/adb" devices
for r in "${RELAYS[@]}"; do
    echo "\$ $DEMO/ADB/adb -s $r shell getprop ro.product.model"
    "$DEMO/ADB/adb" -s "$r" shell getprop ro.product.model
done
xwd -root -display "$DISP" -silent >"$DEMO/run/screen.xwd" 2>/dev/null \
    && command -v /usr/bin/convert >/dev/null && /usr/bin/convert "$DEMO/run/screen.xwd" "$DEMO/screenshot.png" 2>/dev/null \
    && echo "Screenshot: $DEMO/screenshot.png"
echo
echo "MORVENTA's diagnostic lines:"
cat "$DEMO/run/morventa.log"
if [ ${#RELAYS[@]} -ge 3 ]; then echo "DEMO OK: three rented phones reached through their relays"; exit 0; fi
echo "DEMO FAILED: adb did not list the three relays"
exit 1
