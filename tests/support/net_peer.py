#!/usr/bin/env python3
"""Loopback peers for the socket tests.

usage: net_peer.py MODE HOST
  tcp-echo   accept one connection and echo everything until the client closes
  tcp-close  accept one connection, send b"bye" and close it
  udp-recv   receive one datagram and print it as hex
The first line on standard output is the bound port.  Every peer gives up after 10 s.
"""
import socket
import sys

LIMIT = 10.0


def main():
    mode, host = sys.argv[1], sys.argv[2]
    if not (host.startswith("127.") or host == "::1"):
        sys.exit("loopback addresses only")
    family = socket.AF_INET6 if ":" in host else socket.AF_INET
    kind = socket.SOCK_DGRAM if mode == "udp-recv" else socket.SOCK_STREAM
    s = socket.socket(family, kind)
    s.settimeout(LIMIT)
    s.bind((host, 0))
    if kind == socket.SOCK_STREAM:
        s.listen(1)
    print(s.getsockname()[1], flush=True)
    if mode == "udp-recv":
        data, _ = s.recvfrom(65536)
        print(data.hex(), flush=True)
        return
    c, _ = s.accept()
    c.settimeout(LIMIT)
    if mode == "tcp-close":
        c.sendall(b"bye")
        c.close()
        return
    while True:
        data = c.recv(65536)
        if not data:
            break
        c.sendall(data)
    c.close()


if __name__ == "__main__":
    main()
