# Sourced by demo.sh and windows-e2e.sh: free ports and the emulated peers (phones, the rental
# service) that print "PORT <n>" lines once they listen. Needs PY (python3); every peer started
# is added to PIDS, for the caller's clean-up to end by its id.

# A TCP port of 127.0.0.1 that is free now, outside adb's emulator range 5555-5585.
free_port() {
    "$PY" - <<'PY'
import socket
while True:
    s = socket.socket(); s.bind(("127.0.0.1", 0)); p = s.getsockname()[1]; s.close()
    if not 5555 <= p <= 5585:
        print(p); break
PY
}

# start_peer LOG COMMAND...: starts a test peer, its output in LOG.out and LOG.err.
start_peer() {
    local log=$1
    shift
    "$@" >"$log.out" 2>"$log.err" </dev/null &
    PIDS+=($!)
}

# wait_ports FILE COUNT: prints the ports of the first COUNT "PORT <n>" lines, waiting up to 10 s.
wait_ports() {
    local i
    for i in $(seq 1 100); do
        [ "$(grep -c '^PORT ' "$1" 2>/dev/null)" -ge "$2" ] && break
        sleep 0.1
    done
    grep '^PORT ' "$1" | awk '{print $2}'
}
