#!/usr/bin/env bash
# Builds and runs the benchmarks: the relay benchmark (the project's relay against a reference
# relay that shows the machine's limit, a direct connection and socat on 127.0.0.1, and adb
# through the relay against adb direct to an emulated phone), the reply memory benchmark (peak
# resident memory of one phone-list query) and the soak (relayed connections opened and closed in
# waves, the relaying process confined to 2 CPUs) and the long links (bench/long_link.py: adb
# through the relay against adb direct, each emulated phone in a network namespace of its own
# behind an emulated internet link; root only) and the load (load_bench: "LOAD TOKEN" in the real
# window under Xvfb, clicked meanwhile, with the real adb and emulated phones, the whole stand
# confined to 2 CPUs; built with the window in build/bench-app, and return_bench: the service
# back after 45 s, no click, and adb_restart_bench: adb's server restarted by another
# tool while the program holds 20 and 200 phones) and the outage (outage_bench: the service silent for
# 120 s from a refresh on, the program stopped for 90 s, with the real adb and emulated phones;
# --outage-seconds N for a longer outage) and the silent link (tests/relay/netns_silent.sh: the
# phone's packets dropped for 60 s, the relay against adb straight to the phone; root only).
#   scripts/bench.sh [--quick] [--no-adb] [--soak-connections N] [--runs N]
#                    [--outage-seconds N]
#                    [--part throughput|rtt|parallel|bulk200|memory|adb|reply-memory|soak|
#                            long-link|load|outage|silent-link|adbkit|cli]...
# "cli" (cli_bench: morventa-cli up beside the window for 200 phones of one token and 50 tokens
# x 4, each a fresh process on 2 CPUs: time to the load's end, resident memory, threads).
# Without --part every part but adbkit runs; "reply-memory" is the reply memory benchmark, "soak"
# the soak, "long-link" the long links, "silent-link" the silent link, "adbkit" npm's adbkit
# through the relay against direct (bench/adbkit_bench.py; adbkit is installed under build/ from
# the npm registry, so it runs only when asked for), the others are parts of the relay benchmark
# (--no-adb leaves out the parts with adb: the relay benchmark's, the long links, the outage and
# the silent link). --runs N runs the relay benchmark N times and ends with each goal's median
# figure. The soak makes 60000 connections (20000 with --quick); the relay's own line per
# connection ("New connection from ...", "Error in forwarding data: ..." for the reset wave) is
# counted by the soak and left out of its output here.
set -u
ROOT=$(cd "$(dirname "$0")/.." && pwd)
. "$ROOT/scripts/deps.sh"
need_packages "${BUILD_PACKAGES[@]}" socat xvfb xdotool
# The long links make network namespaces, which only root can; elsewhere they are skipped.
[ "$(id -u)" -eq 0 ] && need_packages vde2 iproute2 nftables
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
cli=0
any_part=0
quick=0
no_adb=0
soak_connections=""
runs=1
silent_link=0
while [ $# -gt 0 ]; do
    if [ "$1" = "--part" ] && [ $# -ge 2 ]; then
        any_part=1
        case "$2" in
            reply-memory) reply_memory=1 ;;
            soak) soak=1 ;;
            long-link) long_link=1 ;;
            load) load=1 ;;
            silent-link) silent_link=1 ;;
            outage) outage=1 ;;
            adbkit) adbkit=1 ;;
            cli) cli=1 ;;
            *) relay_args+=("$1" "$2"); relay_parts=1 ;;
        esac
        shift 2
    elif [ "$1" = "--outage-seconds" ] && [ $# -ge 2 ]; then
        outage_seconds=$2
        shift 2
    elif [ "$1" = "--runs" ] && [ $# -ge 2 ]; then
        runs=$2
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
[ $any_part -eq 0 ] && { reply_memory=1; relay_parts=1; soak=1; long_link=1; load=1; outage=1; silent_link=1; cli=1; }
[ -n "$soak_connections" ] || { [ $quick -eq 1 ] && soak_connections=20000 || soak_connections=60000; }

status=0
if [ $relay_parts -eq 1 ]; then
    if [ "$runs" -le 1 ]; then
        "$ROOT/build/bench/bench/relay_bench" "${relay_args[@]}" || status=1
    else
        run_logs=()
        for run in $(seq 1 "$runs"); do
            echo "== relay_bench run $run of $runs"
            log=$(mktemp "${TMPDIR:-/tmp}/morventa-bench-XXXXXX")
            run_logs+=("$log")
            "$ROOT/build/bench/bench/relay_bench" "${relay_args[@]}" | tee "$log"
            [ "${PIPESTATUS[0]}" -eq 0 ] || status=1
        done
        # Each goal's figure as the median of the runs (every number in it taken apart), and in
        # how many runs it was met.
        python3 - "${run_logs[@]}" <<'PY'
import re, statistics, sys
runs = []
for path in sys.argv[1:]:
    goals, inside = {}, False
    for line in open(path):
        if line.startswith("goals of this run:"):
            inside = True
            continue
        m = re.match(r"  (.{44}) (.*?)\s+(met|NOT met)$", line.rstrip("\n")) if inside else None
        if m:
            goals[m.group(1).strip()] = (m.group(2).strip(), m.group(3) == "met")
    runs.append(goals)
number = re.compile(r"-?\d+(?:\.\d+)?")
print("\nmedians of %d runs:" % len(runs))
for what in runs[0]:
    seen = [r[what] for r in runs if what in r]
    figures = [f for f, _ in seen]
    values = [[float(x) for x in number.findall(f)] for f in figures]
    text = figures[0]
    if all(len(v) == len(values[0]) for v in values):
        middles = iter(statistics.median(col) for col in zip(*values))
        text = number.sub(lambda m: ("%.2f" if "." in m.group(0) else "%.0f") % next(middles), figures[0])
    print("  %-44s %-38s met in %d of %d" % (what, text, sum(ok for _, ok in seen), len(seen)))
PY
        rm -f "${run_logs[@]}"
    fi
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
if [ $silent_link -eq 1 ] && [ $no_adb -eq 0 ]; then
    echo
    echo "silent link: the phone in a namespace of its own, its packets dropped for 60 s (nftables)"
    echo "with an adb command waiting; the relay's built-in link watch; adb straight to the phone"
    echo "beside it. Goal: the relay \"device\" and answering within 10 s of the link's return."
    if [ "$(id -u)" -ne 0 ]; then
        echo "silent link: skipped, network namespaces need root"
    else
        bash "$ROOT/tests/relay/netns_silent.sh" "$ROOT/build/bench/tests/relay/relay_peer" \
            "$ROOT/tools/fake_phone.py" python3 60 10 built-in direct >"$ROOT/build/bench/silent.log"
        rc=$?
        if [ $rc -eq 77 ]; then
            echo "silent link: skipped, $(grep '^SKIP ' "$ROOT/build/bench/silent.log" | cut -c6-)"
        else
            grep -e '^BACK ' -e '^CHECK ' -e "^relay's lines" "$ROOT/build/bench/silent.log"
            relay_back=$(awk '$1=="BACK" && $2=="relay" {print $3}' "$ROOT/build/bench/silent.log")
            direct_back=$(awk '$1=="BACK" && $2=="direct" {print $3}' "$ROOT/build/bench/silent.log")
            echo "    goal relay back within 10 s of the link's return   relay ${relay_back:-?} s, adb straight ${direct_back:-?} s   $([ $rc -eq 0 ] && echo met || echo 'NOT met')"
            [ $rc -eq 0 ] || status=1
        fi
    fi
fi
if [ $load -eq 1 ]; then
    echo
    if configure_and_build "$ROOT/build/bench-app" -DCMAKE_BUILD_TYPE=Release \
        -DMORVENTA_BUILD_APP=ON >/dev/null; then
        # The whole stand on 2 CPUs, as a user's small computer: the window on a virtual display
        # (Xvfb, clicked with xdotool), the emulated service and phones, adb's server and every
        # adb command the program runs.
        load_on=()
        if command -v taskset >/dev/null && taskset -c 0,1 true 2>/dev/null; then
            load_on=(taskset -c 0,1)
            echo "load: the whole stand (Xvfb, the window, the service, the phones, adb) on CPUs 0 and 1"
        else
            echo "load: CPUs cannot be confined here, running on every CPU"
        fi
        load_platform=(env QT_QPA_PLATFORM=offscreen)
        xvfb_pid=
        if command -v Xvfb >/dev/null && command -v xdotool >/dev/null; then
            xvfb_display=$(mktemp "${TMPDIR:-/tmp}/morventa-bench-xvfb-XXXXXX")
            "${load_on[@]}" Xvfb -displayfd 1 -screen 0 1280x800x24 -nolisten tcp >"$xvfb_display" 2>/dev/null &
            xvfb_pid=$!
            for _ in $(seq 1 100); do [ -s "$xvfb_display" ] && break; sleep 0.1; done
            if [ -s "$xvfb_display" ]; then
                load_platform=(env QT_QPA_PLATFORM=xcb DISPLAY=:$(head -1 "$xvfb_display"))
            else
                echo "load: Xvfb did not start; on the offscreen platform, without real clicks"
            fi
            rm -f "$xvfb_display"
        fi
        load_figures=$(mktemp "${TMPDIR:-/tmp}/morventa-bench-load-XXXXXX")
        # 20 tokens of one phone each, answered after 1 s each; 50 tokens x 4 phones and 200
        # phones of one token, answered at once. Goal: every phone "device" within this many ms.
        while read -r tokens phones delay goal; do
            "${load_platform[@]}" "${load_on[@]}" "$ROOT/build/bench-app/bench/load_bench" \
                --tokens "$tokens" --phones "$phones" --delay "$delay" --goal-ms "$goal" --adb </dev/null \
                | grep -v -e '^{' -e '^Rental service: ' -e '^New connection from ' \
                          -e '  -  ' -e '^null$' -e '^Lỗi$' -e '^connected to ' \
                          -e '^already connected' -e '^\* daemon' -e '^failed to ' \
                          -e '^127\.0\.0\.1:[0-9]*[[:space:]]' -e '^List of devices' -e '^$' \
                | tee -a "$load_figures" | grep -v '^figures: '
            [ "${PIPESTATUS[0]}" -eq 0 ] || status=1
        done <<'CASES'
20 1 1 2500
50 4 0 2000
1 200 0 2000
CASES
        [ -n "$xvfb_pid" ] && { kill "$xvfb_pid" 2>/dev/null; wait "$xvfb_pid" 2>/dev/null; }
        # The three loads side by side.
        python3 - "$load_figures" <<'PY'
import sys
rows = []
for line in open(sys.argv[1]):
    if not line.startswith("figures: "):
        continue
    fields = line.split()[1:]
    row = {"load": fields[0]}
    row.update(field.split("=", 1) for field in fields[1:])
    rows.append(row)
if rows:
    names = {"20x1": "20 tokens x 1", "50x4": "50 tokens x 4", "1x200": "1 token x 200"}
    print()
    print("load side by side            " + "".join("%15s" % names.get(r["load"], r["load"]) for r in rows))
    def line(title, key, unit="ms"):
        cells = []
        for r in rows:
            value = float(r[key])
            cells.append("%15s" % ("-" if value < 0 else "%.0f %s" % (value, unit)))
        print("  %-27s" % title + "".join(cells))
    line("longest wait of a click", "click_wait_ms")
    line("UI thread's longest gap", "gap_ms")
    line("click to the last relay", "last_relay_ms")
    line("click to the last row", "last_row_ms")
    line("click to the last device", "device_ms")
    line("peak threads", "threads", "")
    line("peak child processes", "children", "")
PY
        rm -f "$load_figures"
    else
        echo "load: build failed"
        status=1
    fi
fi
if [ $load -eq 1 ] && [ $no_adb -eq 0 ]; then
    echo
    "$ROOT/build/bench/bench/return_bench" --outage 45 --tokens 1,3,20 </dev/null || status=1
    # adb's server restarted by another tool: every phone attached again, 20 and 200 phones.
    echo
    "$ROOT/build/bench/bench/adb_restart_bench" --phones 20,200 </dev/null | grep '^adb restarted'
    [ "${PIPESTATUS[0]}" -eq 0 ] || status=1
fi
if [ $outage -eq 1 ] && [ $no_adb -eq 0 ]; then
    echo
    "$ROOT/build/bench/bench/outage_bench" --phones 8 --tokens 4 --outage "$outage_seconds" \
        --stopped 90 </dev/null || status=1
fi
if [ $cli -eq 1 ] && [ $no_adb -eq 0 ]; then
    echo
    if configure_and_build "$ROOT/build/bench-app" -DCMAKE_BUILD_TYPE=Release \
        -DMORVENTA_BUILD_APP=ON >/dev/null; then
        cli_cpus=()
        taskset -c 0,1 true 2>/dev/null && cli_cpus=(--cpus 0,1)
        for load_case in "1 200" "50 4"; do
            set -- $load_case
            QT_QPA_PLATFORM=offscreen "$ROOT/build/bench-app/bench/cli_bench" --tokens "$1" \
                --phones "$2" "${cli_cpus[@]}" </dev/null || status=1
        done
    else
        echo "cli: build failed"
        status=1
    fi
fi
if [ $adbkit -eq 1 ]; then
    python3 "$ROOT/bench/adbkit_bench.py" --relay-bench "$ROOT/build/bench/bench/relay_bench" || status=1
fi
exit $status
