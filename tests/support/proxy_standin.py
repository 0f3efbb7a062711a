#!/usr/bin/env python3
"""Proxy stand-in for the connect tests: HTTP CONNECT, SOCKS4/4a, SOCKS5.

usage: proxy_standin.py (--http | --socks4 | --socks5) --upstream 127.0.0.1:PORT
                        [--user U --password P] [--log FILE]
                        [--method-hex HEX] [--auth-hex HEX] [--reply-hex HEX]

Binds 127.0.0.1 on an ephemeral port and prints the port as its first line.
Every accepted connection runs the handshake of the mode; when the reply
grants it, the connection is tunnelled to the --upstream address (never to
the address the client asked for).  In --http mode a request in absolute
form ("GET http://...") is sent on to the upstream as it stands, and the
rest of that connection is relayed the same way.  The bytes every client sent during its
handshake are appended to the --log file (raw), and one line
"request <hex>" per finished handshake request is printed on standard
output ("host <name>" too for a SOCKS4a name).

Injectable replies (hex): --reply-hex replaces the reply to the request
(the whole HTTP response, the 8-byte SOCKS4 reply, the SOCKS5 connect reply
with its bound address); --method-hex the SOCKS5 method choice; --auth-hex
the SOCKS5 user/password reply.  Each takes a comma-separated list: the
n-th connection uses the n-th item (the last one after the end of the
list); an empty item keeps the normal reply.  --user/--password are the credentials
expected (HTTP Basic, SOCKS4 user id, SOCKS5 sub-negotiation).

Ends when its standard input closes, or after 60 s.
"""
import argparse
import base64
import socket
import sys
import threading

from standin_life import limit_life

CAP = 60.0
LOCK = threading.Lock()


def log_bytes(args, data):
    if args.log and data:
        with LOCK, open(args.log, "ab") as f:
            f.write(data)


def say(line):
    with LOCK:
        print(line, flush=True)


class Conn:
    def __init__(self, sock, args, index):
        self.s = sock
        self.args = args
        self.index = index
        self.got = b""
        self.forward = b""  # an absolute-form request, sent on to the upstream

    def injected(self, option):
        """The injected reply of this connection for an option, or None."""
        if option is None:
            return None
        items = option.split(",")
        item = items[min(self.index, len(items) - 1)]
        return bytes.fromhex(item) if item else None

    def recv_exact(self, n):
        out = b""
        while len(out) < n:
            d = self.s.recv(n - len(out))
            if not d:
                raise EOFError
            out += d
        log_bytes(self.args, out)
        self.got += out
        return out

    def recv_until(self, end):
        out = b""
        while not out.endswith(end):
            out += self.recv_exact(1)
        return out


def relay(a, b):
    try:
        while True:
            d = a.recv(65536)
            if not d:
                break
            b.sendall(d)
    except OSError:
        pass
    try:
        b.shutdown(socket.SHUT_WR)
    except OSError:
        pass


def tunnel(client, args, first=b""):
    host, port = args.upstream.rsplit(":", 1)
    up = socket.create_connection((host, int(port)), timeout=CAP)
    if first:
        up.sendall(first)
    t = threading.Thread(target=relay, args=(up, client), daemon=True)
    t.start()
    relay(client, up)
    t.join(CAP)
    up.close()


def http(c, args):
    head = c.recv_until(b"\r\n\r\n")
    say("request " + head.hex())
    ok = True
    if args.user is not None:
        want = base64.b64encode(("%s:%s" % (args.user, args.password or "")).encode()).decode()
        ok = ("Proxy-Authorization: Basic " + want + "\r\n").encode() in head
    if not head.startswith(b"CONNECT "):
        # a plain HTTP proxy request in absolute form ("GET http://...")
        target = head.split(b" ", 2)[1] if head.count(b" ") >= 2 else b""
        if not ok or not target.startswith(b"http://"):
            c.s.sendall(b"HTTP/1.1 %s\r\nContent-Length: 0\r\n\r\n" %
                        (b"407 Proxy Authentication Required" if not ok else b"400 Bad Request"))
            return False
        c.forward = head
        return True
    reply = c.injected(args.reply_hex)
    if reply is None:
        reply = (b"HTTP/1.1 200 Connection established\r\n\r\n" if ok
                 else b"HTTP/1.1 407 Proxy Authentication Required\r\n\r\n")
    c.s.sendall(reply)
    return reply[9:10] == b"2"


def socks4(c, args):
    req = c.recv_exact(8)
    user = c.recv_until(b"\0")
    if req[4:7] == b"\0\0\0" and req[7] != 0:
        name = c.recv_until(b"\0")
        say("host " + name[:-1].decode(errors="replace"))
    say("request " + c.got.hex())
    granted = args.user is None or user[:-1].decode(errors="replace") == args.user
    reply = c.injected(args.reply_hex)
    if reply is None:
        reply = bytes([0, 90 if granted else 91]) + b"\0" * 6
    c.s.sendall(reply)
    return len(reply) == 8 and reply[1] == 90


def socks5(c, args):
    ver, n = c.recv_exact(2)
    methods = c.recv_exact(n)
    method = c.injected(args.method_hex)
    if method is None:
        if args.user is not None and 2 in methods:
            method = b"\x05\x02"
        elif 0 in methods and args.user is None:
            method = b"\x05\x00"
        else:
            method = b"\x05\xff"
    c.s.sendall(method)
    if method[1:2] == b"\xff":
        return False
    if method[1:2] == b"\x02":
        c.recv_exact(1)
        user = c.recv_exact(c.recv_exact(1)[0])
        pwd = c.recv_exact(c.recv_exact(1)[0])
        good = user.decode(errors="replace") == args.user and pwd.decode(errors="replace") == (args.password or "")
        auth = c.injected(args.auth_hex)
        if auth is None:
            auth = b"\x01\x00" if good else b"\x01\x01"
        c.s.sendall(auth)
        if auth[1:2] != b"\x00":
            return False
    start = len(c.got)
    head = c.recv_exact(4)
    atyp = head[3]
    if atyp == 1:
        c.recv_exact(4)
    elif atyp == 4:
        c.recv_exact(16)
    elif atyp == 3:
        c.recv_exact(c.recv_exact(1)[0])
    c.recv_exact(2)
    say("request " + c.got[start:].hex())
    reply = c.injected(args.reply_hex)
    if reply is None:
        reply = b"\x05\x00\x00\x01" + b"\0" * 6
    c.s.sendall(reply)
    return reply[1:2] == b"\x00"


def serve(sock, args, handler, index):
    sock.settimeout(CAP)
    try:
        conn = Conn(sock, args, index)
        if handler(conn, args):
            tunnel(sock, args, conn.forward)
    except (EOFError, OSError):
        pass
    finally:
        sock.close()


def main():
    ap = argparse.ArgumentParser()
    mode = ap.add_mutually_exclusive_group(required=True)
    mode.add_argument("--http", action="store_const", dest="mode", const=http)
    mode.add_argument("--socks4", action="store_const", dest="mode", const=socks4)
    mode.add_argument("--socks5", action="store_const", dest="mode", const=socks5)
    ap.add_argument("--upstream", required=True)
    ap.add_argument("--user")
    ap.add_argument("--password")
    ap.add_argument("--log")
    ap.add_argument("--method-hex")
    ap.add_argument("--auth-hex")
    ap.add_argument("--reply-hex")
    args = ap.parse_args()
    if not args.upstream.startswith("127."):
        sys.exit("loopback upstream only")
    limit_life(CAP)
    srv = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    srv.bind(("127.0.0.1", 0))
    srv.listen(16)
    print(srv.getsockname()[1], flush=True)
    index = 0
    while True:
        s, _ = srv.accept()
        threading.Thread(target=serve, args=(s, args, args.mode, index), daemon=True).start()
        index += 1


if __name__ == "__main__":
    main()
