#!/usr/bin/env python3
"""SSH stand-in over paramiko: password login of one user, the SFTP
subsystem over a root folder, and the source side of "scp -f PATH" (and "-pf").

usage: ssh_standin.py ROOT USER PASSWORD --pub FILE [--log FILE]

A throwaway ECDSA host key is made at start; its public form ("ecdsa-sha2-nistp256
BASE64") is written to the --pub file before the port is printed.  Binds
127.0.0.1 on an ephemeral port and prints the port as its first line.
--log appends one line per login, exec command and opened file.  Paths are
taken under ROOT.  Ends when its standard input closes, or after 60 s.
"""
import argparse
import os
import socket
import sys
import threading

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from standin_life import limit_life  # noqa: E402

import paramiko  # noqa: E402

CAP = 60.0
LOCK = threading.Lock()
ARGS = None


def log(line):
    if ARGS.log:
        with LOCK, open(ARGS.log, "a") as f:
            f.write(line + "\n")


def local(path):
    """A client path as a path under the root; None when it leaves it."""
    if path.startswith("~"):
        path = path[1:]
    full = os.path.realpath(os.path.join(ARGS.root, path.lstrip("/")))
    root = os.path.realpath(ARGS.root)
    return full if full == root or full.startswith(root + os.sep) else None


class Server(paramiko.ServerInterface):
    def __init__(self):
        self.exec_cmd = None
        self.event = threading.Event()

    def get_allowed_auths(self, username):
        return "password"

    def check_auth_password(self, username, password):
        ok = username == ARGS.user and password == ARGS.password
        log("login %s %s" % (username, "ok" if ok else "refused"))
        return paramiko.AUTH_SUCCESSFUL if ok else paramiko.AUTH_FAILED

    def check_channel_request(self, kind, chanid):
        return paramiko.OPEN_SUCCEEDED if kind == "session" else paramiko.OPEN_FAILED_ADMINISTRATIVELY_PROHIBITED

    def check_channel_exec_request(self, channel, command):
        self.exec_cmd = command.decode(errors="replace")
        log("exec " + self.exec_cmd)
        threading.Thread(target=scp_source, args=(channel, self.exec_cmd), daemon=True).start()
        return True


def scp_source(chan, cmd):
    try:
        parts = cmd.split(" ", 2)
        source = len(parts) == 3 and parts[0] == "scp" and parts[1] in ("-f", "-pf", "-fp")
        path = local(parts[2].strip("'\"")) if source else None
        if path is None or not os.path.isfile(path):
            chan.sendall(b"\x01scp: no such file\n")
            chan.send_exit_status(1)
            return
        with open(path, "rb") as f:
            data = f.read()
        chan.recv(1)
        if "p" in parts[1]:
            st = os.stat(path)
            chan.sendall(b"T%d 0 %d 0\n" % (int(st.st_mtime), int(st.st_atime)))
            chan.recv(1)
        chan.sendall(b"C0644 %d %s\n" % (len(data), os.path.basename(path).encode()))
        chan.recv(1)
        for i in range(0, len(data), 32768):
            chan.sendall(data[i:i + 32768])
        chan.sendall(b"\0")
        chan.recv(1)
        chan.send_exit_status(0)
    except (OSError, EOFError, paramiko.SSHException):
        pass  # the client may stop reading once it has its range
    finally:
        try:
            chan.close()
        except Exception:
            pass


class Handle(paramiko.SFTPHandle):
    def stat(self):
        return paramiko.SFTPAttributes.from_stat(os.fstat(self.readfile.fileno()))


class Sftp(paramiko.SFTPServerInterface):
    def _attrs(self, path, fn):
        p = local(path)
        if p is None:
            return paramiko.SFTP_PERMISSION_DENIED
        try:
            a = paramiko.SFTPAttributes.from_stat(fn(p))
        except OSError as e:
            return paramiko.SFTPServer.convert_errno(e.errno)
        a.filename = os.path.basename(p)
        return a

    def stat(self, path):
        return self._attrs(path, os.stat)

    def lstat(self, path):
        return self._attrs(path, os.lstat)

    def list_folder(self, path):
        p = local(path)
        if p is None:
            return paramiko.SFTP_PERMISSION_DENIED
        try:
            return [self._attrs(os.path.join(path, n), os.lstat) for n in os.listdir(p)]
        except OSError as e:
            return paramiko.SFTPServer.convert_errno(e.errno)

    def open(self, path, flags, attr):
        p = local(path)
        log("open %s" % path)
        if p is None or flags & (os.O_WRONLY | os.O_RDWR):
            return paramiko.SFTP_PERMISSION_DENIED
        try:
            f = open(p, "rb")
        except OSError as e:
            return paramiko.SFTPServer.convert_errno(e.errno)
        h = Handle(flags)
        h.readfile = f
        h.filename = p
        return h


def serve(sock, host_key):
    t = paramiko.Transport(sock)
    t.add_server_key(host_key)
    t.set_subsystem_handler("sftp", paramiko.SFTPServer, Sftp)
    try:
        t.start_server(server=Server())
        while t.is_active():
            t.join(1)
    except (paramiko.SSHException, EOFError, OSError):
        pass
    finally:
        t.close()


def main():
    global ARGS
    ap = argparse.ArgumentParser()
    ap.add_argument("root")
    ap.add_argument("user")
    ap.add_argument("password")
    ap.add_argument("--pub", required=True)
    ap.add_argument("--log")
    ARGS = ap.parse_args()
    limit_life(CAP)
    key = paramiko.ECDSAKey.generate()
    with open(ARGS.pub, "w") as f:
        f.write("%s %s\n" % (key.get_name(), key.get_base64()))
    srv = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    srv.bind(("127.0.0.1", 0))
    srv.listen(16)
    print(srv.getsockname()[1], flush=True)
    while True:
        s, _ = srv.accept()
        threading.Thread(target=serve, args=(s, key), daemon=True).start()


if __name__ == "__main__":
    main()
