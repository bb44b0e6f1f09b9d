# Sourced by demo.sh and windows-e2e.sh: free ports and the emulated peers (phones, the rental
# service) that print "PORT <n>" lines once they listen. Needs ROOT (the checkout) and PY
# (python3); every peer started is added to PIDS, for the caller's clean-up to end by its id.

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

# start_rental_peers DIR MODEL NAME TOKEN1 TOKEN2 EXPIRY2 DAYS2 NOTICE: the peers of a whole run
# of the program: three emulated phones (models Galaxy-<MODEL>1..3, named and listed as
# <NAME>1..3) and the emulated rental service over HTTPS with a throwaway CA (DIR/certs/ca.pem),
# which logs every request in DIR/requests.jsonl. TOKEN1 rents phones 1 and 2 (until 2027-01-15,
# 28 days left), TOKEN2 phone 3 (until EXPIRY2, DAYS2 days left); NOTICE is the service's notice.
# Sets PHONES (the phones' ports) and SERVICE_PORT; when a peer does not start, says why and
# returns 1.
start_rental_peers() {
    local dir=$1 model=$2 name=$3 token1=$4 token2=$5 expiry2=$6 days2=$7 notice=$8
    start_peer "$dir/phones" "$PY" "$ROOT/tools/fake_phone.py" --count 3 \
        --model "Galaxy-$model{i}" --name "$name{i}" --device "$name{i}"
    mapfile -t PHONES < <(wait_ports "$dir/phones.out" 3)
    if [ ${#PHONES[@]} -ne 3 ]; then
        echo "the emulated phones did not start: $(cat "$dir/phones.err")"
        return 1
    fi
    sh "$ROOT/tools/make_test_certs.sh" "$dir/certs" || { echo "making the test certificates failed"; return 1; }
    cat >"$dir/service.json" <<JSON
{
  "tokens": {
    "$token1": {
      "phones": [
        [1, "${model}1", "Samsung", "Galaxy", "127.0.0.1:${PHONES[0]}", "2027-01-15", "ON"],
        [2, "${model}2", "Samsung", "Galaxy", "127.0.0.1:${PHONES[1]}", "2027-01-15", "ON"]
      ],
      "days": 28
    },
    "$token2": {
      "phones": [[3, "${model}3", "Samsung", "Galaxy", "127.0.0.1:${PHONES[2]}", "$expiry2", "ON"]],
      "days": $days2
    }
  },
  "notice": "$notice"
}
JSON
    start_peer "$dir/service" "$PY" "$ROOT/tools/fake_service.py" \
        --cert "$dir/certs/server.pem" --key "$dir/certs/server.key" \
        --script "$dir/service.json" --log "$dir/requests.jsonl"
    SERVICE_PORT=$(wait_ports "$dir/service.out" 1)
    if [ -z "$SERVICE_PORT" ]; then
        echo "the emulated service did not start: $(cat "$dir/service.err")"
        return 1
    fi
}
