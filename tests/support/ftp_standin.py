#!/usr/bin/env python3
"""FTP stand-in over pyftpdlib: one user with read access to a root folder.

usage: ftp_standin.py ROOT USER PASSWORD [--implicit-tls CERT KEY] [--log FILE]

Binds 127.0.0.1 on an ephemeral port (passive data ports on 127.0.0.1 too)
and prints the port as its first line.  --implicit-tls secures the control
connection as soon as it is accepted (implicit FTPS) and the data
connections on PROT P.  --log appends every command the server receives
("CMD arg").  Ends when its standard input closes, or after 60 s.
"""
import argparse
import os
import sys
import threading

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from standin_life import limit_life  # noqa: E402

from pyftpdlib.authorizers import DummyAuthorizer  # noqa: E402
from pyftpdlib.handlers import FTPHandler  # noqa: E402
from pyftpdlib.servers import FTPServer  # noqa: E402

CAP = 60.0
LOCK = threading.Lock()


def logging_handler(base, log):
    class Handler(base):
        def process_command(self, cmd, *args, **kwargs):
            if log:
                with LOCK, open(log, "a") as f:
                    f.write("%s %s\n" % (cmd, args[0] if args else ""))
            return super().process_command(cmd, *args, **kwargs)
    return Handler


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("root")
    ap.add_argument("user")
    ap.add_argument("password")
    ap.add_argument("--implicit-tls", nargs=2, metavar=("CERT", "KEY"))
    ap.add_argument("--log")
    args = ap.parse_args()
    limit_life(CAP)
    auth = DummyAuthorizer()
    auth.add_user(args.user, args.password, args.root, perm="elr")
    if args.implicit_tls:
        from pyftpdlib.handlers import TLS_DTPHandler, TLS_FTPHandler

        class DataChannel(TLS_DTPHandler):
            def readable(self):
                # a client may finish its data-channel handshake before it
                # names the transfer: keep the channel while TLS is set up
                if self._ssl_accepting or self._ssl_want_read:
                    return True
                if not self.receive and not self._initialized:
                    return False
                return self.receive

        class Implicit(TLS_FTPHandler):
            dtp_handler = DataChannel

            def handle(self):
                # implicit FTPS: TLS from the first byte, the banner inside it
                self.secure_connection(self.ssl_context)
                super().handle()

        base = Implicit
        base.certfile, base.keyfile = args.implicit_tls
    else:
        base = FTPHandler
    handler = logging_handler(base, args.log)
    handler.authorizer = auth
    handler.masquerade_address = "127.0.0.1"
    handler.permit_foreign_addresses = False
    srv = FTPServer(("127.0.0.1", 0), handler)
    print(srv.socket.getsockname()[1], flush=True)
    srv.serve_forever(timeout=0.5)


if __name__ == "__main__":
    import logging
    logging.basicConfig(level=logging.DEBUG if os.environ.get("FTP_STANDIN_DEBUG") else logging.CRITICAL)
    main()
