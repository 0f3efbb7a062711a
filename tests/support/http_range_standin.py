#!/usr/bin/env python3
"""HTTP(S) stand-in that serves one file by single byte ranges.

usage: http_range_standin.py FILE [--no-length] [--empty] [--ignore-range]
                             [--status CODE] [--tls CERT KEY] [--log FILE]
                             [--cap SECONDS]

Binds 127.0.0.1 on an ephemeral port and prints the port as its first line.
Every GET path is answered with FILE (keep-alive, Content-Length): a
"Range: bytes=A-B" header gives 206 with Content-Range.  Modes:
  --no-length     no Content-Length; the body ends when the connection closes
  --empty         serve an empty body
  --ignore-range  always 200 with the whole body
  --status CODE   every request is answered CODE with a short text
  --tls CERT KEY  serve HTTPS
  --log FILE      append every request line (with its query) and every header
It may also be used as the upstream of a plain HTTP proxy (absolute-form
request lines are served the same way).  Ends when its standard input closes,
or after 60 s (--cap SECONDS changes that, for benchmarks).
The file's length is taken at start and bodies are sent from a mapping of
the file, so a large file costs no start-up read and no copies: the stand-in
should not be the slow end of a throughput measurement.
"""
import argparse
import http.server
import mmap
import os
import re
import socketserver
import ssl
import sys
import threading

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from standin_life import limit_life  # noqa: E402

CAP = 60.0
LOCK = threading.Lock()
RANGE = re.compile(r"bytes=(\d+)-(\d*)$")


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    disable_nagle_algorithm = True
    args = None
    size = 0
    body = b""  # the file's mapping

    def log_message(self, fmt, *a):
        pass

    def log_request_lines(self):
        if not self.args.log:
            return
        with LOCK, open(self.args.log, "a") as f:
            f.write(self.requestline + "\n")
            for k, v in self.headers.items():
                f.write("%s: %s\n" % (k, v))
            f.write("\n")

    def do_GET(self):
        self.log_request_lines()
        a = self.args
        if a.status:
            body = b"status %d\n" % a.status
            self.send_response(a.status)
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)
            return
        size = 0 if a.empty else self.size
        start, end, code = 0, size, 200
        m = RANGE.match(self.headers.get("Range", ""))
        if m and not a.ignore_range and size:
            start = int(m.group(1))
            end = min(size, int(m.group(2)) + 1) if m.group(2) else size
            if start >= size or end <= start:
                self.send_response(416)
                self.send_header("Content-Range", "bytes */%d" % size)
                self.send_header("Content-Length", "0")
                self.end_headers()
                return
            code = 206
        self.send_response(code)
        if code == 206:
            self.send_header("Content-Range", "bytes %d-%d/%d" % (start, end - 1, size))
        self.send_header("Accept-Ranges", "bytes")
        if a.no_length:
            self.send_header("Connection", "close")
            self.close_connection = True
        else:
            self.send_header("Content-Length", str(end - start))
        self.end_headers()
        try:
            self.wfile.write(self.body[start:end])  # a view of the mapping: no copy
        except OSError:
            self.close_connection = True


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("file")
    ap.add_argument("--no-length", action="store_true")
    ap.add_argument("--empty", action="store_true")
    ap.add_argument("--ignore-range", action="store_true")
    ap.add_argument("--status", type=int)
    ap.add_argument("--tls", nargs=2, metavar=("CERT", "KEY"))
    ap.add_argument("--log")
    ap.add_argument("--cap", type=float, default=CAP)
    args = ap.parse_args()
    limit_life(args.cap)
    Handler.args = args
    with open(args.file, "rb") as f:
        Handler.size = os.fstat(f.fileno()).st_size
        if Handler.size:
            Handler.body = memoryview(mmap.mmap(f.fileno(), 0, prot=mmap.PROT_READ))
    srv = Server(("127.0.0.1", 0), Handler)
    if args.tls:
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(args.tls[0], args.tls[1])
        srv.socket = ctx.wrap_socket(srv.socket, server_side=True)
    print(srv.server_address[1], flush=True)
    srv.serve_forever()


if __name__ == "__main__":
    main()
