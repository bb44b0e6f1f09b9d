#!/usr/bin/env bash
# Builds and runs the benchmarks: the relay benchmark (the project's relay against a direct
# connection and socat on 127.0.0.1, and adb through the relay against adb direct to an emulated
# phone), the reply memory benchmark (peak resident memory of one phone-list query) and the soak
# (relayed connections opened and closed in waves, the relaying process confined to 2 CPUs) and
# the long links (bench/long_link.py: adb through the relay against adb direct, each emulated
# phone in a network namespace of its own behind an emulated internet link; root only) and the
# load (load_bench: "LOAD TOKEN" in the real window against a service that answers after a delay,
# the program's side confined to 2 CPUs; built with the window in build/bench-app) and the outage
# (outage_bench: the service silent for 120 s from a refresh on, the program stopped for 90 s,
# with the real adb and emulated phones; --outage-seconds N for a longer outage).
#   scripts/bench.sh [--quick] [--no-adb] [--soak-connections N]
#                    [--outage-seconds N]
#                    [--part throughput|rtt|parallel|memory|adb|reply-memory|soak|long-link|load|outage|adbkit]...
# Without --part every part but adbkit runs; "reply-memory" is the reply memory benchmark, "soak"
# the soak, "long-link" the long links, "adbkit" npm's adbkit through the relay against direct
# (bench/adbkit_bench.py; adbkit is installed under build/ from the npm registry, so it runs only
# when asked for), the others are parts of the relay benchmark (--no-adb leaves out the parts
# with adb: the relay benchmark's, the long links and the outage). The soak makes 60000 connections
# (20000 with --quick); the relay's own line per connection ("New connection from ...", "Error in
# forwarding data: ..." for the reset wave) is counted by the soak and left out of its output here.
set -u
ROOT=$(cd "$(dirname "$0")/.." && pwd)
. "$ROOT/scripts/deps.sh"
need_packages "${BUILD_PACKAGES[@]}" socat
# The long links make network namespaces, which only root can; elsewhere they are skipped.
[ "$(id -u)" -eq 0 ] && need_packages vde2 iproute2
configure_and_build "$ROOT/build/bench" -DCMAKE_BUILD_TYPE=Release -DMORVENTA_BUILD_APP=OFF >/dev/null \
    || { echo "build failed"; exit 1; }

relay_args=()
relay_parts=0
reply_memory=0
soak=0
long_link=0
load=0
outage=0
outage_seconds=120
adbkit=0
any_part=0
quick=0
no_adb=0
soak_connections=""
while [ $# -gt 0 ]; do
    if [ "$1" = "--part" ] && [ $# -ge 2 ]; then
        any_part=1
        case "$2" in
            reply-memory) reply_memory=1 ;;
            soak) soak=1 ;;
            long-link) long_link=1 ;;
            load) load=1 ;;
            outage) outage=1 ;;
            adbkit) adbkit=1 ;;
            *) relay_args+=("$1" "$2"); relay_parts=1 ;;
        esac
        shift 2
    elif [ "$1" = "--outage-seconds" ] && [ $# -ge 2 ]; then
        outage_seconds=$2
        shift 2
    elif [ "$1" = "--soak-connections" ] && [ $# -ge 2 ]; then
        soak_connections=$2
        shift 2
    else
        [ "$1" = "--quick" ] && quick=1
        [ "$1" = "--no-adb" ] && no_adb=1
        relay_args+=("$1")
        shift
    fi
done
[ $any_part -eq 0 ] && { reply_memory=1; relay_parts=1; soak=1; long_link=1; load=1; outage=1; }
[ -n "$soak_connections" ] || { [ $quick -eq 1 ] && soak_connections=20000 || soak_connections=60000; }

status=0
if [ $relay_parts -eq 1 ]; then
    "$ROOT/build/bench/bench/relay_bench" "${relay_args[@]}" || status=1
fi
if [ $reply_memory -eq 1 ]; then
    "$ROOT/build/bench/bench/reply_memory_bench" || status=1
fi
if [ $soak -eq 1 ]; then
    echo
    cpus=""
    if command -v taskset >/dev/null && taskset -c 0,1 true 2>/dev/null; then
        cpus="taskset -c 0,1"
        echo "soak: confined to CPUs 0 and 1"
    else
        echo "soak: taskset cannot confine it here, running on every CPU"
    fi
    $cpus "$ROOT/build/bench/bench/relay_soak" --connections "$soak_connections" \
        | grep -v -e '^New connection from ' -e '^Error in forwarding data: '
    [ "${PIPESTATUS[0]}" -eq 0 ] || status=1
fi
if [ $long_link -eq 1 ] && [ $no_adb -eq 0 ]; then
    long_args=()
    [ $quick -eq 1 ] && long_args+=(--quick)
    python3 "$ROOT/bench/long_link.py" --relay-bench "$ROOT/build/bench/bench/relay_bench" \
        "${long_args[@]}" || status=1
fi
if [ $load -eq 1 ]; then
    echo
    if configure_and_build "$ROOT/build/bench-app" -DCMAKE_BUILD_TYPE=Release \
        -DMORVENTA_BUILD_APP=ON >/dev/null; then
        load_cpus=()
        if command -v taskset >/dev/null && taskset -c 0,1 true 2>/dev/null; then
            load_cpus=(--cpus 0,1)
            echo "load: the program's side confined to CPUs 0 and 1, the emulated service on all"
        else
            echo "load: CPUs cannot be confined here, running on every CPU"
        fi
        # 20 tokens answered after 1 s each; 50 tokens x 4 phones and 200 phones of one token,
        # answered at once.
        while read -r tokens phones delay goal; do
            QT_QPA_PLATFORM=offscreen "$ROOT/build/bench-app/bench/load_bench" --tokens "$tokens" \
                --phones "$phones" --delay "$delay" --goal-ms "$goal" "${load_cpus[@]}" --adb </dev/null \
                | grep -v -e '^{' -e '^Rental service: ' -e '^New connection from ' \
                          -e '  -  ' -e '^null$' -e '^Lỗi$' -e '^connected to ' \
                          -e '^already connected' -e '^\* daemon' -e '^failed to '
            [ "${PIPESTATUS[0]}" -eq 0 ] || status=1
        done <<'CASES'
20 1 1 2500
50 4 0 3000
1 200 0 3000
CASES
    else
        echo "load: build failed"
        status=1
    fi
fi
if [ $outage -eq 1 ] && [ $no_adb -eq 0 ]; then
    echo
    "$ROOT/build/bench/bench/outage_bench" --phones 8 --tokens 4 --outage "$outage_seconds" \
        --stopped 90 </dev/null || status=1
fi
if [ $adbkit -eq 1 ]; then
    python3 "$ROOT/bench/adbkit_bench.py" --relay-bench "$ROOT/build/bench/bench/relay_bench" || status=1
fi
exit $status
