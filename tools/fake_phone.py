#!/usr/bin/env python3
"""Emulated Android phone: the device side of ADB over TCP, as a test peer for the real adb client.

One process serves one or more phones. Each phone listens on 127.0.0.1 (or --address) and speaks the ADB
transport protocol: a 24-byte little-endian header (command, arg0, arg1, data length, data
check, magic = command ^ 0xffffffff) followed by the data. The phone answers the host's CNXN
with its own CNXN at once (no AUTH), so adb lists it as "device". Its banner advertises only
"fixed_push_mkdir": no shell_v2, stat_v2 or ls_v2, which keeps adb on the legacy "shell:"
service and the original sync commands.

Usage:
  fake_phone.py [--port P] [--count K] [--model M] [--name N] [--device D] [--address A]
                [--mode normal|refuse|drop:<N>] [--watch-stdin] [--verbose]

Standard output: one line "PORT <n>" per phone, in phone order, flushed before any connection
is served. Nothing else is written there. Brief logs go to standard error.

  --port P      port of the first phone (default 0: a free port picked by the system; a port
                from 5555 to 5585 is never picked, adb takes those for emulators). With
                --count > 1 the other phones always get system-picked ports.
  --address A   the IPv4 address the phones listen on (default 127.0.0.1): a phone in a network
                namespace of its own listens on that namespace's address, reached across a link.
  --count K     number of phones served by this process (default 1). In --model, --name and
                --device the text "{i}" is replaced by the phone's number (1..K), so
                "--count 3 --model Pixel-{i}" makes Pixel-1, Pixel-2, Pixel-3.
  --mode        normal: serve the protocol. refuse: accept each connection and close it at
                once. drop:<N>: serve normally, but close a connection as soon as N bytes in
                total have been received on it (a message completed within those N bytes is
                still handled).
  --watch-stdin end the process when standard input reaches end of file (a parent that dies
                without stopping its phones does not leave them behind).
  --verbose     also log every stream opened.

Services of a phone:
  shell:<command>  and  exec:<command>
      echo [-n] ARGS, getprop [KEY] (ro.product.model/name/device and a few more), cat PATH,
      ls [PATH], rm [-f] PATH..., sleep SECS, true, pwd, exit; commands separated by ";" or
      "&&". Other commands answer "/system/bin/sh: <cmd>: inaccessible or not found".
      The answer is written, then the stream is closed.
  shell:  (no command)
      a small line-based interactive shell, until "exit" or the host closes the stream.
  sync:
      STAT, LIST, SEND (+DATA chunks, DONE with mtime -> OKAY), RECV (DATA chunks, DONE; FAIL
      for a missing file), QUIT. Files live in memory per phone (shared by all of its
      connections), so a push and a pull are byte-exact for any size.
  anything else is refused with CLSE.
"""

import argparse
import posixpath
import shlex
import signal
import socket
import struct
import sys
import threading
import time
from collections import deque

A_SYNC = 0x434E5953
A_CNXN = 0x4E584E43
A_AUTH = 0x48545541
A_OPEN = 0x4E45504F
A_OKAY = 0x59414B4F
A_CLSE = 0x45534C43
A_WRTE = 0x45545257
A_STLS = 0x534C5453

VERSION = 0x01000001          # from this version on a zero data check is allowed
MAXDATA = 1024 * 1024         # largest message data we accept and send
HEADER = struct.Struct("<6I")
SYNC_HDR = struct.Struct("<4sI")
SYNC_DATA_MAX = 64 * 1024     # largest DATA chunk of the sync protocol
SYNC_PATH_MAX = 1024
FEATURES = "fixed_push_mkdir"

EMULATOR_PORTS = range(5555, 5586)

S_IFDIR = 0o040000
S_IFREG = 0o100000
S_IFMT = 0o170000

DEFAULT_DIRS = (
    "/", "/sdcard", "/data", "/data/local", "/data/local/tmp", "/storage",
    "/storage/emulated", "/storage/emulated/0", "/system", "/system/bin", "/tmp",
)

_log_lock = threading.Lock()
VERBOSE = False


def log(text):
    with _log_lock:
        sys.stderr.write("fake_phone: " + text + "\n")
        sys.stderr.flush()


def command_name(cmd):
    try:
        return struct.pack("<I", cmd).decode("ascii")
    except (UnicodeDecodeError, struct.error):
        return "0x%08x" % cmd


class Dropped(Exception):
    """The connection reached its byte budget (drop mode)."""


# --------------------------------------------------------------------------------------------
# The phone: properties and an in-memory file system shared by all of its connections.
# --------------------------------------------------------------------------------------------

class Phone:
    def __init__(self, index, name, model, device, mode, drop_after):
        self.index = index
        self.name = name
        self.model = model
        self.device = device
        self.mode = mode
        self.drop_after = drop_after
        self.port = 0
        self.lock = threading.Lock()
        self.files = {}             # path -> [bytes, mode, mtime]
        self.dirs = set(DEFAULT_DIRS)
        self.props = {
            "ro.product.model": model,
            "ro.product.name": name,
            "ro.product.device": device,
            "ro.product.manufacturer": "Morventa",
            "ro.product.brand": "morventa",
            "ro.build.version.release": "11",
            "ro.build.version.sdk": "30",
            "ro.serialno": "MV%04d" % index,
        }

    def banner(self):
        return ("device::ro.product.name=%s;ro.product.model=%s;ro.product.device=%s;features=%s"
                % (self.name, self.model, self.device, FEATURES)).encode()

    # Paths are kept absolute and normalised; a relative path is taken from "/".
    @staticmethod
    def norm(path):
        path = posixpath.normpath("/" + path)
        if path.startswith("//"):
            path = "/" + path.lstrip("/")
        return path

    def stat(self, path):
        """(mode, size, mtime); (0, 0, 0) when nothing is there."""
        path = self.norm(path)
        with self.lock:
            f = self.files.get(path)
            if f is not None:
                return f[1], len(f[0]), f[2]
            if path in self.dirs:
                return S_IFDIR | 0o771, 4096, 0
        return 0, 0, 0

    def read(self, path):
        path = self.norm(path)
        with self.lock:
            f = self.files.get(path)
            return None if f is None else f[0]

    def write(self, path, data, mode, mtime):
        """Stores a file, creating its folders. Returns an error text or None."""
        path = self.norm(path)
        with self.lock:
            if path in self.dirs:
                return "%s: Is a directory" % path
            parent = posixpath.dirname(path)
            chain = []
            while parent not in self.dirs:
                if parent in self.files:
                    return "%s: Not a directory" % parent
                chain.append(parent)
                parent = posixpath.dirname(parent)
            self.dirs.update(chain)
            self.files[path] = [bytes(data), S_IFREG | (mode & 0o7777 or 0o644), mtime]
        return None

    def remove(self, path):
        path = self.norm(path)
        with self.lock:
            return self.files.pop(path, None) is not None

    def listdir(self, path):
        """[(name, mode, size, mtime)] or None when `path` is not a folder."""
        path = self.norm(path)
        with self.lock:
            if path not in self.dirs:
                return None
            prefix = path.rstrip("/") + "/"
            out = [(".", S_IFDIR | 0o771, 4096, 0), ("..", S_IFDIR | 0o771, 4096, 0)]
            for d in sorted(self.dirs):
                if d != path and posixpath.dirname(d) == path:
                    out.append((d[len(prefix):], S_IFDIR | 0o771, 4096, 0))
            for p in sorted(self.files):
                if posixpath.dirname(p) == path:
                    f = self.files[p]
                    out.append((p[len(prefix):], f[1], len(f[0]), f[2]))
            return out


# --------------------------------------------------------------------------------------------
# Streams: one per OPEN the host sent. Output is queued and sent one WRTE at a time; the next
# WRTE of a stream goes out when the host has answered the previous one with OKAY.
# --------------------------------------------------------------------------------------------

class Stream:
    def __init__(self, conn, local_id, remote_id):
        self.conn = conn
        self.local_id = local_id
        self.remote_id = remote_id
        self.out = deque()            # memoryviews, or iterators yielding bytes-like pieces
        self.awaiting_ack = False
        self.close_when_done = False
        self.closed = False

    # All methods below run with conn.lock held.
    def start(self):
        pass

    def on_data(self, data):
        pass

    def on_remote_close(self):
        self.closed = True

    def write(self, data):
        if self.closed or not data:
            return
        self.out.append(memoryview(data).cast("B"))
        self._pump()

    def produce(self, pieces):
        """Queues an iterator of bytes-like pieces, pulled only as the host takes them."""
        if self.closed:
            return
        self.out.append(iter(pieces))
        self._pump()

    def finish(self):
        """Closes the stream once everything queued has been taken by the host."""
        self.close_when_done = True
        self._pump()

    def close(self):
        if self.closed:
            return
        self.closed = True
        self.out.clear()
        self.conn.streams.pop(self.local_id, None)
        self.conn.send(A_CLSE, self.local_id, self.remote_id)

    def on_ack(self):
        self.awaiting_ack = False
        self._pump()

    def _pump(self):
        if self.closed or self.awaiting_ack:
            return
        payload = self._take(self.conn.max_send)
        if payload:
            self.awaiting_ack = True
            self.conn.send(A_WRTE, self.local_id, self.remote_id, payload)
        elif self.close_when_done:
            self.close()

    def _take(self, limit):
        parts = []
        size = 0
        out = self.out
        while size < limit and out:
            item = out[0]
            if not isinstance(item, memoryview):
                try:
                    piece = next(item)
                except StopIteration:
                    out.popleft()
                    continue
                if len(piece):
                    out.appendleft(memoryview(piece).cast("B"))
                continue
            room = limit - size
            if len(item) <= room:
                parts.append(item)
                size += len(item)
                out.popleft()
            else:
                parts.append(item[:room])
                out[0] = item[room:]
                size = limit
        return b"".join(parts)


def _split_commands(line):
    """Splits a command line at ";" and "&&" into argument lists (no other shell syntax)."""
    lexer = shlex.shlex(line, posix=True, punctuation_chars=";&|")
    lexer.whitespace_split = True
    commands, current = [], []
    for token in lexer:
        if token in (";", "&&"):
            if current:
                commands.append(current)
            current = []
        else:
            current.append(token)
    if current:
        commands.append(current)
    return commands


class ShellStream(Stream):
    """shell:<command> / exec:<command>, and the interactive "shell:". Each runs in a thread of
    its own so that a "sleep" does not hold up the connection."""

    PROMPT = "phone:/ $ "

    def __init__(self, conn, local_id, remote_id, command, interactive):
        super().__init__(conn, local_id, remote_id)
        self.command = command
        self.interactive = interactive
        self.cancel = threading.Event()
        self.lines = deque()
        self.lines_ready = threading.Condition(conn.lock)
        self.partial = bytearray()

    def start(self):
        threading.Thread(target=self._main, daemon=True,
                         name="shell-%d" % self.local_id).start()

    def on_data(self, data):
        if not self.interactive:
            return  # standard input of a one-shot command is not read
        text = bytes(data).replace(b"\r\n", b"\n").replace(b"\r", b"\n")
        self.write(text.replace(b"\n", b"\r\n"))  # a terminal echoes what is typed
        self.partial += text
        while b"\n" in self.partial:
            line, _, rest = bytes(self.partial).partition(b"\n")
            self.partial = bytearray(rest)
            self.lines.append(line.decode("utf-8", "replace"))
        self.lines_ready.notify_all()

    def on_remote_close(self):
        super().on_remote_close()
        self.cancel.set()
        self.lines_ready.notify_all()

    def _emit(self, text):
        with self.conn.lock:
            self.write(text.encode("utf-8"))

    def _main(self):
        try:
            if not self.interactive:
                out, _ = self.run_line(self.command)
                with self.conn.lock:
                    self.write(out.encode("utf-8"))
                    self.finish()
                return
            self._emit(self.PROMPT)
            while True:
                with self.conn.lock:
                    while not self.lines and not self.cancel.is_set():
                        self.lines_ready.wait()
                    if self.cancel.is_set():
                        return
                    line = self.lines.popleft()
                out, leave = self.run_line(line)
                if leave:
                    with self.conn.lock:
                        self.write(out.encode("utf-8"))
                        self.finish()
                    return
                self._emit(out.replace("\n", "\r\n") + self.PROMPT)
        except OSError:
            pass  # the connection is gone; its reader cleans up

    def run_line(self, line):
        """Returns (output, leave)."""
        try:
            commands = _split_commands(line)
        except ValueError as e:
            return "/system/bin/sh: syntax error: %s\n" % e, False
        out = []
        for argv in commands:
            if argv[0] == "exit":
                return "".join(out), True
            out.append(self.run_command(argv))
            if self.cancel.is_set():
                break
        return "".join(out), False

    def run_command(self, argv):
        phone = self.conn.phone
        name, args = argv[0], argv[1:]
        if name == "echo":
            if args and args[0] == "-n":
                return " ".join(args[1:])
            return " ".join(args) + "\n"
        if name == "getprop":
            if not args:
                return "".join("[%s]: [%s]\n" % kv for kv in sorted(phone.props.items()))
            return phone.props.get(args[0], args[1] if len(args) > 1 else "") + "\n"
        if name in ("true", ":"):
            return ""
        if name == "pwd":
            return "/\n"
        if name == "sleep":
            try:
                self.cancel.wait(float(args[0]) if args else 0.0)
            except ValueError:
                return "sleep: invalid number '%s'\n" % args[0]
            return ""
        if name == "cat":
            out = []
            for path in args:
                data = phone.read(path)
                if data is None:
                    out.append("cat: %s: No such file or directory\n" % path)
                else:
                    out.append(data.decode("utf-8", "replace"))
            return "".join(out)
        if name == "rm":
            out = []
            force = "-f" in args
            for path in (a for a in args if not a.startswith("-")):
                if not phone.remove(path) and not force:
                    out.append("rm: %s: No such file or directory\n" % path)
            return "".join(out)
        if name == "ls":
            out = []
            for path in [a for a in args if not a.startswith("-")] or ["/"]:
                entries = phone.listdir(path)
                if entries is not None:
                    out.extend(e[0] + "\n" for e in entries if e[0] not in (".", ".."))
                elif phone.stat(path)[0]:
                    out.append(path + "\n")
                else:
                    out.append("ls: %s: No such file or directory\n" % path)
            return "".join(out)
        return "/system/bin/sh: %s: inaccessible or not found\n" % name


class SyncStream(Stream):
    """The file-transfer service "sync:" with the original commands. Requests are parsed as they
    arrive, across WRTE boundaries; DATA bodies are copied straight into the file being sent."""

    def __init__(self, conn, local_id, remote_id):
        super().__init__(conn, local_id, remote_id)
        self.hdr = bytearray()
        self.req = None          # (id, arg) of the request whose body is being read
        self.body = None         # where its body goes
        self.need = 0            # body bytes still to come
        self.sending = None      # [path, mode, bytearray, error] between SEND and DONE

    def on_data(self, data):
        pos, end = 0, len(data)
        while pos < end and not self.closed and not self.close_when_done:
            if self.req is None:
                take = min(8 - len(self.hdr), end - pos)
                self.hdr += data[pos:pos + take]
                pos += take
                if len(self.hdr) < 8:
                    return
                rid, arg = SYNC_HDR.unpack(self.hdr)
                self.hdr = bytearray()
                self._begin(rid, arg)
                continue
            take = min(self.need, end - pos)
            self.body += data[pos:pos + take]
            pos += take
            self.need -= take
            if self.need == 0:
                self._complete()

    def _begin(self, rid, arg):
        if rid in (b"STAT", b"LIST", b"SEND", b"RECV"):
            if arg > SYNC_PATH_MAX:
                return self._fail("path too long")
            self.req, self.body, self.need = (rid, arg), bytearray(), arg
        elif rid == b"DATA":
            if self.sending is None:
                return self._fail("DATA outside of SEND")
            if arg > MAXDATA:
                return self._fail("DATA chunk too large")
            self.req, self.body, self.need = (rid, arg), self.sending[2], arg
        elif rid in (b"DONE", b"QUIT"):
            self.req, self.body, self.need = (rid, arg), None, 0
        else:
            return self._fail("unknown sync command %r" % rid)
        if self.need == 0:
            self._complete()

    def _fail(self, message):
        msg = message.encode("utf-8")
        self.write(SYNC_HDR.pack(b"FAIL", len(msg)) + msg)
        self.finish()

    def _complete(self):
        (rid, arg), body = self.req, self.body
        self.req = self.body = None
        phone = self.conn.phone
        if rid == b"STAT":
            mode, size, mtime = phone.stat(body.decode("utf-8", "replace"))
            self.write(b"STAT" + struct.pack("<III", mode, size & 0xFFFFFFFF, mtime & 0xFFFFFFFF))
        elif rid == b"LIST":
            entries = phone.listdir(body.decode("utf-8", "replace")) or []
            parts = []
            for name, mode, size, mtime in entries:
                raw = name.encode("utf-8")
                parts.append(b"DENT" + struct.pack("<IIII", mode, size & 0xFFFFFFFF,
                                                   mtime & 0xFFFFFFFF, len(raw)) + raw)
            parts.append(b"DONE" + bytes(16))
            self.write(b"".join(parts))
        elif rid == b"SEND":
            path_mode = body.decode("utf-8", "replace")
            path, comma, mode = path_mode.rpartition(",")
            if not comma:
                path, mode = path_mode, "0"
            try:
                mode = int(mode)
            except ValueError:
                mode = 0o644
            self.sending = [path, mode, bytearray(), None]
        elif rid == b"DATA":
            pass  # the body went into self.sending already
        elif rid == b"DONE":
            if self.sending is None:
                return self._fail("DONE outside of SEND")
            path, mode, data, _ = self.sending
            self.sending = None
            error = phone.write(path, data, mode, arg)
            if error:
                return self._fail(error)
            self.write(b"OKAY" + bytes(4))
        elif rid == b"RECV":
            path = body.decode("utf-8", "replace")
            data = phone.read(path)
            if data is None:
                reason = "Is a directory" if phone.stat(path)[0] else "No such file or directory"
                return self._fail("%s: %s" % (path, reason))
            self.produce(self._recv_pieces(data))
        elif rid == b"QUIT":
            self.finish()

    @staticmethod
    def _recv_pieces(data):
        view = memoryview(data)
        for off in range(0, len(view), SYNC_DATA_MAX):
            chunk = view[off:off + SYNC_DATA_MAX]
            yield SYNC_HDR.pack(b"DATA", len(chunk))
            yield chunk
        yield SYNC_HDR.pack(b"DONE", 0)


# --------------------------------------------------------------------------------------------
# One host connection: reads messages, dispatches them, and writes replies under one lock.
# --------------------------------------------------------------------------------------------

class Connection:
    def __init__(self, phone, sock, peer):
        self.phone = phone
        self.sock = sock
        self.peer = "%s:%d" % peer[:2]
        self.lock = threading.RLock()
        self.streams = {}
        self.next_id = 1
        self.online = False
        self.max_send = MAXDATA
        self.checksum = True
        self.received = 0
        self.sent = 0

    def send(self, cmd, arg0, arg1, data=b""):
        check = 0
        if data and (self.checksum or len(data) <= 4096):
            check = sum(data) & 0xFFFFFFFF
        self.sock.sendall(HEADER.pack(cmd, arg0, arg1, len(data), check, cmd ^ 0xFFFFFFFF) + data)
        self.sent += HEADER.size + len(data)

    def read_exact(self, n):
        """n bytes, or None at end of stream. Raises Dropped when the byte budget is used up."""
        buf = bytearray(n)
        view = memoryview(buf)
        got = 0
        while got < n:
            want = n - got
            if self.phone.drop_after is not None:
                left = self.phone.drop_after - self.received
                if left <= 0:
                    raise Dropped()
                want = min(want, left)
            k = self.sock.recv_into(view[got:], want)
            if k == 0:
                return None
            got += k
            self.received += k
        return buf

    def run(self):
        reason = "closed by host"
        try:
            if self.phone.drop_after is not None and self.phone.drop_after <= 0:
                raise Dropped()
            while True:
                hdr = self.read_exact(HEADER.size)
                if hdr is None:
                    break
                cmd, arg0, arg1, length, _check, magic = HEADER.unpack(hdr)
                if magic != cmd ^ 0xFFFFFFFF:
                    reason = "bad magic in %s" % command_name(cmd)
                    break
                if length > MAXDATA:
                    reason = "%s with %d bytes of data" % (command_name(cmd), length)
                    break
                data = self.read_exact(length) if length else bytearray()
                if data is None:
                    reason = "closed by host mid-message"
                    break
                with self.lock:
                    self.handle(cmd, arg0, arg1, data)
        except Dropped:
            reason = "dropped after %d bytes" % self.received
        except OSError as e:
            reason = "socket error: %s" % e
        except Exception as e:  # a fault here must not take the phone down
            reason = "internal error: %r" % e
        finally:
            with self.lock:
                for s in list(self.streams.values()):
                    s.on_remote_close()
                self.streams.clear()
            try:
                self.sock.close()
            except OSError:
                pass
            log("phone %d: %s %s (%d bytes in, %d out)"
                % (self.phone.index, self.peer, reason, self.received, self.sent))

    def handle(self, cmd, arg0, arg1, data):
        if cmd == A_CNXN:
            for s in list(self.streams.values()):
                s.on_remote_close()
            self.streams.clear()
            self.online = True
            self.checksum = arg0 < VERSION
            self.max_send = min(arg1, MAXDATA) if arg1 else MAXDATA
            self.send(A_CNXN, VERSION, MAXDATA, self.phone.banner())
        elif not self.online:
            pass  # nothing but CNXN counts before CNXN
        elif cmd == A_OPEN:
            service = bytes(data).split(b"\0", 1)[0].decode("utf-8", "replace")
            local_id = self.next_id
            self.next_id = self.next_id % 0x7FFFFFFF + 1
            stream = self.open_service(service, local_id, arg0)
            if VERBOSE:
                log("phone %d: %s open %r -> %s"
                    % (self.phone.index, self.peer, service, "ok" if stream else "refused"))
            if stream is None:
                self.send(A_CLSE, 0, arg0)
                return
            self.streams[local_id] = stream
            self.send(A_OKAY, local_id, arg0)
            stream.start()
        elif cmd == A_OKAY:
            stream = self.streams.get(arg1)
            if stream is not None and stream.remote_id == arg0:
                stream.on_ack()
        elif cmd == A_WRTE:
            stream = self.streams.get(arg1)
            if stream is None or stream.remote_id != arg0:
                self.send(A_CLSE, arg1, arg0)  # tell the host the stream is gone
                return
            stream.on_data(memoryview(data))
            if not stream.closed:
                self.send(A_OKAY, arg1, arg0)
        elif cmd == A_CLSE:
            stream = self.streams.get(arg1)
            if stream is not None and stream.remote_id == arg0:
                del self.streams[arg1]
                stream.on_remote_close()
        # AUTH, STLS and SYNC are never asked for by this phone; they are ignored.

    def open_service(self, service, local_id, remote_id):
        for prefix in ("shell:", "exec:"):
            if service.startswith(prefix):
                command = service[len(prefix):]
                interactive = prefix == "shell:" and not command.strip()
                return ShellStream(self, local_id, remote_id, command, interactive)
        if service == "sync:":
            return SyncStream(self, local_id, remote_id)
        return None


# --------------------------------------------------------------------------------------------

def listen(port, address="127.0.0.1"):
    """A listening socket on `address`; a system-picked port is never one adb scans."""
    held = []
    try:
        while True:
            s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            if port:
                s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            s.bind((address, port))
            if port or s.getsockname()[1] not in EMULATOR_PORTS:
                s.listen(1024)
                return s
            held.append(s)  # keep it bound so the next pick differs
    finally:
        for h in held:
            h.close()


def serve(phone, listener):
    while True:
        try:
            sock, peer = listener.accept()
        except OSError as e:
            log("phone %d: accept failed: %s" % (phone.index, e))
            time.sleep(0.05)
            continue
        if phone.mode == "refuse":
            log("phone %d: %s:%d refused" % (phone.index, peer[0], peer[1]))
            sock.close()
            continue
        sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        log("phone %d: connection from %s:%d" % (phone.index, peer[0], peer[1]))
        threading.Thread(target=Connection(phone, sock, peer).run, daemon=True,
                         name="conn-%s:%d" % peer[:2]).start()


def parse_mode(text):
    if text in ("normal", "refuse"):
        return text, None
    if text.startswith("drop:"):
        try:
            n = int(text[5:])
        except ValueError:
            n = -1
        if n >= 0:
            return "drop", n
    raise argparse.ArgumentTypeError("mode must be normal, refuse or drop:<N>")


def main():
    global VERBOSE
    ap = argparse.ArgumentParser(description="Emulated Android phone (device side of ADB over TCP)")
    ap.add_argument("--port", type=int, default=0)
    ap.add_argument("--count", type=int, default=1)
    ap.add_argument("--model", default="MV-Phone-{i}")
    ap.add_argument("--name", default="mvphone{i}")
    ap.add_argument("--device", default="mvdev{i}")
    ap.add_argument("--address", default="127.0.0.1")
    ap.add_argument("--mode", type=parse_mode, default=("normal", None))
    ap.add_argument("--watch-stdin", action="store_true")
    ap.add_argument("--verbose", action="store_true")
    args = ap.parse_args()
    VERBOSE = args.verbose
    if args.count < 1:
        ap.error("--count must be at least 1")

    mode, drop_after = args.mode
    phones = []
    for i in range(1, args.count + 1):
        sub = lambda text: text.replace("{i}", str(i))  # noqa: E731
        phone = Phone(i, sub(args.name), sub(args.model), sub(args.device), mode, drop_after)
        listener = listen(args.port if i == 1 else 0, args.address)
        phone.port = listener.getsockname()[1]
        phones.append((phone, listener))

    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
    for phone, _ in phones:
        sys.stdout.write("PORT %d\n" % phone.port)
    sys.stdout.flush()
    for phone, listener in phones:
        log("phone %d (%s) listening on %s:%d, mode %s"
            % (phone.index, phone.model, args.address, phone.port, args.mode[0] if drop_after is None
               else "drop:%d" % drop_after))
        threading.Thread(target=serve, args=(phone, listener), daemon=True,
                         name="accept-%d" % phone.index).start()

    try:
        if args.watch_stdin:
            while sys.stdin.buffer.read(65536):
                pass
        else:
            while True:
                time.sleep(3600)
    except KeyboardInterrupt:
        pass


if __name__ == "__main__":
    main()
