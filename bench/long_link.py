#!/usr/bin/env python3
"""adb through the relay against adb straight to the phone, across an emulated internet link.

Each condition gets two network namespaces of its own: the client (adb's server, the relay, the
measuring programs) and the phone (the emulated phone, tools/fake_phone.py, on the namespace's
own address). Each namespace has a tap device on a VDE switch of its own (Debian's vde2), and a
wirefilter joins the two switches: every packet waits half the condition's round trip, +-10 %
(uniformly drawn; packets stay in order), each way, and is lost with the condition's loss in
each direction. The relay (relay_bench --relay-child, that is run_relay_task as the program runs
it) listens on the client's 127.0.0.1 and dials the phone across the link; adb connects to the
relay and, as the direct path, to the phone's endpoint itself, so both cross the same link.

Figures, per path, rounds alternating the paths (the first path of a round changes each round):
  adb shell echo            the adb client's "shell echo hi", median of the round
  interactive stream        an interactive "shell:" taking 64 lines of 1 KiB as 16 writes of
                            4 KiB, each write sent once the phone's echo of the last one is
                            back (adb relays one write at a time and waits for its OKAY)
  push / pull               adb push and pull of one file, MiB/s over all rounds, byte-exact
                            checked
  shell during a push       "shell echo hi" on the same phone while a push runs, median
A condition's time is the median over its rounds (of each round's median where a round has
several samples), its rate the rate over all of its rounds (bytes over seconds). Nothing is asserted: each figure is printed beside its bound (time <= 1.15x
direct, rate >= 0.85x direct), met or not.

  long_link.py --relay-bench PATH [--quick] [--rounds N] [--push-mib N] [--condition RTT[/LOSS]]...
               [--copies N] [--loss-copies N] [--only FIGURE,...] [--serial] [--congestion NAME]
               [--shell-samples N] [--interactive-samples N] [--samples-out FILE]
Conditions default to 40, 40/1, 150, 150/1, 300, 300/1 (round trip in ms / loss in %); they run
at once, each on links of its own (--serial: one after another). --copies N runs N links per
condition and pools their rounds; a lossy condition gets at least --loss-copies links (default
4, 1 with --quick): where a link's few losses fall (a lost last segment costs a retransmission
time-out, hundreds of ms, where a lost segment in the middle costs nearly nothing) swings its
figures far more than anything on the path does. FIGURE: shell, interactive, push, pull,
shell_during_push. --congestion sets the TCP congestion control of both namespaces (one the
system allows there); by default they have the system's, which is printed. --samples-out writes
every sample of every link as JSON. Needs root (network namespaces, tap devices); without it,
or without ip, adb or vde2, it says why and ends 0. A full run takes about 15 minutes, --quick
(one round, 8 MiB, one link per condition) about one.

The worker (--worker) is this program run inside the client namespace; it prints its samples as
one JSON line.
"""

import argparse
import hashlib
import json
import os
import random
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
FAKE_PHONE = os.path.join(HERE, "..", "tools", "fake_phone.py")

CLIENT_ADDRESS = "10.215.0.1"  # every condition has namespaces of its own: the same addresses
PHONE_ADDRESS = "10.215.0.2"
JITTER = 0.10
TIME_BOUND = 1.15
RATE_BOUND = 0.85
DEFAULT_CONDITIONS = ["40", "40/1", "150", "150/1", "300", "300/1"]
FIGURES = ["shell", "interactive", "push", "pull", "shell_during_push"]

# The interactive stream: lines of 1 KiB, written four at a time.
LINE_BYTES = 1024
LINES = 64
LINES_PER_WRITE = 4
PROMPT = b"phone:/ $ "


def condition_name(rtt, loss):
    return "%d ms" % rtt + (", %g %% loss" % loss if loss else "")


def parse_condition(text):
    rtt, _, loss = text.partition("/")
    return int(rtt), float(loss or 0)


# ---- the worker, inside the client namespace ---------------------------------------------------

class AdbError(Exception):
    pass


def recv_exact(sock, n):
    data = bytearray()
    while len(data) < n:
        chunk = sock.recv(n - len(data))
        if not chunk:
            raise AdbError("adb's server closed the connection")
        data += chunk
    return bytes(data)


def adb_stream(adb_port, serial, service):
    """A stream to `service` on the phone `serial`, opened through adb's server."""
    sock = socket.create_connection(("127.0.0.1", adb_port), timeout=120)
    sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    for request in (b"host:transport:" + serial.encode(), service.encode()):
        sock.sendall(b"%04x" % len(request) + request)
        status = recv_exact(sock, 4)
        if status != b"OKAY":
            length = int(recv_exact(sock, 4), 16)
            raise AdbError("%s: %s" % (request.decode(), recv_exact(sock, length).decode()))
    return sock


def interactive_stream(adb_port, serial):
    """Seconds for the 64 lines of the interactive stream, from the first write to the echo of
    the last line."""
    sock = adb_stream(adb_port, serial, "shell:")
    try:
        seen = bytearray()
        while not seen.endswith(PROMPT):
            chunk = sock.recv(65536)
            if not chunk:
                raise AdbError("the shell ended before its prompt")
            seen += chunk
        writes = []
        for w in range(LINES // LINES_PER_WRITE):
            lines = []
            for i in range(LINES_PER_WRITE):
                head = ": %04d " % (w * LINES_PER_WRITE + i)  # ":" does nothing
                lines.append((head + "x" * (LINE_BYTES - len(head) - 1) + "\n").encode())
            writes.append((b"".join(lines), lines[-1][:-1] + b"\r\n"))
        start = time.monotonic()
        seen = bytearray()
        for data, last_echo in writes:
            sock.sendall(data)
            while last_echo not in seen:
                chunk = sock.recv(65536)
                if not chunk:
                    raise AdbError("the shell ended early")
                seen += chunk
            seen = seen[seen.index(last_echo) + len(last_echo):]
        return time.monotonic() - start
    finally:
        sock.close()


class Worker:
    def __init__(self, args):
        self.args = args
        self.home = tempfile.mkdtemp(prefix="home-", dir=args.work)
        self.env = dict(os.environ, HOME=self.home, TMPDIR=self.home)
        self.env.pop("ANDROID_SERIAL", None)
        self.relay = None
        self.server = None
        self.lock = threading.RLock()  # stop() may run in a signal handler on the same thread
        self.stopped = False

    def adb(self, *argv, timeout=120):
        return subprocess.run(["adb"] + list(argv), env=self.env, stdin=subprocess.DEVNULL,
                              stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=timeout)

    def timed_shell(self, serial):
        start = time.monotonic()
        out = self.adb("-s", serial, "shell", "echo", "hi")
        took = time.monotonic() - start
        if b"hi" not in out.stdout:
            raise AdbError("shell echo through %s: %s" % (serial, out.stdout.decode(errors="replace")))
        return took

    def start(self):
        self.relay = subprocess.Popen(
            [self.args.relay_bench, "--relay-child", self.args.endpoint], stdin=subprocess.PIPE,
            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        address = None
        for raw in self.relay.stdout:
            line = raw.decode(errors="replace")
            if "  -  " in line:
                address = line.split("  -  ")[0].strip()
                break
        if not address:
            raise AdbError("the relay listed nothing")
        threading.Thread(target=lambda: [None for _ in self.relay.stdout], daemon=True).start()
        # adb's server runs as a child of this worker ("nodaemon"), so that stop() can end it by
        # its id even when it is still starting.
        for _ in range(5):  # a port taken meanwhile: another one
            self.adb_port = random.choice([p for p in range(20000, 60000) if not 5555 <= p <= 5585])
            self.env["ANDROID_ADB_SERVER_PORT"] = str(self.adb_port)
            with self.lock:
                if self.stopped:
                    raise AdbError("stopped")
                self.server = subprocess.Popen(["adb", "nodaemon", "server"], env=self.env,
                                               stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                               stderr=subprocess.DEVNULL)
            deadline = time.monotonic() + 20
            while self.server.poll() is None and time.monotonic() < deadline:
                try:
                    socket.create_connection(("127.0.0.1", self.adb_port), timeout=1).close()
                    break
                except OSError:
                    time.sleep(0.05)
            if self.server.poll() is None:
                break
        else:
            raise AdbError("adb's server does not start")
        self.serials = {"relay": address, "direct": self.args.endpoint}
        for serial in self.serials.values():
            self.adb("connect", serial)
            deadline = time.monotonic() + 60
            while True:
                out = self.adb("devices").stdout.decode()
                if any(l.split("\t") == [serial, "device"] for l in out.splitlines()):
                    break
                if time.monotonic() > deadline:
                    raise AdbError("%s is not listed as device:\n%s" % (serial, out))
                time.sleep(0.2)

    def stop(self):
        # Held to the end: ending input and a signal may both stop this worker at once, and the
        # second must not end the process while the first is still ending adb's server.
        with self.lock:
            if self.stopped:
                return
            self.stopped = True
            if self.server:
                try:
                    self.adb("kill-server", timeout=20)
                except subprocess.TimeoutExpired:
                    pass
                self.server.terminate()  # by its id, where kill-server did not reach it
                try:
                    self.server.wait(timeout=10)
                except subprocess.TimeoutExpired:
                    self.server.kill()
                    self.server.wait()
            if self.relay:
                self.relay.stdin.close()
                self.relay.terminate()
                self.relay.wait()
            shutil.rmtree(self.home, ignore_errors=True)

    def run(self):
        a = self.args
        figures = set(a.only.split(",")) if a.only else set(FIGURES)
        samples = {p: {f: [] for f in FIGURES} for p in ("relay", "direct")}
        exact = True
        size = a.push_mib << 20
        source = os.path.join(self.home, "push.bin")
        with open(source, "wb") as f:
            f.write(random.Random(7).randbytes(size))
        with open(source, "rb") as f:
            digest = hashlib.sha256(f.read()).hexdigest()
        order = ["relay", "direct"]
        for r in range(a.rounds):
            for path in order if r % 2 == 0 else order[::-1]:
                serial = self.serials[path]
                got = samples[path]
                if "shell" in figures:
                    got["shell"].append([self.timed_shell(serial) for _ in range(a.shell_samples)])
                if "interactive" in figures:
                    got["interactive"].append(
                        [interactive_stream(self.adb_port, serial) for _ in range(a.interactive_samples)])
                if {"push", "pull", "shell_during_push"} & figures:
                    remote = "/data/local/tmp/long-link-" + path
                    during = []
                    start = time.monotonic()
                    push = subprocess.Popen(["adb", "-s", serial, "push", source, remote],
                                            env=self.env, stdin=subprocess.DEVNULL,
                                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
                    if "shell_during_push" in figures:
                        time.sleep(0.3)
                        while push.poll() is None:
                            took = self.timed_shell(serial)
                            if push.poll() is None:
                                during.append(took)
                    push.wait(timeout=1200)
                    got["push"].append(size / 1048576 / (time.monotonic() - start))
                    got["shell_during_push"].append(during)
                    back = os.path.join(self.home, "pull.bin")
                    if os.path.exists(back):
                        os.remove(back)
                    start = time.monotonic()
                    self.adb("-s", serial, "pull", remote, back, timeout=1200)
                    got["pull"].append(size / 1048576 / (time.monotonic() - start))
                    with open(back, "rb") as f:
                        exact = exact and hashlib.sha256(f.read()).hexdigest() == digest
                    self.adb("-s", serial, "shell", "rm", "-f", remote)
        return {"samples": samples, "exact": exact}


def worker_main(args):
    worker = Worker(args)

    def watch_input():  # the orchestrator holds the other end: when it ends, so does this run
        sys.stdin.buffer.read()
        worker.stop()
        os._exit(1)

    threading.Thread(target=watch_input, daemon=True).start()

    def ended(_signum, _frame):
        worker.stop()
        os._exit(1)

    signal.signal(signal.SIGTERM, ended)
    try:
        worker.start()
        result = worker.run()
    except Exception as e:  # reported by the orchestrator beside the condition
        result = {"error": "%s: %s" % (type(e).__name__, e)}
    finally:
        worker.stop()
    sys.stdout.write(json.dumps(result) + "\n")
    return 0


# ---- the links, in the root namespace ----------------------------------------------------------

class Link:
    """Two namespaces joined by an emulated link, the phone on one side. Every process it starts
    has its standard input on a pipe that only this program writes to: a VDE switch and a
    wirefilter end at end of input, so they go with this program even when it dies. They are
    also ended by their ids."""

    def __init__(self, tag, rtt, loss, work, congestion=None):
        self.tag = tag
        self.ns_client = "mv-ll-c-" + tag
        self.ns_phone = "mv-ll-p-" + tag
        self.work = os.path.join(work, tag)
        os.makedirs(self.work)
        self.rtt, self.loss = rtt, loss
        self.congestion = congestion
        self.procs = []
        self.namespaces = []
        self.down_lock = threading.Lock()

    def spawn(self, argv, **kw):
        kw.setdefault("stdout", subprocess.DEVNULL)
        kw.setdefault("stderr", open(os.path.join(self.work, "log"), "ab"))
        with LINKS_LOCK:  # nothing starts once the run is being ended
            if STOPPING:
                raise RuntimeError("the run is being ended")
            p = subprocess.Popen(argv, stdin=subprocess.PIPE, **kw)
            self.procs.append(p)
        return p

    def ip(self, *argv):
        subprocess.run(["ip"] + list(argv), check=True, stdout=subprocess.DEVNULL,
                       stderr=subprocess.PIPE)

    def wait_path(self, path):
        deadline = time.monotonic() + 10
        while not os.path.exists(path):
            if time.monotonic() > deadline:
                raise RuntimeError("%s did not appear" % path)
            time.sleep(0.05)

    def up(self):
        for ns, tap, address, side in ((self.ns_client, "mvllc", CLIENT_ADDRESS, "c"),
                                       (self.ns_phone, "mvllp", PHONE_ADDRESS, "p")):
            with LINKS_LOCK:  # named before it exists, so that ending the run removes it
                if STOPPING:
                    raise RuntimeError("the run is being ended")
                self.namespaces.append(ns)
            self.ip("netns", "add", ns)
            if self.congestion:
                subprocess.run(["ip", "netns", "exec", ns, "sysctl", "-q", "-w",
                                "net.ipv4.tcp_congestion_control=" + self.congestion], check=True)
            switch = os.path.join(self.work, side + ".sw")
            # The switch makes its tap device in the namespace it runs in.
            self.spawn(["ip", "netns", "exec", ns, "vde_switch", "-s", switch, "-t", tap])
            self.wait_path(os.path.join(switch, "ctl"))
            self.ip("-n", ns, "link", "set", "lo", "up")
            deadline = time.monotonic() + 10
            while subprocess.run(["ip", "-n", ns, "link", "show", tap],
                                 stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL).returncode:
                if time.monotonic() > deadline:
                    raise RuntimeError("no tap device %s in %s" % (tap, ns))
                time.sleep(0.05)
            self.ip("-n", ns, "addr", "add", address + "/24", "dev", tap)
            self.ip("-n", ns, "link", "set", tap, "up")
        one_way = self.rtt / 2
        argv = ["wirefilter", "-v", "%s:%s" % (os.path.join(self.work, "c.sw"),
                                               os.path.join(self.work, "p.sw")),
                "-d", "%g+%g" % (one_way, one_way * JITTER)]
        if self.loss:
            argv += ["-l", "%g" % self.loss]
        self.spawn(argv)
        phone = self.spawn(["ip", "netns", "exec", self.ns_phone, sys.executable, FAKE_PHONE,
                            "--address", PHONE_ADDRESS, "--model", "LL-Phone-{i}", "--watch-stdin"],
                           stdout=subprocess.PIPE)
        line = phone.stdout.readline().decode()
        if not line.startswith("PORT "):
            raise RuntimeError("the phone did not start")
        self.endpoint = "%s:%d" % (PHONE_ADDRESS, int(line.split()[1]))

    def down(self):
        # Held to the end, so that an interrupted run that ends the links waits for one that its
        # own thread is ending already.
        with self.down_lock:
            self._down()

    def _down(self):
        with LINKS_LOCK:
            procs, self.procs = self.procs, []
            namespaces, self.namespaces = self.namespaces, []
        for p in reversed(procs):
            try:
                p.stdin.close()
            except OSError:
                pass
            p.terminate()
        for p in procs:
            try:
                p.wait(timeout=10)
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait()
        for ns in namespaces:
            subprocess.run(["ip", "netns", "del", ns], stderr=subprocess.DEVNULL)


LINKS = []
LINKS_LOCK = threading.Lock()
STOPPING = False


def run_condition(tag, rtt, loss, args, work):
    link = Link(tag, rtt, loss, work, args.congestion)
    with LINKS_LOCK:
        LINKS.append(link)
    try:
        link.up()
        argv = ["ip", "netns", "exec", link.ns_client, sys.executable, os.path.abspath(__file__),
                "--worker", "--relay-bench", args.relay_bench, "--endpoint", link.endpoint,
                "--work", link.work, "--rounds", str(args.rounds), "--push-mib", str(args.push_mib),
                "--shell-samples", str(args.shell_samples),
                "--interactive-samples", str(args.interactive_samples)]
        if args.only:
            argv += ["--only", args.only]
        worker = link.spawn(argv, stdout=subprocess.PIPE)
        out = worker.stdout.read()  # its input stays open until it has ended
        worker.wait()
        lines = out.decode().strip().splitlines()
        return json.loads(lines[-1]) if lines else {"error": "the worker printed nothing"}
    except Exception as e:
        return {"error": "%s: %s" % (type(e).__name__, e)}
    finally:
        link.down()


# ---- figures ------------------------------------------------------------------------------------

def median(values):
    return statistics.median(values) if values else float("nan")


def percentile(values, q):
    v = sorted(values)
    return v[min(len(v) - 1, int(q * len(v)))] if v else float("nan")


def figure_of(samples, figure):
    """The condition's figure. A time: the median over rounds of each round's median. A rate: the
    rate over all rounds, their bytes over their seconds. Across a lossy link one transfer runs in
    a fast or a slow mode, about a factor 2 apart, on either path; a median of a few rounds flips
    between the two, the rate over all of them does not."""
    rounds = samples[figure]
    if figure in ("push", "pull"):
        return statistics.harmonic_mean(rounds) if rounds else float("nan")
    per_round = [median(r) for r in rounds if r]
    return median(per_round)


LABELS = {
    "shell": ("adb shell echo", "ms", False),
    "interactive": ("interactive stream", "s", False),
    "push": ("push", "MiB/s", True),
    "pull": ("pull", "MiB/s", True),
    "shell_during_push": ("shell during a push", "ms", False),
}


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--relay-bench", required=True)
    ap.add_argument("--quick", action="store_true")
    ap.add_argument("--rounds", type=int)
    ap.add_argument("--push-mib", type=int)
    ap.add_argument("--shell-samples", type=int)
    ap.add_argument("--interactive-samples", type=int)
    ap.add_argument("--condition", action="append")
    ap.add_argument("--copies", type=int, default=1)
    ap.add_argument("--loss-copies", type=int)
    ap.add_argument("--only")
    ap.add_argument("--serial", action="store_true")
    ap.add_argument("--samples-out")
    ap.add_argument("--congestion")
    ap.add_argument("--worker", action="store_true")
    ap.add_argument("--endpoint")
    ap.add_argument("--work")
    args = ap.parse_args()
    if args.worker:
        return worker_main(args)
    q = args.quick
    args.rounds = args.rounds or (1 if q else 3)
    args.push_mib = args.push_mib or (8 if q else 32)
    args.shell_samples = args.shell_samples or (3 if q else 5)
    args.interactive_samples = args.interactive_samples or (1 if q else 3)
    if args.loss_copies is None:
        args.loss_copies = 1 if q else 4

    print("\nlong links: adb through the relay against adb direct, each phone behind an emulated link")
    reason = None
    if os.geteuid() != 0:
        reason = "network namespaces and tap devices need root"
    elif not os.path.exists("/dev/net/tun"):
        reason = "no /dev/net/tun for the tap devices"
    else:
        for tool, package in (("ip", "iproute2"), ("adb", "adb"), ("vde_switch", "vde2"),
                              ("wirefilter", "vde2")):
            if not shutil.which(tool):
                reason = "no %s (Debian package %s)" % (tool, package)
                break
    if reason:
        print("long links: skipped: " + reason)
        return 0

    conditions = [parse_condition(c) for c in (args.condition or DEFAULT_CONDITIONS)]
    with open("/proc/sys/net/ipv4/tcp_congestion_control") as f:
        system_congestion = f.read().strip()
    print("  TCP congestion control on both sides: %s" % (
        args.congestion or system_congestion + " (the system's)"))
    print("  half the round trip each way +-%d %%, the loss in each direction; %d round%s per link, "
          "relay and direct alternating; %d MiB push and pull" % (
              JITTER * 100, args.rounds, "s" if args.rounds > 1 else "", args.push_mib))
    print("  a lossy link's figures swing with where its losses fall: those conditions run on %d "
          "links at once, their rounds pooled" % max(args.copies, args.loss_copies))
    work = tempfile.mkdtemp(prefix="morventa-longlink-")

    def interrupted(signum, _frame):
        global STOPPING
        with LINKS_LOCK:
            STOPPING = True
            links = list(LINKS)
        for link in links:
            link.down()
        shutil.rmtree(work, ignore_errors=True)
        os._exit(128 + signum)

    signal.signal(signal.SIGTERM, interrupted)
    signal.signal(signal.SIGINT, interrupted)
    started = time.monotonic()
    jobs = []
    for k, (rtt, loss) in enumerate(conditions):
        for c in range(max(args.copies, args.loss_copies) if loss else args.copies):
            jobs.append(((rtt, loss), "%d-%d-%d" % (os.getpid(), k, c)))
    results = {}

    def run(job):
        (rtt, loss), tag = job
        results[tag] = run_condition(tag, rtt, loss, args, work)

    if args.serial:
        for job in jobs:
            run(job)
    else:
        threads = [threading.Thread(target=run, args=(job,)) for job in jobs]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
    elapsed = time.monotonic() - started

    goals = []
    table = {}
    figures = args.only.split(",") if args.only else FIGURES
    for cond in conditions:
        name = condition_name(*cond)
        links = sum(1 for c, _ in jobs if c == cond)
        print("\n%s%s" % (name, " (%d links, %d rounds)" % (links, links * args.rounds)
                           if links > 1 else ""))
        merged = {p: {f: [] for f in FIGURES} for p in ("relay", "direct")}
        exact = True
        for (c, tag) in jobs:
            if c != cond:
                continue
            res = results.get(tag, {})
            if "error" in res:
                print("  failed: " + res["error"] + " (log: %s)" % os.path.join(work, tag, "log"))
                continue
            exact = exact and res["exact"]
            for p in merged:
                for f in FIGURES:
                    merged[p][f].extend(res["samples"][p][f])
        for f in figures:
            label, unit, is_rate = LABELS[f]
            if not merged["relay"][f] or not merged["direct"][f]:
                continue
            scale = 1e3 if unit == "ms" else 1
            relay, direct = figure_of(merged["relay"], f) * scale, figure_of(merged["direct"], f) * scale
            ratio = relay / direct if direct else float("nan")
            print("  %-34s  relay %9.2f  direct %9.2f  %-5s  relay/direct %.2f"
                  % (label, relay, direct, unit, ratio))
            if is_rate and len(merged["relay"][f]) > 3:
                print("    %-32s  %s" % ("rounds (%d each)" % len(merged["relay"][f]), "  ".join(
                    "%s %.2f to %.2f" % (p, min(merged[p][f]), max(merged[p][f]))
                    for p in ("relay", "direct")) + " MiB/s"))
            if f == "interactive":
                every = {p: [x for r in merged[p][f] for x in r] for p in merged}
                if len(every["relay"]) >= 10:
                    print("    %-32s  %s" % ("every sample (%d each)" % len(every["relay"]), "  ".join(
                        "%s median %.2f p90 %.2f p95 %.2f max %.2f s" % (
                            p, median(every[p]), percentile(every[p], 0.9),
                            percentile(every[p], 0.95), max(every[p])) for p in ("relay", "direct"))))
            bound = RATE_BOUND if is_rate else TIME_BOUND
            met = ratio >= bound if is_rate else ratio <= bound
            what = "%s %s %.2fx direct" % (label, ">=" if is_rate else "<=", bound)
            print("    goal %-44s %-22s %s" % (what, "%.2f" % ratio, "met" if met else "NOT met"))
            goals.append(("%s, %s" % (name, what), ratio, met))
            table.setdefault(f, {})[name] = ratio
        if {"push", "pull"} & set(figures):
            print("  push and pull byte-exact: %s" % ("yes" if exact else "NO"))

    if args.samples_out:  # every sample of every link, for a closer look
        with open(args.samples_out, "w") as f:
            json.dump({tag: {"condition": list(c), **results.get(tag, {})} for c, tag in jobs}, f)

    names = [condition_name(*c) for c in conditions]
    print("\nlong links, relay / direct:")
    print("  %-30s" % "figure" + "".join("  %-17s" % n for n in names))
    for f in figures:
        if f in ("pull",):
            continue
        row = table.get(f, {})
        if f == "push":
            cells = ["%.2f / %.2f" % (row.get(n, float("nan")), table.get("pull", {}).get(n, float("nan")))
                     for n in names]
            label = "push / pull (rate)"
        else:
            cells = ["%.2f" % row.get(n, float("nan")) for n in names]
            label = LABELS[f][0]
        print("  %-30s" % label + "".join("  %-17s" % c for c in cells))
    met = sum(1 for g in goals if g[2])
    print("\nlong-link goals of this run: %d of %d met%s" % (
        met, len(goals), "" if met == len(goals) else "; not met: " + ", ".join(
            g[0] for g in goals if not g[2])))
    print("long links took %.0f s" % elapsed)
    shutil.rmtree(work, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
