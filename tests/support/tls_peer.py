#!/usr/bin/env python3
"""TLS peers for the TLS client tests, on 127.0.0.1.

usage: tls_peer.py hello-close
         accept connections; read what the client sends first (its hello)
         and close; print "conn N" after each
       tls_peer.py tls11 CERT KEY
         a TLS server limited to TLS 1.1 (ciphers DEFAULT:@SECLEVEL=0);
         print "conn N" after each handshake attempt
The first line on standard output is the port.  Ends when standard input
closes, or after 30 s.
"""
import socket
import ssl
import sys

from standin_life import limit_life


def main():
    limit_life(30.0)
    mode = sys.argv[1]
    srv = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    srv.bind(("127.0.0.1", 0))
    srv.listen(8)
    print(srv.getsockname()[1], flush=True)
    ctx = None
    if mode == "tls11":
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.minimum_version = ssl.TLSVersion.TLSv1
        ctx.maximum_version = ssl.TLSVersion.TLSv1_1
        ctx.set_ciphers("DEFAULT:@SECLEVEL=0")
        ctx.load_cert_chain(sys.argv[2], sys.argv[3])
    n = 0
    while True:
        c, _ = srv.accept()
        c.settimeout(10)
        n += 1
        try:
            if ctx is None:
                c.recv(65536)
            else:
                with ctx.wrap_socket(c, server_side=True) as t:
                    t.recv(1)
        except (OSError, ssl.SSLError):
            pass
        finally:
            c.close()
        print("conn %d" % n, flush=True)


if __name__ == "__main__":
    main()
