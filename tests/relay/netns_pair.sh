# Sourced by the namespace tests: two test hosts made of network namespaces joined by a veth pair.
#
#   make_host_pair NAME SUBNET
#
# makes the namespaces $NSA and $NSB (names holding the caller's PID and NAME), the veth ends $VA
# and $VB with the addresses $ADDR_A and $ADDR_B (SUBNET.<n>.1 and .2, private to the two
# namespaces), and a work folder $WORK. The caller adds the pids of what it starts to PIDS and,
# once host A's adb runs, its environment to ADB_ENV; at exit that adb server is stopped, those
# processes are ended by their id, and the namespaces and the folder are removed. Ends the caller
# with 77 and a SKIP line when namespaces or a veth pair cannot be made here.
PIDS=()
ADB_ENV=()

cleanup_host_pair() {
    local pid
    if [ ${#ADB_ENV[@]} -gt 0 ]; then
        ip netns exec "$NSA" env "${ADB_ENV[@]}" adb kill-server >/dev/null 2>&1
    fi
    for pid in "${PIDS[@]}"; do kill "$pid" 2>/dev/null; done
    for pid in "${PIDS[@]}"; do wait "$pid" 2>/dev/null; done
    ip netns del "$NSA" 2>/dev/null
    ip netns del "$NSB" 2>/dev/null
    rm -rf "$WORK"
}

make_host_pair() {
    local name=$1 subnet=$2
    local n=$(( $$ % 250 + 1 ))
    NSA=mv-$name-a-$$
    NSB=mv-$name-b-$$
    VA=m${name}a$$
    VB=m${name}b$$
    ADDR_A=$subnet.$n.1
    ADDR_B=$subnet.$n.2
    WORK=$(mktemp -d "${TMPDIR:-/tmp}/morventa-$name-XXXXXX")
    trap cleanup_host_pair EXIT

    if ! ip netns add "$NSA" 2>"$WORK/netns.err"; then
        echo "SKIP network namespaces cannot be made here: $(cat "$WORK/netns.err")"
        exit 77
    fi
    ip netns add "$NSB" || exit 1
    ip link add "$VA" type veth peer name "$VB" || { echo "SKIP no veth pair can be made"; exit 77; }
    ip link set "$VA" netns "$NSA" && ip link set "$VB" netns "$NSB" || exit 1
    ip -n "$NSA" addr add "$ADDR_A/24" dev "$VA" && ip -n "$NSB" addr add "$ADDR_B/24" dev "$VB" || exit 1
    local ns
    for ns in "$NSA" "$NSB"; do ip -n "$ns" link set lo up || exit 1; done
    ip -n "$NSA" link set "$VA" up && ip -n "$NSB" link set "$VB" up || exit 1
}
