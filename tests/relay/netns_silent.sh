#!/usr/bin/env bash
# A link that goes silent: the emulated phone sits in a network namespace of its own, joined by a
# veth pair to a second namespace where the relay task (relay_peer) and adb run. adb attaches the
# relay (and, when asked, the phone's endpoint straight, beside it); then nftables in the phone's
# namespace drops every packet for OUTAGE seconds (no refusal, no reset: the link answers
# nothing), while an `adb shell` command sent at its start waits on each address, and lets them
# through again. From that moment on each attached address is asked
# `adb shell echo` until it answers, and the time it took is printed.
#
#   netns_silent.sh RELAY_PEER FAKE_PHONE_PY PYTHON OUTAGE_S LIMIT_S LINK_WATCH [direct] [idle]
#
#   LINK_WATCH  IDLE_MS,INTERVAL_MS,PROBES,TIMEOUT_MS for the relay's connections to the phone,
#               or "built-in" for the relay's own values
#   LIMIT_S     the relay must be "device" and answering within this many seconds of the link's
#               return (checked); every address is waited for up to 120 s
#   direct      also attach the phone's endpoint straight, and measure it beside the relay
#   idle        send nothing into the silence: the relayed connection stays idle, and the relay
#               must notice the silent link by itself (checked: its connection to the phone ends
#               during the outage; "DROPPED <seconds>" after the outage's start, or "DROPPED never")
#
# Prints "BACK <relay|direct> <seconds>|never", "CHECK ok|FAILED <what>" lines; ends 0 when every
# check passed, 1 when one failed, 77 when network namespaces or nftables cannot be had here.
# Namespace and link names hold this script's PID; everything it starts is ended by its id, and
# both namespaces are removed at the end.
set -u
exec 2>&1
PEER=$1
PHONE_PY=$2
PY=$3
OUTAGE=$4
LIMIT=$5
WATCH=$6
DIRECT=
IDLE=
for flag in "${@:7}"; do
    case $flag in
        direct) DIRECT=direct ;;
        idle) IDLE=idle ;;
    esac
done

for tool in ip nft adb; do
    command -v "$tool" >/dev/null 2>&1 || {
        echo "SKIP the $tool tool is missing (Debian packages iproute2, nftables, adb)"
        exit 77
    }
done

. "$(dirname "$0")/netns_pair.sh"
make_host_pair s 10.215
# Host B is the phone's.
NSP=$NSB VP=$VB ADDR_P=$ADDR_B
# The phone's side of the link: chains that let everything through until the outage.
if ! ip netns exec "$NSP" nft 'add table inet link; add chain inet link in { type filter hook input priority 0; policy accept; }; add chain inet link out { type filter hook output priority 0; policy accept; }' 2>"$WORK/nft.err"; then
    echo "SKIP nftables cannot filter in a namespace here: $(cat "$WORK/nft.err")"
    exit 77
fi

in_a() { ip netns exec "$NSA" "$@"; }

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

now() { date +%s.%N; }

# The phone, on the phone's own network address.
ip netns exec "$NSP" "$PY" "$PHONE_PY" --address "$ADDR_P" --model "Far-Phone-{i}" >"$WORK/phone.out" 2>"$WORK/phone.err" </dev/null &
PIDS+=($!)
PHONE_PORT=$(wait_line "$WORK/phone.out" "PORT ") || { echo "the phone did not start"; cat "$WORK/phone.err"; exit 1; }
ENDPOINT=$ADDR_P:$PHONE_PORT

PEER_ARGS=()
[ "$WATCH" != built-in ] && PEER_ARGS=(--link-watch "$WATCH")
ip netns exec "$NSA" "$PEER" "${PEER_ARGS[@]}" "$ENDPOINT" >"$WORK/peer.out" </dev/null &
PIDS+=($!)
RELAY=$(wait_line "$WORK/peer.out" "RELAY ") || { echo "the relay task listed nothing"; cat "$WORK/peer.out"; exit 1; }
echo "phone $ENDPOINT in its own namespace; relay $RELAY; link watch: $WATCH; outage ${OUTAGE} s"

ADB_PORT=$("$PY" -c 'import random; print(random.choice([p for p in range(20000, 60000) if not 5555 <= p <= 5585]))')
mkdir -p "$WORK/home"
ADB_ENV=(ANDROID_ADB_SERVER_PORT="$ADB_PORT" HOME="$WORK/home" TMPDIR="$WORK/home")
adb_a() { in_a env "${ADB_ENV[@]}" adb "$@"; }
adb_a start-server >/dev/null 2>&1

SERIALS=("$RELAY")
NAMES=(relay)
if [ "$DIRECT" = direct ]; then SERIALS+=("$ENDPOINT"); NAMES+=(direct); fi

state_of() { adb_a devices | awk -F'\t' -v s="$1" '$1==s {print $2}'; }

# answers SERIAL: 0 when SERIAL is "device" and its shell echoes within 3 s.
answers() {
    [ "$(state_of "$1")" = device ] || return 1
    [ "$(in_a env "${ADB_ENV[@]}" timeout 3 adb -s "$1" shell echo alive 2>/dev/null | tr -d '\r')" = alive ]
}

for i in "${!SERIALS[@]}"; do
    adb_a connect "${SERIALS[$i]}" >/dev/null
    ok=1
    for _ in $(seq 1 100); do answers "${SERIALS[$i]}" && { ok=0; break; }; sleep 0.1; done
    check $ok "${NAMES[$i]} (${SERIALS[$i]}) is \"device\" and answers before the outage"
done
[ $status -eq 0 ] || exit 1

forwarding_errors() { grep -c '^Error in forwarding data: ' "$WORK/peer.out"; }
# Idle: the last exchanges of the checks' shell commands are over before the link goes silent.
[ -n "$IDLE" ] && sleep 3
errors_before=$(forwarding_errors)
ip netns exec "$NSP" nft 'add rule inet link in drop; add rule inet link out drop' || exit 1
silent=$(now)
echo "link silent for ${OUTAGE} s${IDLE:+, nothing sent into it}"
if [ -n "$IDLE" ]; then
    # Nothing is sent: only the relay's own probes can find the link silent. The moment its
    # connection to the phone ends is noted.
    dropped=never
    while "$PY" -c 'import sys; sys.exit(float(sys.argv[2]) - float(sys.argv[1]) >= float(sys.argv[3]))' "$silent" "$(now)" "$OUTAGE"; do
        if [ "$dropped" = never ] && [ "$(forwarding_errors)" -gt "$errors_before" ]; then
            dropped=$("$PY" -c 'import sys; print("%.1f" % (float(sys.argv[2]) - float(sys.argv[1])))' "$silent" "$(now)")
        fi
        sleep 0.2
    done
    echo "DROPPED $dropped"
    ok=1
    [ "$dropped" != never ] && ok=0
    check $ok "the idle relayed connection ends while the link is silent (after $dropped s)"
else
    # A command sent into the silence on each address, as a user's would be: its bytes wait for
    # the link, and the system's retransmissions of them back off while it answers nothing.
    HUNG=()
    for serial in "${SERIALS[@]}"; do
        in_a env "${ADB_ENV[@]}" timeout "$OUTAGE" adb -s "$serial" shell echo unanswered >/dev/null 2>&1 &
        HUNG+=($!)
    done
    sleep "$OUTAGE"
    wait "${HUNG[@]}"
fi
ip netns exec "$NSP" nft 'flush chain inet link in; flush chain inet link out' || exit 1
back=$(now)
echo "link back"

# Each address is asked from the link's return on, side by side.
POLLS=()
for i in "${!SERIALS[@]}"; do
    (
        for _ in $(seq 1 1200); do
            if answers "${SERIALS[$i]}"; then
                "$PY" -c 'import sys; print("%.1f" % (float(sys.argv[2]) - float(sys.argv[1])))' "$back" "$(now)"
                exit 0
            fi
            "$PY" -c 'import sys; sys.exit(float(sys.argv[2]) - float(sys.argv[1]) < 120)' "$back" "$(now)" && break
            sleep 0.2
        done
        echo never
    ) >"$WORK/back.${NAMES[$i]}" &
    POLLS+=($!)
done
wait "${POLLS[@]}"

for i in "${!SERIALS[@]}"; do
    echo "BACK ${NAMES[$i]} $(cat "$WORK/back.${NAMES[$i]}")"
done
relay_back=$(cat "$WORK/back.relay")
ok=1
[ "$relay_back" != never ] && "$PY" -c 'import sys; sys.exit(not float(sys.argv[1]) <= float(sys.argv[2]))' "$relay_back" "$LIMIT" && ok=0
check $ok "the relay is \"device\" and answers within $LIMIT s of the link's return (after $relay_back s)"
echo "relay's lines: $(grep -c '^New connection from ' "$WORK/peer.out") connections accepted, $(grep -c '^Error handling client: ' "$WORK/peer.out") dials failed, $(grep -c '^Error in forwarding data: ' "$WORK/peer.out") relayed connections failed"
grep -e '^Error' "$WORK/peer.out" | sort | uniq -c | sed 's/^/  /'
exit $status
