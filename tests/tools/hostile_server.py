#!/usr/bin/env python3
"""A web server whose manifest lists what a launcher would refuse, for `check`.

hostile_server.py WORKDIR: serves on 127.0.0.1 and listens on a second port that
stands for an internal service. Writes the two ports to WORKDIR/ports, appends one
line per connection to the internal port to WORKDIR/internal.log, and the bytes
sent for /big to WORKDIR/big.sent.
"""
import http.server
import json
import os
import socket
import sys
import threading

work = sys.argv[1]
internal = socket.socket()
internal.bind(("127.0.0.1", 0))
internal.listen(16)
iport = internal.getsockname()[1]


def record_internal():
    while True:
        conn, _ = internal.accept()
        with open(os.path.join(work, "internal.log"), "a") as log:
            log.write("connection\n")
        conn.close()


threading.Thread(target=record_internal, daemon=True).start()
BIG_SIZE, BIG_SENT = 10, 256 << 20
ZERO = "0" * 64


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def do_HEAD(self):
        self.answer(head=True)

    def do_GET(self):
        self.answer(head=False)

    def answer(self, head):
        port = self.server.server_address[1]
        site = "http://127.0.0.1:%d" % port
        inside = "127.0.0.1:%d" % iport
        if self.path == "/m.json":
            files = [
                ("dict.txt", "dict://%s/d:x" % inside),
                ("gopher.txt", "gopher://%s/_SET%%20pwned%%201" % inside),
                ("file.txt", "file:///etc/hostname"),
                ("foreign.txt", "http://localhost:%d/f" % iport),
                ("redirect.txt", site + "/redirect"),
                ("big.bin", site + "/big"),
            ]
            body = json.dumps({"version": "1", "files": [
                {"path": p, "url": u, "sha256": ZERO, "size": BIG_SIZE} for p, u in files]}).encode()
            self.send_response(200)
            self.send_header("Content-Length", str(len(body)))
            self.send_header("Cache-Control", "no-cache")
            self.end_headers()
            if not head:
                self.wfile.write(body)
        elif self.path == "/redirect":
            self.send_response(302)
            self.send_header("Location", "dict://%s/r:x" % inside)
            self.send_header("Content-Length", "0")
            self.end_headers()
        elif self.path == "/big":
            ranged = self.headers.get("Range")
            self.send_response(206 if ranged else 200)
            if head or ranged:
                self.send_header("Content-Length", "1" if ranged else str(BIG_SIZE))
                if ranged:
                    self.send_header("Content-Range", "bytes %d-%d/%d" % (BIG_SIZE - 1, BIG_SIZE - 1, BIG_SIZE))
                self.end_headers()
                if ranged:
                    self.wfile.write(b"x")
                return
            # Far more than the manifest says, with no length given.
            self.send_header("Connection", "close")
            self.end_headers()
            sent, chunk = 0, b"x" * (1 << 20)
            try:
                while sent < BIG_SENT:
                    self.wfile.write(chunk)
                    sent += len(chunk)
            except OSError:
                pass
            with open(os.path.join(work, "big.sent"), "w") as f:
                f.write(str(sent))
            self.close_connection = True
        else:
            self.send_response(404)
            self.send_header("Content-Length", "0")
            self.end_headers()


server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
with open(os.path.join(work, "ports.tmp"), "w") as f:
    f.write("%d %d\n" % (server.server_address[1], iport))
os.replace(os.path.join(work, "ports.tmp"), os.path.join(work, "ports"))
server.serve_forever()
