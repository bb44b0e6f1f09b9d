#!/usr/bin/env python3
"""Starts the tests' peer programs on this (Linux) side for a test program that cannot.

Under Wine a Windows program can start a Linux executable, but gets no process handle, exit code
or output from it. The Windows test programs therefore ask this server, on 127.0.0.1, to run the
peers for them: the emulated service (tools/fake_service.py), the emulated phones
(tools/fake_phone.py), the real adb, openssl's certificate script. A test program finds it through
MORVENTA_TEST_PEERS=127.0.0.1:<port> (scripts/windows-tests.sh starts it and sets that).

Protocol: one JSON object per line each way, one reply per request, in order.
  {"op": "start", "argv": [...], "env": {"NAME": "value" or null}, "stdin": bool,
   "stdout": "pipe" | "discard" | "file", "file": path, "stderr": "discard" | "stdout"}
      -> {"ok": true, "id": pid}  or  {"ok": false, "error": text}
  {"op": "read_line", "id": pid, "timeout_ms": n} -> {"line": text or null, "ended": bool}
  {"op": "write_stdin", "id": pid, "hex": bytes} / {"op": "close_stdin", "id": pid} -> {"ok": bool}
  {"op": "kill", "id": pid} -> {"ok": bool}
  {"op": "wait", "id": pid, "timeout_ms": n} -> {"exit_code": n or null}
  {"op": "run", "argv": [...], "env": {...}, "timeout_ms": n, "stderr": "stdout" | "separate"}
      -> {"started": bool, "exit_code": n, "timed_out": bool, "hex": output, "err_hex": errors}
         (standard output and error together unless "separate", through files: a daemon the
         program leaves behind cannot hold the run open)
  {"op": "which", "name": text} -> {"path": text or null}
  {"op": "exists", "id": pid} -> {"exists": bool}
Every process a connection started is killed (by its pid) when the connection ends, so a test
program that dies leaves nothing running.

Windows paths in arguments, environment values and file names ("C:\\users\\...", "Z:/tmp/...")
are turned into the Linux paths that Wine maps them to, through $WINEPREFIX/dosdevices.

  test_peers.py --port 0 [--wineprefix DIR]   prints "PORT <n>" once it listens
"""

import argparse
import json
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

WINDOWS_PATH = re.compile(r"^([A-Za-z]):[\\/]")


class Paths:
    def __init__(self, prefix):
        self.prefix = prefix

    def to_unix(self, text):
        if not isinstance(text, str):
            return text
        m = WINDOWS_PATH.match(text)
        if not m or not self.prefix:
            return text
        drive = os.path.join(self.prefix, "dosdevices", m.group(1).lower() + ":")
        rest = text[3:].replace("\\", "/")
        return os.path.join(os.path.realpath(drive), rest)


class Child:
    def __init__(self, process):
        self.process = process
        self.lines = []
        self.ended = False
        self.cond = threading.Condition()
        if process.stdout is not None:
            threading.Thread(target=self._read, daemon=True).start()
        else:
            self.ended = True

    def _read(self):
        for raw in iter(self.process.stdout.readline, b""):
            with self.cond:
                self.lines.append(raw)
                self.cond.notify_all()
        with self.cond:
            self.ended = True
            self.cond.notify_all()

    def read_line(self, timeout):
        deadline = time.monotonic() + timeout
        with self.cond:
            while not self.lines and not self.ended:
                left = deadline - time.monotonic()
                if left <= 0:
                    break
                self.cond.wait(left)
            if self.lines:
                raw = self.lines.pop(0)
                text = raw.decode("utf-8", "replace")
                if text.endswith("\n"):
                    text = text[:-1]
                if text.endswith("\r"):
                    text = text[:-1]
                return text, False
            return None, self.ended

    def kill(self):
        if self.process.poll() is None:
            try:
                os.kill(self.process.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass


def environment(paths, changes):
    env = dict(os.environ)
    if paths.prefix:
        # For the peers that find Windows paths in what they read (fake_service.py's scripts).
        env["MORVENTA_WINE_DOSDEVICES"] = os.path.join(paths.prefix, "dosdevices")
    for name, value in (changes or {}).items():
        if value is None:
            env.pop(name, None)
        else:
            env[name] = paths.to_unix(value)
    return env


def run(paths, request):
    argv = [paths.to_unix(a) for a in request["argv"]]
    env = environment(paths, request.get("env"))
    timeout = request.get("timeout_ms", 60000) / 1000.0
    separate = request.get("stderr") == "separate"
    with tempfile.TemporaryFile() as out, tempfile.TemporaryFile() as err:
        try:
            process = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=out,
                                       stderr=err if separate else subprocess.STDOUT, env=env)
        except OSError as error:
            return {"started": False, "exit_code": -1, "timed_out": False,
                    "hex": ("cannot start %s: %s" % (argv[0], error)).encode().hex()}
        timed_out = False
        try:
            code = process.wait(timeout)
        except subprocess.TimeoutExpired:
            os.kill(process.pid, signal.SIGKILL)
            process.wait()
            timed_out = True
            code = -1
        if code < 0:
            code = -1
        out.seek(0)
        err.seek(0)
        return {"started": True, "exit_code": code, "timed_out": timed_out,
                "hex": out.read().hex(), "err_hex": err.read().hex()}


def serve(connection, paths):
    children = {}
    reader = connection.makefile("rb")
    try:
        for raw in reader:
            request = json.loads(raw)
            op = request.get("op")
            reply = {}
            if op == "start":
                stdout = request.get("stdout", "pipe")
                out = subprocess.PIPE if stdout == "pipe" else subprocess.DEVNULL
                opened = None
                if stdout == "file":
                    opened = open(paths.to_unix(request["file"]), "ab")
                    out = opened
                err = subprocess.STDOUT if request.get("stderr") == "stdout" else subprocess.DEVNULL
                try:
                    process = subprocess.Popen(
                        [paths.to_unix(a) for a in request["argv"]],
                        stdin=subprocess.PIPE if request.get("stdin") else subprocess.DEVNULL,
                        stdout=out, stderr=err, env=environment(paths, request.get("env")))
                    children[process.pid] = Child(process)
                    reply = {"ok": True, "id": process.pid}
                except OSError as error:
                    reply = {"ok": False, "error": str(error)}
                finally:
                    if opened:
                        opened.close()
            elif op == "read_line":
                child = children.get(request["id"])
                if child is None:
                    reply = {"line": None, "ended": True}
                else:
                    line, ended = child.read_line(request.get("timeout_ms", 0) / 1000.0)
                    reply = {"line": line, "ended": ended}
            elif op in ("write_stdin", "close_stdin"):
                child = children.get(request["id"])
                ok = child is not None and child.process.stdin is not None
                try:
                    if ok and op == "write_stdin":
                        child.process.stdin.write(bytes.fromhex(request["hex"]))
                        child.process.stdin.flush()
                    elif ok:
                        child.process.stdin.close()
                except OSError:
                    ok = False
                reply = {"ok": ok}
            elif op == "kill":
                child = children.get(request["id"])
                if child:
                    child.kill()
                reply = {"ok": child is not None}
            elif op == "wait":
                child = children.get(request["id"])
                code = None
                if child:
                    try:
                        code = child.process.wait(request.get("timeout_ms", 0) / 1000.0)
                        if code < 0:
                            code = 128 - code
                    except subprocess.TimeoutExpired:
                        code = None
                reply = {"exit_code": code}
            elif op == "run":
                reply = run(paths, request)
            elif op == "which":
                reply = {"path": shutil.which(request["name"])}
            elif op == "exists":
                pid = request["id"]
                child = children.get(pid)
                if child is not None:
                    exists = child.process.poll() is None
                else:
                    try:
                        os.kill(pid, 0)
                        exists = True
                    except OSError:
                        exists = False
                reply = {"exists": exists}
            else:
                reply = {"error": "unknown op %r" % op}
            connection.sendall((json.dumps(reply) + "\n").encode())
    except (OSError, ValueError):
        pass
    finally:
        for child in children.values():
            child.kill()
            try:
                child.process.wait(5)
            except subprocess.TimeoutExpired:
                pass
        connection.close()


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--wineprefix", default=os.environ.get("WINEPREFIX", ""))
    args = parser.parse_args()
    paths = Paths(args.wineprefix)
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", args.port))
    listener.listen(64)
    print("PORT %d" % listener.getsockname()[1], flush=True)
    while True:
        connection, _ = listener.accept()
        threading.Thread(target=serve, args=(connection, paths), daemon=True).start()


if __name__ == "__main__":
    sys.exit(main())
