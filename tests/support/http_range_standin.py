#!/usr/bin/env python3
"""HTTP(S) stand-in that serves one file by single byte ranges.

usage: http_range_standin.py FILE [--no-length] [--empty] [--ignore-range]
                             [--status CODE] [--tls CERT KEY] [--log FILE]
                             [--lie MODE [--lie-at OFFSET] [--lie-after N]]
                             [--redirect URL]
                             [--etag TAG] [--last-modified DATE] [--cap SECONDS]

Binds 127.0.0.1 on an ephemeral port and prints the port as its first line.
Every GET path is answered with FILE (keep-alive, Content-Length): a
"Range: bytes=A-B" header gives 206 with Content-Range.  Modes:
  --no-length     no Content-Length; the body ends when the connection closes
  --empty         serve an empty body
  --ignore-range  always 200 with the whole body
  --status CODE   every request is answered CODE with a short text
  --tls CERT KEY  serve HTTPS
  --log FILE      append every request line (with its query) and every header
  --redirect URL  every request is answered 302 with Location: URL (with
                  --lie moved only those from OFFSET on)
  --etag TAG      every answer carries "ETag: TAG"
  --last-modified DATE  every answer carries "Last-Modified: DATE"
  --lie MODE      a hostile server; ranged answers lie from the request whose
                  first byte is OFFSET (--lie-at, default 0) on, and only
                  after the first N requests (--lie-after, default 0):
    shift           Content-Range and bytes of the range 512 bytes earlier
    short-range     Content-Range and bytes of a range 100 bytes shorter
    multipart       a multipart/byteranges answer
    star-range      206 with "Content-Range: bytes */N"
    long-body       Content-Length 100 bytes longer than the Content-Range
    long-chunked    a chunked body 100 bytes longer than the Content-Range
    garbage-after   64 bytes of garbage after the body (keep-alive)
    growing-total   the Content-Range total grows by one with every request
    probe-length    the un-ranged request: 206, Content-Length 1000 bytes over
                    the Content-Range total N, the file padded with zeros to it
    huge-total      every total is 2^62; the un-ranged request is a 206
    huge-length     every total is 2^62; the un-ranged request a 200 with
                    Content-Length 2^62 (only the file's bytes follow)
    replaced        the file was replaced: other bytes (each one inverted),
                    with the ETag and Last-Modified given changed
    moved           answered 302 with Location: the --redirect URL
    gzip            "Content-Encoding: gzip", the range's bytes gzipped and
                    padded with zeros to the range's length (the un-ranged
                    request too when OFFSET is 0)
    huge-header     a header field of 200 KB (the un-ranged request too when
                    OFFSET is 0)
It may also be used as the upstream of a plain HTTP proxy (absolute-form
request lines are served the same way).  Ends when its standard input closes,
or after 60 s (--cap SECONDS changes that, for benchmarks).
The file's length is taken at start and bodies are sent from a mapping of
the file, so a large file costs no start-up read and no copies: the stand-in
should not be the slow end of a throughput measurement.
"""
import argparse
import gzip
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
HUGE = 1 << 62
INVERT = bytes(255 - i for i in range(256))
RANGE_LIES = ("shift", "short-range", "multipart", "star-range", "long-body", "long-chunked", "garbage-after",
              "growing-total")
SIZE_LIES = ("probe-length", "huge-total", "huge-length")
OTHER_LIES = ("replaced", "moved", "gzip", "huge-header")


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    disable_nagle_algorithm = True
    args = None
    size = 0
    body = b""  # the file's mapping
    served = 0  # answers of the growing-total mode
    requests = 0  # requests so far
    changed = False  # the answer under way is of the replaced file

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

    def send_response(self, code, message=None):
        super().send_response(code, message)
        a = self.args
        if a.etag:  # the replaced file's tag: "TAG" becomes "TAG-2"
            tag = a.etag.rstrip('"') + "-2" + '"' * a.etag.endswith('"') if self.changed else a.etag
            self.send_header("ETag", tag)
        if a.last_modified:
            self.send_header("Last-Modified", "Sat, 02 Jan 2100 00:00:00 GMT" if self.changed else a.last_modified)

    def do_GET(self):
        self.log_request_lines()
        a = self.args
        self.changed = False
        m = RANGE.match(self.headers.get("Range", ""))
        with LOCK:
            Handler.requests += 1
            lying = Handler.requests > a.lie_after
        lying = lying and a.lie is not None and (int(m.group(1)) if m else 0) >= a.lie_at
        if a.status:
            body = b"status %d\n" % a.status
            self.send_response(a.status)
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)
            return
        if a.redirect and (a.lie != "moved" or lying):
            self.send_response(302)
            self.send_header("Location", a.redirect)
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        size = 0 if a.empty else self.size
        if a.lie in SIZE_LIES:
            return self.lie_about_size(m, size)
        start, end, code = 0, size, 200
        if m and not a.ignore_range and size:
            start = int(m.group(1))
            end = min(size, int(m.group(2)) + 1) if m.group(2) else size
            if start >= size or end <= start:
                return self.unsatisfiable(size)
            if lying and a.lie in RANGE_LIES:
                return self.lie_about_range(start, end, size)
            code = 206
        body, extra = self.body[start:end], []
        if lying and a.lie == "replaced":
            self.changed = True
            body = bytes(body).translate(INVERT)
        elif lying and a.lie == "gzip":
            z = gzip.compress(bytes(body))[:end - start]
            body = z + bytes(end - start - len(z))
            extra.append(("Content-Encoding", "gzip"))
        elif lying and a.lie == "huge-header":
            extra.append(("X-Filler", "f" * 200000))
        self.send_response(code)
        if code == 206:
            self.send_header("Content-Range", "bytes %d-%d/%d" % (start, end - 1, size))
        self.send_header("Accept-Ranges", "bytes")
        for k, v in extra:
            self.send_header(k, v)
        if a.no_length:
            self.send_header("Connection", "close")
            self.close_connection = True
        else:
            self.send_header("Content-Length", str(end - start))
        self.end_headers()
        self.send_body(body)  # a view of the mapping: no copy unless it lies

    def send_body(self, data):
        try:
            self.wfile.write(data)
        except OSError:
            self.close_connection = True

    def unsatisfiable(self, total):
        self.send_response(416)
        self.send_header("Content-Range", "bytes */%d" % total)
        self.send_header("Content-Length", "0")
        self.end_headers()

    def partial(self, first, last, total, body, length=None, headers=()):
        self.send_response(206)
        if first is not None:
            self.send_header("Content-Range", "bytes %d-%d/%d" % (first, last, total))
        for k, v in headers:
            self.send_header(k, v)
        if length is not None:
            self.send_header("Content-Length", str(length))
        self.end_headers()
        self.send_body(body)

    def lie_about_range(self, start, end, size):
        mode, data = self.args.lie, self.body[start:end]
        if mode == "shift":
            s = max(0, start - 512)
            e = s + (end - start)
            self.partial(s, e - 1, size, self.body[s:e], e - s)
        elif mode == "short-range":
            e = max(start + 1, end - 100)
            self.partial(start, e - 1, size, self.body[start:e], e - start)
        elif mode == "multipart":
            head = ("--zvb\r\nContent-Type: application/octet-stream\r\nContent-Range: bytes %d-%d/%d\r\n\r\n"
                    % (start, end - 1, size)).encode()
            body = head + bytes(data) + b"\r\n--zvb--\r\n"
            self.partial(None, 0, 0, body, len(body), [("Content-Type", "multipart/byteranges; boundary=zvb")])
        elif mode == "star-range":
            self.send_response(206)
            self.send_header("Content-Range", "bytes */%d" % size)
            self.send_header("Content-Length", str(end - start))
            self.end_headers()
            self.send_body(data)
        elif mode == "long-body":
            self.partial(start, end - 1, size, self.body[start:end + 100], len(self.body[start:end + 100]))
        elif mode == "long-chunked":
            more = bytes(self.body[start:end + 100])
            self.partial(start, end - 1, size, b"%x\r\n%s\r\n0\r\n\r\n" % (len(more), more), None,
                         [("Transfer-Encoding", "chunked")])
        elif mode == "garbage-after":
            self.partial(start, end - 1, size, bytes(data) + b"G" * 64, end - start)
        elif mode == "growing-total":
            with LOCK:
                Handler.served += 1
                grown = size + Handler.served
            self.partial(start, end - 1, grown, data, end - start)
        else:
            raise ValueError(mode)

    def lie_about_size(self, m, size):
        mode = self.args.lie
        if mode == "probe-length":
            padded = bytes(self.body[:size]) + bytes(1000)
            if not m:
                return self.partial(0, size - 1, size, padded, size + 1000)
            start = int(m.group(1))
            end = min(size + 1000, int(m.group(2)) + 1)
            if start >= end:
                return self.unsatisfiable(size + 1000)
            return self.partial(start, end - 1, size + 1000, padded[start:end], end - start)
        if not m:
            if mode == "huge-total":
                return self.partial(0, size - 1, HUGE, self.body[:size], size)
            self.send_response(200)
            self.send_header("Content-Length", str(HUGE))
            self.end_headers()
            self.send_body(self.body[:size])
            self.close_connection = True
            return
        start = int(m.group(1))
        end = min(size, int(m.group(2)) + 1)
        if start >= end:
            return self.unsatisfiable(HUGE)
        self.partial(start, end - 1, HUGE, self.body[start:end], end - start)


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
    ap.add_argument("--redirect")
    ap.add_argument("--etag")
    ap.add_argument("--last-modified")
    ap.add_argument("--lie", choices=RANGE_LIES + SIZE_LIES + OTHER_LIES)
    ap.add_argument("--lie-at", type=int, default=0)
    ap.add_argument("--lie-after", type=int, default=0)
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
