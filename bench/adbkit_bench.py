#!/usr/bin/env python3
"""npm's adbkit through the relay against adbkit direct, on 127.0.0.1: its `shell echo hi` and its
`readdir`, each call timed, medians (bench/adbkit_calls.js makes the calls).

adbkit talks to adb's server, which talks to the emulated phone (tools/fake_phone.py) over its
connection to the relay (relay_bench --relay-child: run_relay_task as the program runs it) or to
the phone's endpoint itself. The adb client's own `adb shell echo` is timed beside it, both ways.

  adbkit_bench.py --relay-bench PATH [--count N] [--adbkit DIR]
DIR is where adbkit is installed (default build/adbkit, installed there with npm when missing).
Without node or npm, or without adb, it says so and ends 0.
"""

import argparse
import json
import os
import random
import shutil
import statistics
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
ADBKIT = "adbkit@2.11.1"


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--relay-bench", required=True)
    ap.add_argument("--count", type=int, default=30)
    ap.add_argument("--adbkit", default=os.path.join(ROOT, "build", "adbkit"))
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

    work = tempfile.mkdtemp(prefix="morventa-adbkit-")
    env = dict(os.environ, HOME=work, TMPDIR=work,
               ANDROID_ADB_SERVER_PORT=str(random.choice(
                   [p for p in range(20000, 60000) if not 5555 <= p <= 5585])))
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
        # Its later lines (one per connection) are read and dropped.
        threading.Thread(target=lambda: [None for _ in relay.stdout], daemon=True).start()
        adb("start-server")
        adb_started = True
        serials = {"relay": relayed, "direct": direct}
        for serial in serials.values():
            adb("connect", serial)
            for _ in range(100):
                if (serial + "\tdevice") in adb("devices").stdout.decode():
                    break
                time.sleep(0.1)
        own = {name: [] for name in serials}
        for i in range(args.count + 3):
            for name, serial in (serials.items() if i % 2 else reversed(serials.items())):
                start = time.monotonic()
                adb("-s", serial, "shell", "echo", "hi")
                if i >= 3:
                    own[name].append((time.monotonic() - start) * 1e3)
        calls = subprocess.run(
            ["node", os.path.join(HERE, "adbkit_calls.js"), env["ANDROID_ADB_SERVER_PORT"],
             str(args.count), relayed, direct],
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
                  % (label, m["relay"], m["direct"], len(v["relay"]), m["relay"] / m["direct"]))
        return 0
    finally:
        if adb_started:
            adb("kill-server")
        for p in procs:
            p.stdin.close()
            p.terminate()
            p.wait()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
