#!/usr/bin/env bash
# Who can reach a relay: two test hosts made of network namespaces joined by a veth pair, with
# the private addresses 10.213.<n>.1 (host A) and 10.213.<n>.2 (host B) that exist only inside
# them. Host A runs an emulated phone on its 127.0.0.1, the relay task (relay_peer), its own adb
# on a private server and, as a control, a listener on all of its addresses. Then:
#   - host A's adb attaches the relay at 127.0.0.1:<port> ("device") and runs a shell command;
#   - host B reaches the control listener at host A's network address, so the path between the
#     hosts works and a relay listening there would be reached too;
#   - host B reaches nothing at host A's network address on the relay's port.
# No traffic leaves the two namespaces; everything this script starts is ended by its id, and
# both namespaces are removed at the end.
#
#   netns_reach.sh RELAY_PEER FAKE_PHONE_PY PYTHON
# Prints "CHECK ok|FAILED <what>" lines and ends 0 when every check passed, 1 when one failed,
# and 77 when network namespaces cannot be made here (not root, no "ip netns").
set -u
exec 2>&1
PEER=$1
PHONE_PY=$2
PY=$3

if ! command -v ip >/dev/null 2>&1; then
    echo "SKIP the ip tool (package iproute2) is missing"
    exit 77
fi
if ! command -v adb >/dev/null 2>&1; then
    echo "SKIP no adb on PATH (Debian package adb)"
    exit 77
fi

. "$(dirname "$0")/netns_pair.sh"
make_host_pair r 10.213

# Background peers are started with "ip netns exec" itself, not through in_a, so that $! is
# the peer (ip execs it) and not a subshell around it that the clean-up would end alone.
in_a() { ip netns exec "$NSA" "$@"; }
in_b() { ip netns exec "$NSB" "$@"; }

status=0
check() {  # check OK WHAT
    if [ "$1" = 0 ]; then echo "CHECK ok $2"; else echo "CHECK FAILED $2"; status=1; fi
}

# wait_line FILE PATTERN: the first line of FILE that starts with PATTERN, within 20 s.
wait_line() {
    local i line
    for i in $(seq 1 200); do
        line=$(grep -m1 "^$2" "$1" 2>/dev/null) && { echo "${line#"$2"}"; return 0; }
        sleep 0.1
    done
    return 1
}

# connect_from_b HOST PORT: 0 when a TCP connection from host B to HOST:PORT is accepted.
connect_from_b() {
    in_b "$PY" - "$1" "$2" <<'PY'
import socket, sys
s = socket.socket()
s.settimeout(3)
try:
    s.connect((sys.argv[1], int(sys.argv[2])))
except OSError as e:
    print("  from host B to %s:%s: %s" % (sys.argv[1], sys.argv[2], e))
    sys.exit(1)
print("  from host B to %s:%s: connected" % (sys.argv[1], sys.argv[2]))
PY
}

# The emulated phone, on host A's own 127.0.0.1.
ip netns exec "$NSA" "$PY" "$PHONE_PY" --model "NS-Phone-{i}" >"$WORK/phone.out" 2>"$WORK/phone.err" </dev/null &
PIDS+=($!)
PHONE_PORT=$(wait_line "$WORK/phone.out" "PORT ") || { echo "the phone did not start"; cat "$WORK/phone.err"; exit 1; }

# The relay task for that phone.
ip netns exec "$NSA" "$PEER" "127.0.0.1:$PHONE_PORT" >"$WORK/peer.out" </dev/null &
PIDS+=($!)
RELAY=$(wait_line "$WORK/peer.out" "RELAY ") || { echo "the relay task listed nothing"; cat "$WORK/peer.out"; exit 1; }
RELAY_PORT=${RELAY##*:}
echo "relay $RELAY on host A ($ADDR_A), phone 127.0.0.1:$PHONE_PORT"
case "$RELAY" in 127.0.0.1:*) check 0 "the relay address is 127.0.0.1:<port>";; *) check 1 "the relay address is 127.0.0.1:<port> (it is $RELAY)";; esac

# The control: a listener on all of host A's addresses.
ip netns exec "$NSA" "$PY" -c '
import socket, sys
s = socket.socket(); s.bind(("0.0.0.0", 0)); s.listen(5)
print("PORT %d" % s.getsockname()[1], flush=True)
while True:
    c, _ = s.accept(); c.close()
' >"$WORK/control.out" 2>&1 </dev/null &
PIDS+=($!)
CONTROL_PORT=$(wait_line "$WORK/control.out" "PORT ") || { echo "the control listener did not start"; exit 1; }

# Host A's adb, on a private server port with its own HOME, attaches the relay.
ADB_PORT=$("$PY" -c 'import random; print(random.choice([p for p in range(20000, 60000) if not 5555 <= p <= 5585]))')
mkdir -p "$WORK/home"
ADB_ENV=(ANDROID_ADB_SERVER_PORT="$ADB_PORT" HOME="$WORK/home" TMPDIR="$WORK/home")
in_a env "${ADB_ENV[@]}" adb start-server >/dev/null 2>&1
in_a env "${ADB_ENV[@]}" adb connect "$RELAY"
state=
for _ in $(seq 1 100); do
    state=$(in_a env "${ADB_ENV[@]}" adb devices | awk -F'\t' -v s="$RELAY" '$1==s {print $2}')
    [ "$state" = device ] && break
    sleep 0.1
done
[ "$state" = device ]
check $? "host A's adb lists the relay as \"device\" (state: ${state:-none})"
model=$(in_a env "${ADB_ENV[@]}" adb -s "$RELAY" shell getprop ro.product.model | tr -d '\r')
[ "$model" = "NS-Phone-1" ]
check $? "host A's adb reaches the phone through the relay (model: $model)"

connect_from_b "$ADDR_A" "$CONTROL_PORT"
check $? "host B reaches a listener on host A's network address (the path between the hosts works)"
connect_from_b "$ADDR_A" "$RELAY_PORT"
[ $? -ne 0 ]
check $? "host B reaches nothing at host A's network address on the relay's port"
n=$(grep -c '^New connection from ' "$WORK/peer.out")
[ "$n" -eq 1 ]
check $? "the relay saw one connection, adb's (it saw $n)"
exit $status
