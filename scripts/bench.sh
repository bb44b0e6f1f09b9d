#!/usr/bin/env bash
# Builds and runs the benchmarks: the relay benchmark (the project's relay against a direct
# connection and socat on 127.0.0.1, and adb through the relay against adb direct to an emulated
# phone) and the reply memory benchmark (peak resident memory of one phone-list query).
#   scripts/bench.sh [--quick] [--no-adb] [--part throughput|rtt|parallel|memory|adb|reply-memory]...
# Without --part every part runs; "reply-memory" is the reply memory benchmark, the others are
# parts of the relay benchmark.
set -u
ROOT=$(cd "$(dirname "$0")/.." && pwd)
. "$ROOT/scripts/deps.sh"
need_packages "${BUILD_PACKAGES[@]}" socat
configure_and_build "$ROOT/build/bench" -DCMAKE_BUILD_TYPE=Release -DMORVENTA_BUILD_APP=OFF >/dev/null \
    || { echo "build failed"; exit 1; }

relay_args=()
relay_parts=0
reply_memory=0
any_part=0
while [ $# -gt 0 ]; do
    if [ "$1" = "--part" ] && [ $# -ge 2 ]; then
        any_part=1
        if [ "$2" = "reply-memory" ]; then reply_memory=1; else relay_args+=("$1" "$2"); relay_parts=1; fi
        shift 2
    else
        relay_args+=("$1")
        shift
    fi
done
[ $any_part -eq 0 ] && { reply_memory=1; relay_parts=1; }

status=0
if [ $relay_parts -eq 1 ]; then
    "$ROOT/build/bench/bench/relay_bench" "${relay_args[@]}" || status=1
fi
if [ $reply_memory -eq 1 ]; then
    "$ROOT/build/bench/bench/reply_memory_bench" || status=1
fi
exit $status
