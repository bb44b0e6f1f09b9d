#!/usr/bin/env bash
# Builds and runs the relay benchmark: the project's relay against a direct connection and socat
# on 127.0.0.1, and adb through the relay against adb direct to an emulated phone.
#   scripts/bench.sh [--quick] [--no-adb] [--part throughput|rtt|parallel|memory|adb]...
set -u
ROOT=$(cd "$(dirname "$0")/.." && pwd)
. "$ROOT/scripts/deps.sh"
need_packages "${BUILD_PACKAGES[@]}" socat
configure_and_build "$ROOT/build/bench" -DCMAKE_BUILD_TYPE=Release -DMORVENTA_BUILD_APP=OFF >/dev/null \
    || { echo "build failed"; exit 1; }
exec "$ROOT/build/bench/bench/relay_bench" "$@"
