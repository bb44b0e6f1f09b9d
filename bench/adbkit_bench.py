#!/usr/bin/env python3
"""npm's adbkit through the relay against adbkit direct, on 127.0.0.1: its `shell echo hi` and its
`readdir`, each call timed, medians (bench/adbkit_calls.js makes the calls).

adbkit talks to adb's server, which talks to the emulated phone (tools/fake_phone.py) over its
connection to the relay (relay_bench --relay-child: run_relay_task as the program runs it) or to
the phone's endpoint itself. The adb client's own `adb shell echo` is timed beside it, both ways.

  adbkit_bench.py --relay-bench PATH [--count N] [--warmup N]
                  [--order alternate|relay-first|direct-first] [--adbkit DIR]
Calls alternate between the paths after 3 calls each that warm up (--order relay-first: all
calls through the relay, then all direct; what that does to the figures shows how much of a
difference a fresh node process's warming up makes). DIR is where adbkit is installed (default build/adbkit, installed there with npm when missing).
Without node or npm, or without adb, it says so and ends 0.
"""

import argparse
import json
import os
import random
import re
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
ADBKIT = "adbkit@2.11.1"


def print_relay_delays(capture, relayed, direct, calls):
    """From a capture on the loopback: how long each byte spent between arriving at the relay and
    leaving it (from the segment that brought its last byte in to the segment that took it on),
    per direction, and how many such crossings one call of each kind made."""
    text = subprocess.run(["tcpdump", "-r", capture, "-nn", "-S", "-tt"], stdout=subprocess.PIPE,
                          stderr=subprocess.DEVNULL).stdout.decode()
    relay_port, phone_port = relayed.split(":")[1], direct.split(":")[1]
    isn = {}      # (src port, dst port) -> first sequence number
    leg = {}      # (src port, dst port) -> [(time, end offset)] of segments that carry data
    relay_side = None  # the relay's own port towards the phone: the first one that dialled it
    for line in text.splitlines():
        m = re.match(r"(\S+) IP [\d.]+\.(\d+) > [\d.]+\.(\d+): Flags \[([^\]]*)\]"
                     r"(?:, seq (\d+)(?::(\d+))?)?", line)
        if not m:
            continue
        t, sp, dp, flags, a, b = m.groups()
        key = (sp, dp)
        if "S" in flags and a:
            isn[key] = int(a)
            if dp == phone_port and relay_side is None:
                relay_side = sp
        elif b and key in isn:
            leg.setdefault(key, []).append((float(t), int(b) - isn[key] - 1))
    if relay_side is None:
        print("  capture: the relay's connection to the phone was not seen")
        return
    client_port = next((sp for sp, dp in isn if dp == relay_port), None)
    pairs = {"to the phone": ((client_port, relay_port), (relay_side, phone_port)),
             "to adb": ((phone_port, relay_side), (relay_port, client_port))}
    for name, (into, out_of) in pairs.items():
        arrivals = leg.get(into, [])
        delays = []
        for t_out, end in leg.get(out_of, []):
            t_in = next((t for t, e in arrivals if e >= end - 1), None)
            if t_in is not None and t_out >= t_in:
                delays.append((t_out - t_in) * 1e6)
        if delays:
            delays.sort()
            print("  in the relay, %-12s %5d segments  %.1f per call  median %.0f us  p90 %.0f us"
                  % (name, len(delays), len(delays) / calls, delays[len(delays) // 2],
                     delays[len(delays) * 9 // 10]))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--relay-bench", required=True)
    ap.add_argument("--count", type=int, default=30)
    ap.add_argument("--adbkit", default=os.path.join(ROOT, "build", "adbkit"))
    ap.add_argument("--warmup", type=int, default=3)
    ap.add_argument("--capture", metavar="FILE")
    ap.add_argument("--order", choices=("alternate", "relay-first", "direct-first"),
                    default="alternate")
    args = ap.parse_args()

    print("\nadbkit: its calls through the relay against direct, on 127.0.0.1")
    for tool, package in (("node", "nodejs"), ("npm", "npm"), ("adb", "adb")):
        if not shutil.which(tool):
            print("adbkit: skipped: no %s (Debian package %s)" % (tool, package))
            return 0
    if not os.path.isdir(os.path.join(args.adbkit, "node_modules", "adbkit")):
        os.makedirs(args.adbkit, exist_ok=True)
        got = subprocess.run(["npm", "install", "--no-audit", "--no-fund", "--prefix", args.adbkit,
                              ADBKIT], stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        if got.returncode:
            print("adbkit: skipped: npm could not install %s:\n%s" % (ADBKIT, got.stdout.decode()))
            return 0

    signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))  # the clean-up below runs then too
    work = tempfile.mkdtemp(prefix="morventa-adbkit-")
    env = dict(os.environ, HOME=work, TMPDIR=work)
    env.pop("ANDROID_SERIAL", None)
    procs = []
    adb_started = False

    def adb(*argv):
        return subprocess.run(["adb"] + list(argv), env=env, stdin=subprocess.DEVNULL,
                              stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=60)

    try:
        phone = subprocess.Popen([sys.executable, os.path.join(ROOT, "tools", "fake_phone.py"),
                                  "--watch-stdin"], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                 stderr=subprocess.DEVNULL)
        procs.append(phone)
        direct = "127.0.0.1:%d" % int(phone.stdout.readline().split()[1])
        relay = subprocess.Popen([args.relay_bench, "--relay-child", direct],
                                 stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                 stderr=subprocess.DEVNULL)
        procs.append(relay)
        relayed = None
        for raw in relay.stdout:
            if b"  -  " in raw:
                relayed = raw.decode().split("  -  ")[0].strip()
                break
        # Its later lines: one per connection it accepts, counted.
        accepted = []

        def count_connections():
            for raw in relay.stdout:
                if raw.startswith(b"New connection from "):
                    accepted.append(time.monotonic())

        threading.Thread(target=count_connections, daemon=True).start()
        # adb's server as a child ("nodaemon"), ended by its id in the end whatever happens.
        for _ in range(5):  # a port taken meanwhile: another one
            port = random.choice([p for p in range(20000, 60000) if not 5555 <= p <= 5585])
            env["ANDROID_ADB_SERVER_PORT"] = str(port)
            server = subprocess.Popen(["adb", "nodaemon", "server"], env=env,
                                      stdin=subprocess.PIPE, stdout=subprocess.DEVNULL,
                                      stderr=subprocess.DEVNULL)
            procs.append(server)
            deadline = time.monotonic() + 20
            while server.poll() is None and time.monotonic() < deadline:
                try:
                    socket.create_connection(("127.0.0.1", port), timeout=1).close()
                    break
                except OSError:
                    time.sleep(0.05)
            if server.poll() is None:
                adb_started = True
                break
        else:
            print("adbkit: failed: adb's server does not start")
            return 1
        serials = {"relay": relayed, "direct": direct}
        capture = None
        if args.capture:
            capture = os.path.abspath(args.capture)
            dump = subprocess.Popen(
                ["tcpdump", "-i", "lo", "-nn", "-s", "128", "-w", capture,
                 "tcp port %s or tcp port %s" % (relayed.split(":")[1], direct.split(":")[1])],
                stdin=subprocess.PIPE, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            procs.append(dump)
            time.sleep(1)
        for serial in serials.values():
            connected = adb("connect", serial).stdout.decode()
            for _ in range(100):
                listing = adb("devices").stdout.decode()
                if (serial + "\tdevice") in listing:
                    break
                time.sleep(0.1)
            else:
                print("adbkit: failed: %s is not listed as device:\n%s%s" % (serial, connected, listing))
                return 1
        time.sleep(0.2)
        attached = len(accepted)
        own = {name: [] for name in serials}
        for i in range(args.count + args.warmup):
            for name, serial in (serials.items() if i % 2 else reversed(serials.items())):
                start = time.monotonic()
                adb("-s", serial, "shell", "echo", "hi")
                if i >= args.warmup:
                    own[name].append((time.monotonic() - start) * 1e3)
        calls = subprocess.run(
            ["node", os.path.join(HERE, "adbkit_calls.js"), env["ANDROID_ADB_SERVER_PORT"],
             str(args.count), str(args.warmup), "alternate" if args.order == "alternate" else "blocks"]
            + ([direct, relayed] if args.order == "direct-first" else [relayed, direct]),
            env=dict(env, NODE_PATH=os.path.join(args.adbkit, "node_modules")),
            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=600)
        if calls.returncode:
            print("adbkit: failed: " + calls.stdout.decode())
            return 1
        times = json.loads(calls.stdout.decode().strip().splitlines()[-1])
        rows = [("adbkit shell echo", {n: times[s]["shell"] for n, s in serials.items()}),
                ("adbkit readdir", {n: times[s]["readdir"] for n, s in serials.items()}),
                ("adb shell echo (the adb client)", own)]
        for label, v in rows:
            m = {n: statistics.median(x) for n, x in v.items()}
            print("  %-34s  relay %8.2f  direct %8.2f  ms (median of %d)  relay/direct %.2f"
                  "  relay adds %.3f ms"
                  % (label, m["relay"], m["direct"], len(v["relay"]), m["relay"] / m["direct"],
                     m["relay"] - m["direct"]))
        if capture:
            time.sleep(0.5)
            dump.terminate()
            dump.wait()
            print_relay_delays(capture, relayed, direct, 3 * (args.count + args.warmup))
        time.sleep(0.2)
        print("  connections the relay accepted: %d for adb's attach, %d during the %d calls"
              % (attached, len(accepted) - attached, 3 * (args.count + args.warmup)))
        return 0
    finally:
        if adb_started:
            adb("kill-server")
        for p in procs:
            p.stdin.close()
            p.terminate()
            try:
                p.wait(timeout=10)
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
