#!/usr/bin/env python3
"""Emulated rental service: the HTTPS form-POST / JSON service that MORVENTA queries.

Python 3 standard library only. Used by the tests (tests/support/service_fixture.h) and the demo.

    fake_service.py --cert server.pem --key server.key --script script.json \
                    [--log requests.jsonl] [--port 0] [--host 127.0.0.1]

Serves HTTPS on --host (127.0.0.1) and --port (0: any free port), one thread per connection.
The first line on standard output is "PORT <n>" (flushed) once it listens; nothing else is
printed there. Make the certificates with tools/make_test_certs.sh. SIGTERM/SIGKILL end it.

Requests: POST /Q7_modun/modun_post.php with a form body, answered by its "t" field:
    t=api-get-maythue&tokensite=<token>   -> {"data": <phones>}
    t=api-get-ngay&tokensite=<token>      -> {"data": [[<token>, <days>, "ok"]]}
                                             or {"data": [<days_row>]} when the token has "days_row"
    t=api-get-thongbao                    -> {"data": [{"content": <notice>}]}
                                             or {"data": [<notice_row>]} when "notice_row" is set
An unknown token (or a query without "tokensite") gets {"error": "token"} (an object without
"data", as a refused token). An unknown "t" or another path gets {"error": "request"}.

Script (--script): a JSON file, read afresh on every request, so a test may rewrite it while the
service runs (write a temporary file and rename it over the script, so no request sees half):
    {
      "tokens": {
        "<token>": {
          "phones":   [[0, "C", "A", "B", "127.0.0.1:5555", 1700000000, "ON"], ...],
                      # sent exactly as given (malformed rows too); missing: []
          "days":     <any JSON>,          # element 1 of the days row; missing: null
          "days_row": [<any>, ...],        # optional: the whole first row of the days reply
          "fault":    null | "<fault>",    # applies to both queries of this token
          "charset":  "iso-8859-1",        # optional, see below
          "content_type": "text/html; charset=\"ISO-8859-1\"",  # optional, see below
          "body":     "<text>"             # optional: sent as the body of both queries in
                                           # place of the JSON reply, exactly as given (encoded
                                           # by "charset", or UTF-8)
        }
      },
      "notice": <any JSON>,                # the notice's "content"; missing: null
      "notice_row": <any JSON>,            # optional: the whole first element of the notice "data"
      "notice_fault": null | "<fault>",    # fault of the notice query
      "default_fault": null | "<fault>",   # fault of every request that has none of its own
                                           # (also unknown tokens)
      "charset": null | "<charset>"        # default charset of every reply
    }
Faults:
    "html"            an HTML error page with status 500
    "status:<code>"   an HTML error page with that HTTP status (a proxy's 502, a 404, ...)
    "empty_data"      {"data": []}
    "array"           a top-level JSON array
    "no_data"         an object without "data"
    "data_not_array"  {"data": {"phone": "not a list"}}
    "data_string"     {"data": "not a list"}
    "bad_utf8"        {"data": "<the byte 0xFF>"} labelled UTF-8 (not valid UTF-8)
    "slow:<seconds>"  the normal answer, after <seconds> (a float)
    "hold:<path>"     the normal answer, once the file <path> exists (looked for every 10 ms,
                      at most 120 s); the request is logged before it is held, so a test sees
                      that the client is waiting and chooses when it gets its answer
    "hang"            never answers; keeps the connection open until the client closes it
                      (or 120 s pass)
    "drop"            closes the connection without answering
Charset: without one, replies are UTF-8 with "Content-Type: application/json" (no charset
parameter). With "charset" the body is encoded in that charset (a Python codec name such as
"iso-8859-1", "windows-1252") and sent as "application/json; charset=<charset>". "content_type"
replaces the Content-Type header verbatim (the body is still encoded by "charset", or UTF-8).

Log (--log): every request is appended as one JSON line, flushed, before it is answered:
    {"method": "POST", "path": "/Q7_modun/modun_post.php",
     "headers": [["Host", "127.0.0.1:1234"], ["Content-Type", "..."], ...],   # in order, as sent
     "body_hex": "743d...",       # the raw body bytes, hex
     "body": "t=...",             # the same decoded as UTF-8 (invalid bytes replaced), for reading
     "form": {"t": "...", "tokensite": "..."}}   # the body parsed as a form (first value per field)
"""

import argparse
import http.server
import json
import os
import re
import socket
import ssl
import sys
import threading
import time
import urllib.parse

WINDOWS_PATH = re.compile(r"^([A-Za-z]):[\\/]")


def local_path(path):
    """A path as this side sees it. For a Windows test program under Wine, whose peers
    tools/test_peers.py starts, a Windows path in a script ("C:\\users\\...") is turned into
    the Linux path Wine maps it to (MORVENTA_WINE_DOSDEVICES, set by test_peers.py)."""
    dosdevices = os.environ.get("MORVENTA_WINE_DOSDEVICES")
    m = WINDOWS_PATH.match(path)
    if not dosdevices or not m:
        return path
    drive = os.path.realpath(os.path.join(dosdevices, m.group(1).lower() + ":"))
    return os.path.join(drive, path[3:].replace("\\", "/"))


SERVICE_PATH = "/Q7_modun/modun_post.php"


class Service(http.server.ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True
    request_queue_size = 64

    def __init__(self, address, context, script_path, log_path):
        super().__init__(address, Handler)
        self.context = context
        self.script_path = script_path
        self.log_path = log_path
        self.log_lock = threading.Lock()

    def handle_error(self, request, client_address):
        # Clients that refuse the certificate or hang up early are part of the tests.
        pass

    def script(self):
        try:
            with open(self.script_path, "r", encoding="utf-8") as f:
                return json.load(f)
        except (OSError, ValueError):
            return {}

    def record(self, entry):
        if not self.log_path:
            return
        line = json.dumps(entry, ensure_ascii=True) + "\n"
        with self.log_lock:
            with open(self.log_path, "a", encoding="ascii") as f:
                f.write(line)
                f.flush()


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "FakeRentalService/1"
    sys_version = ""

    def setup(self):
        # The TLS handshake happens here, in the connection's own thread, so a client that
        # never completes it holds up no one else.
        self.request.settimeout(30)
        self.request = self.server.context.wrap_socket(self.request, server_side=True)
        self.request.settimeout(None)
        super().setup()

    def finish(self):
        try:
            super().finish()
        finally:
            self.request.close()

    def log_message(self, format, *args):
        pass

    def do_GET(self):
        self.answer({"error": "request"}, 404)

    def do_POST(self):
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length > 0 else b""
        form = {}
        for name, value in urllib.parse.parse_qsl(body.decode("utf-8", "replace"),
                                                  keep_blank_values=True):
            form.setdefault(name, value)
        self.server.record({
            "method": self.command,
            "path": self.path,
            "headers": [[name, value] for name, value in self.headers.items()],
            "body_hex": body.hex(),
            "body": body.decode("utf-8", "replace"),
            "form": form,
        })

        script = self.server.script()
        if not isinstance(script, dict):
            script = {}
        tokens = script.get("tokens") or {}
        query = form.get("t")
        charset = script.get("charset")
        content_type = script.get("content_type")
        if self.path != SERVICE_PATH or query not in ("api-get-maythue", "api-get-ngay",
                                                      "api-get-thongbao"):
            fault, reply = script.get("default_fault"), {"error": "request"}
        elif query == "api-get-thongbao":
            fault = script.get("notice_fault") or script.get("default_fault")
            if "notice_row" in script:
                reply = {"data": [script["notice_row"]]}
            else:
                reply = {"data": [{"content": script.get("notice")}]}
        else:
            token = form.get("tokensite")
            entry = tokens.get(token) if token is not None else None
            if not isinstance(entry, dict):
                fault, reply = script.get("default_fault"), {"error": "token"}
            else:
                fault = entry.get("fault") or script.get("default_fault")
                charset = entry.get("charset", charset)
                content_type = entry.get("content_type", content_type)
                if isinstance(entry.get("body"), str) and not fault:
                    self.send_bytes(200, content_type or (
                        "application/json; charset=" + charset if charset else "application/json"),
                        entry["body"].encode(charset or "utf-8"))
                    return
                if query == "api-get-maythue":
                    reply = {"data": entry.get("phones", [])}
                elif "days_row" in entry:
                    reply = {"data": [entry["days_row"]]}
                else:
                    reply = {"data": [[token, entry.get("days"), "ok"]]}
        self.respond(fault, reply, charset, content_type)

    def respond(self, fault, reply, charset, content_type):
        status = 200
        if isinstance(fault, str) and fault.startswith("slow:"):
            time.sleep(float(fault[5:]))
            fault = None
        if isinstance(fault, str) and fault.startswith("hold:"):
            deadline = time.monotonic() + 120
            held = local_path(fault[5:])
            while not os.path.exists(held) and time.monotonic() < deadline:
                time.sleep(0.01)
            fault = None
        if fault == "hang":
            self.hang()
            return
        if fault == "drop":
            self.close_connection = True
            try:
                self.request.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            return
        if fault == "html":
            fault = "status:500"
        if isinstance(fault, str) and fault.startswith("status:"):
            code = int(fault[7:])
            page = "<html><head><title>%d Error</title></head><body><h1>Error %d</h1></body>" \
                   "</html>" % (code, code)
            self.send_bytes(code, "text/html; charset=utf-8", page.encode("utf-8"))
            return
        if fault == "bad_utf8":
            self.send_bytes(200, "application/json; charset=utf-8", b'{"data": "\xff"}')
            return
        if fault == "empty_data":
            reply = {"data": []}
        elif fault == "array":
            reply = [{"data": [1, 2, 3]}]
        elif fault == "no_data":
            reply = {"error": "no data"}
        elif fault == "data_not_array":
            reply = {"data": {"phone": "not a list"}}
        elif fault == "data_string":
            reply = {"data": "not a list"}
        self.answer(reply, status, charset, content_type)

    def answer(self, reply, status=200, charset=None, content_type=None):
        text = json.dumps(reply, ensure_ascii=False)
        if charset:
            body = text.encode(charset)
            header = "application/json; charset=" + charset
        else:
            body = text.encode("utf-8")
            header = "application/json"
        self.send_bytes(status, content_type or header, body)

    def send_bytes(self, status, content_type, body):
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)
        self.wfile.flush()

    def hang(self):
        self.close_connection = True
        self.request.settimeout(1.0)
        deadline = time.monotonic() + 120
        while time.monotonic() < deadline:
            try:
                if not self.request.recv(1024):
                    return  # the client closed the connection
            except socket.timeout:
                continue
            except (OSError, ssl.SSLError):
                return


def main():
    parser = argparse.ArgumentParser(description="Emulated rental service (HTTPS).")
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--cert", required=True)
    parser.add_argument("--key", required=True)
    parser.add_argument("--script", required=True)
    parser.add_argument("--log", default="")
    args = parser.parse_args()

    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(args.cert, args.key)
    server = Service((args.host, args.port), context, args.script, args.log)
    sys.stdout.write("PORT %d\n" % server.server_address[1])
    sys.stdout.flush()
    try:
        server.serve_forever(poll_interval=0.2)
    except KeyboardInterrupt:
        pass


if __name__ == "__main__":
    main()
