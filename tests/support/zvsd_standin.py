#!/usr/bin/env python3
"""A small stand-in for the remote file service daemon, for tests only.

It binds 127.0.0.1 (an ephemeral port unless --port is given), prints the
port as its first line, serves every connection in a thread and writes one
JSON line per connection event and per request to --log.  It exits when its
standard input closes and after --time-cap seconds.  Only the standard
library, zvmsg.py and the LZ4 helpers of zvz_layout.py are used; packed data
of the client is decoded with one `lz4 -d` per packed request.

--lie MODE makes it a hostile server whose answers do not fit what was
asked (every time, or once with --lie-once; reads from the one whose
offset is at least --lie-at on):
  digest-refuse   a digest fetch (command 10105 of request 8) answered with an error
  digest-short    a digest fetch answered with its first 3 bytes
  digest-long     a digest fetch answered with 4 bytes more than the digest
  cal-fill        a digest step (10104) answered with a text that fills its room
  count-text      a count step (10107) answered with 255 counts
  count-junk      a count step answered with a count that is no number
  algo-text       the digest kinds (10110) answered with "fffx"
  pwritex-count   a pattern write (10108) answered with one byte more than asked
  read-dup        a read's reply sent twice in one write
  read-stale      a read answered with the previous read's reply, then its own, in one write
  reply-code      a read's reply carrying the request code 19 in its head
  pack-garbage    a read's packed data that is no LZ4 block
  pack-plus1      packed data that unpacks to one byte more than its length
  pack-minus1     packed data that unpacks to one byte less than its length
  pack-badmatch   an LZ4 block whose match points before the start of the block
  pack-empty      empty packed data for a length above 0
  listing-extra   listing lines with a field too many
  listing-nonnum  listing lines whose size field is "12x"
  listing-overflow listing lines whose uid is 4294967296
  listing-longname listing lines whose name is 600 bytes long
"""
import argparse
import base64
import fnmatch
import hashlib
import json
import os
import random
import socket
import ssl
import stat
import struct
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import zvmsg  # noqa: E402
from zvmsg import BINARY, INT32, INT64, STRING  # noqa: E402
import zvz_layout  # noqa: E402
from p_kind import p_digest  # noqa: E402
from standin_life import limit_life  # noqa: E402

# numbered commands acknowledged without effect, and queries answered with
# their own input text
CMD20_ACK = {10013, 10014, 10015, 10016, 10018, 10019, 10020, 10021, 10022, 10023, 10024, 10025, 10026,
             10027, 10028, 10029, 10030, 10035, 10036, 10037, 10038, 10039, 10040, 10041, 10042, 10101, 10102,
             10103, 10104, 10200}
CMD8_ECHO = {12, 10002, 10003, 10004, 10005, 10007, 10008, 10009, 10101, 10111}
O_RDONLY, O_WRONLY, O_RDWR, O_CREATE, O_APPEND, O_TRUNC = 1, 2, 4, 8, 0x10, 0x20

LIES = ["digest-refuse", "digest-short", "digest-long", "cal-fill", "count-text", "count-junk", "algo-text",
        "pwritex-count", "read-dup", "read-stale", "reply-code", "pack-garbage", "pack-plus1", "pack-minus1",
        "pack-badmatch", "pack-empty", "listing-extra", "listing-nonnum", "listing-overflow", "listing-longname"]

# digest lengths by name
DIGEST_LEN = {"md5": 16, "sha1": 20, "sha256": 32, "sha512": 64, "sm3": 32, "xxh3": 16}

# digest kind bits, in canonical order: (bit, name, per-block)
KINDS = [(0x1, "md5", False), (0x2, "sha1", False), (0x4, "md5", True), (0x8, "sha1", True),
         (0x10, "sha256", False), (0x20, "sha256", True), (0x40, "sha512", False), (0x80, "sha512", True),
         (0x100, "sm3", False), (0x200, "sm3", True), (0x400, "xxh3", False), (0x800, "xxh3", True)]


def xxh128(data):
    r = subprocess.run(["xxhsum", "-H2", "-"], input=data, stdout=subprocess.PIPE, check=True)
    return bytes.fromhex(r.stdout.split()[0].decode())


class HashRun:
    """The digests of one hashing run, fed in order."""

    def __init__(self, kinds, block_size):
        self.kinds = kinds
        self.bs = block_size or (1 << 20)
        self.whole = {}
        self.blocks = {}
        self.part = b""
        self.xxh = None
        for bit, name, per_block in KINDS:
            if not kinds & bit:
                continue
            if per_block:
                self.blocks[bit] = []
            elif name == "xxh3":
                self.xxh = subprocess.Popen(["xxhsum", "-H2", "-"], stdin=subprocess.PIPE,
                                            stdout=subprocess.PIPE)
            else:
                self.whole[bit] = hashlib.new(name)

    def block_digest(self, bit, data):
        name = [k[1] for k in KINDS if k[0] == bit][0]
        return xxh128(data) if name == "xxh3" else hashlib.new(name, data).digest()

    def feed(self, data):
        for h in self.whole.values():
            h.update(data)
        if self.xxh:
            self.xxh.stdin.write(data)
        if self.blocks:
            self.part += data
            while len(self.part) >= self.bs:
                blk, self.part = self.part[:self.bs], self.part[self.bs:]
                for bit in self.blocks:
                    self.blocks[bit].append(self.block_digest(bit, blk))

    def finish(self):
        if self.part:
            for bit in self.blocks:
                self.blocks[bit].append(self.block_digest(bit, self.part))
            self.part = b""
        if self.xxh:
            out, _ = self.xxh.communicate()
            self.whole[0x400] = bytes.fromhex(out.split()[0].decode())
            self.xxh = None

    def digest(self, bit):
        self.finish()
        if bit in self.blocks:
            if not self.blocks[bit]:
                # no block hashed: the zeros of the digest's length, as the
                # local engine gives them
                return bytes(DIGEST_LEN[[k[1] for k in KINDS if k[0] == bit][0]])
            return bytes.fromhex(p_digest(self.blocks[bit]))
        h = self.whole[bit]
        return h if isinstance(h, bytes) else h.digest()


class Drop(Exception):
    """The connection is to be dropped."""


class Ctx:
    """A client context that survives a dropped connection."""

    def __init__(self, cid):
        self.cid = cid
        self.count = 0
        self.last_reply = None
        self.files = {}
        self.codec = "lz4"  # the pack codec outlives a dropped connection


class Server:
    def __init__(self, opt):
        self.opt = opt
        self.log_lock = threading.Lock()
        self.log_f = open(opt.log, "a") if opt.log else None
        self.ctxs = {}
        self.next_ctx = 1
        self.next_fd = 5
        self.lock = threading.Lock()
        self.requests = 0  # all requests, for the drop options
        self.runs = {}
        self.tag = bytes.fromhex(opt.tag) if opt.tag else b"zvlk1"
        self.root = os.path.realpath(opt.root)
        self.listener = None
        self.lied = False  # --lie-once: the lie was told
        self.prev_read = None  # the fields of the last read reply, for read-stale

    def lie(self, *modes):
        """True when the --lie mode is one of modes and may be told now."""
        if self.opt.lie not in modes:
            return False
        with self.lock:
            if self.opt.lie_once and self.lied:
                return False
            self.lied = True
            return True

    # --- log -----------------------------------------------------------
    def log(self, rec):
        if not self.log_f:
            return
        with self.log_lock:
            self.log_f.write(json.dumps(rec) + "\n")
            self.log_f.flush()

    # --- paths ---------------------------------------------------------
    def confine(self, path):
        """The real path of path under --root, or None when it leads out."""
        rel = path.lstrip("/")
        full = os.path.realpath(os.path.join(self.root, rel))
        if full != self.root and not full.startswith(self.root + os.sep):
            return None
        return full

    def new_ctx(self):
        with self.lock:
            c = Ctx(self.next_ctx)
            self.ctxs[c.cid] = c
            self.next_ctx += 1
            return c

    def new_fd(self):
        with self.lock:
            fd = self.next_fd
            self.next_fd += 1
            return fd


def file_kind(st):
    """The file type a reply carries: 1 directory, 2 regular file or other, 3 character device, 5 block device."""
    if stat.S_ISDIR(st.st_mode):
        return 1
    if stat.S_ISBLK(st.st_mode):
        return 5
    if stat.S_ISCHR(st.st_mode):
        return 3
    return 2


def lz4_pack(data):
    """A literal-only LZ4 block (valid LZ4; the empty input gives 00)."""
    return zvz_layout.lz4_literal_block(data)


def lz4_unpack(block):
    return zvz_layout.lz4_decode(zvz_layout.lz4_frame([block]))


class Conn:
    def __init__(self, srv, sock, peer):
        self.srv = srv
        self.opt = srv.opt
        self.sock = sock
        self.peer = peer
        self.ctx = srv.new_ctx()
        self.authed = self.opt.login == "none"
        self.user = None
        self.cert = None
        self.rt_ms = None
        self.wt_ms = None
        self.hash = None
        self.count = None
        self.pwx = None
        self.suppress = False

    # --- wire ----------------------------------------------------------
    def recv_exact(self, n):
        out = bytearray()
        while len(out) < n:
            b = self.sock.recv(n - len(out))
            if not b:
                return None if not out else bytes(out)
            out += b
        return bytes(out)

    def read_request(self):
        head = self.recv_exact(8)
        if head is None:
            return None
        if len(head) < 8 or head[0:2] != b"ZV":
            raise Drop()
        code = head[3]
        if self.opt.stall_write and code in (13, 30):
            # a peer that stops reading: the client's send of the data blocks
            self.srv.log({"ev": "stall", "ctx": self.ctx.cid})
            while True:
                time.sleep(3600)
        raw = struct.unpack(">I", head[4:8])[0] & 0xFFFFFF
        full = (raw + 3) & ~3
        body = self.recv_exact(full - 4) if full > 4 else b""
        if body is None or len(body) != full - 4:
            raise Drop()
        root, fields = zvmsg.decode_message(head[4:8] + body)
        return code, {n: v for n, t, v in fields}

    def send_reply(self, code, fields, eno=0, estr="", head_code=None, before=b"", copies=1):
        """Sends one reply; a lie may give its head another request code,
        put other bytes in front of it or send it more than once, all in
        one write."""
        all_fields = [("errno", INT32, eno), ("errno_str", STRING, estr)] + list(fields)
        opt = self.opt
        if opt.omit_field:
            all_fields = [f for f in all_fields if f[0] != opt.omit_field]
        msg = zvmsg.encode_message(all_fields)
        if opt.named_root:
            msg = bytes([msg[0] | 0x80]) + msg[1:]
        if opt.array_root:
            msg = bytes([(msg[0] & 0x80) | zvmsg.ARRAY]) + msg[1:]
        if opt.raw_len_lt4:
            msg = msg[0:1] + b"\0\0\2" + msg[4:]
        magic = b"ZX" if opt.bad_magic else b"ZV"
        wire = magic + bytes([opt.proto_byte, (code if head_code is None else head_code) & 0xFF]) + msg
        if opt.short_body:
            wire = wire[:len(wire) - 4]
        self.ctx.last_reply = wire
        if self.suppress:
            return
        self.sock.sendall(before + wire * copies)
        if opt.short_body:
            raise Drop()

    def encode_reply(self, code, fields):
        """The wire bytes of a plain reply (no fault option applied)."""
        msg = zvmsg.encode_message([("errno", INT32, 0), ("errno_str", STRING, "")] + list(fields))
        return b"ZV" + bytes([self.opt.proto_byte, code & 0xFF]) + msg

    def err(self, code, eno, text):
        self.send_reply(code, [], eno, text)

    # --- data ----------------------------------------------------------
    def pack(self, data):
        return lz4_pack(data) if self.ctx.codec == "lz4" else data

    def unpack(self, data, plain_len):
        if self.ctx.codec != "lz4":
            return data
        out = lz4_unpack(data)
        if len(out) != plain_len:
            raise ValueError("unpacked %d bytes, want %d" % (len(out), plain_len))
        return out

    # --- requests ------------------------------------------------------
    def serve(self):
        srv = self.srv
        srv.log({"ev": "connect", "ctx": self.ctx.cid})
        try:
            while True:
                req = self.read_request()
                if req is None:
                    break
                code, f = req
                with srv.lock:
                    srv.requests += 1
                    n = srv.requests
                rec = {"code": code}
                for k, v in f.items():
                    rec[k] = ("<%d bytes>" % len(v)) if isinstance(v, bytes) else v
                if "data" in f and isinstance(f["data"], bytes):
                    rec["data_len"] = len(f["data"])
                    if code in (8, 20) and len(f["data"]) < 512:
                        rec["text"] = f["data"].rstrip(b"\0").decode("latin-1")
                srv.log(rec)
                if self.opt.drop_before and n == self.opt.drop_before:
                    self.opt.drop_before = 0
                    raise Drop()
                if not (code == 8 and f.get("cmd") in (104, 105)):
                    self.ctx.count += 1
                drop = bool(self.opt.drop_after and n == self.opt.drop_after)
                if drop:
                    # served, but the reply is lost with the connection
                    self.opt.drop_after = 0
                    self.suppress = True
                self.dispatch(code, f)
                if drop:
                    raise Drop()
                if code == 2:
                    break
        except (Drop, ConnectionError, ssl.SSLError, OSError) as e:
            srv.log({"ev": "drop", "why": type(e).__name__})
            if self.opt.no_reconnect and srv.listener:
                try:
                    srv.listener.shutdown(socket.SHUT_RDWR)
                    srv.listener.close()
                except OSError:
                    pass
        finally:
            srv.log({"ev": "close"})
            try:
                self.sock.close()
            except OSError:
                pass

    def need_auth(self, code):
        return code not in (1, 2, 90, 91)

    def dispatch(self, code, f):
        if self.need_auth(code) and not self.authed:
            return self.err(code, 13, "not logged in")
        h = getattr(self, "req_%d" % code, None)
        if h is None:
            return self.err(code, 22, "unsupported request %d" % code)
        try:
            h(code, f)
        except Drop:
            raise
        except (KeyError, ValueError, OSError, subprocess.CalledProcessError) as e:
            self.err(code, 5, "request %d failed: %s" % (code, e))

    def req_1(self, code, f):
        opt = self.opt
        user = f["user"]
        if user == ":":
            if opt.login == "none":
                return self.send_reply(code, [("os_type", INT32, 0)])
            return self.send_reply(code, [("os_type", INT32, 0)], 1, "need login")
        want = "{SHA}" + base64.b64encode(hashlib.sha1(opt.password.encode()).digest()).decode()
        if opt.login == "old" and user == opt.user and f["passwd"] == want:
            self.authed = True
            return self.send_reply(code, [("os_type", INT32, 0)])
        self.send_reply(code, [("os_type", INT32, 0)], 13, "login failed: wrong user or password")

    def req_2(self, code, f):
        pass  # logout: no reply

    def req_90(self, code, f):
        if self.opt.login != "key":
            return self.err(code, 13, "login failed: key login not enabled")
        self.user = f["user"]
        self.cert = os.urandom(32).hex()
        self.send_reply(code, [("ver", INT32, 1), ("cert", STRING, self.cert)])

    def req_91(self, code, f):
        opt = self.opt
        if self.cert is None:
            return self.err(code, 13, "no challenge")
        want = hashlib.sha1(self.srv.tag + self.user.encode() + opt.password.encode()
                            + self.cert.encode()).hexdigest()
        self.cert = None
        if self.user == opt.user and f["lkey"] == want:
            self.authed = True
            return self.send_reply(code, [])
        self.err(code, 13, "login failed: wrong user or password")

    def req_4(self, code, f):
        opt = self.opt
        info = ("ver=[%s]\nplat=[%s]\narch=[x86_64]\nbit=[64]\norder=[little]\nis_root=[0]\n"
                "log_file=[/var/log/zvsd/zvsd.log]\n") % (opt.ver, opt.plat)
        self.send_reply(code, [("info", STRING, info)])

    def text(self, f):
        return f.get("data", b"").split(b"\0")[0].decode("latin-1")

    def req_20(self, code, f):
        cmd = f["cmd"]
        t = self.text(f)
        h = getattr(self, "cmd20_%d" % cmd, None)
        if h is not None:
            return h(code, f, t)
        if cmd == 10001:
            if self.opt.refuse_codec or t not in ("lz4", "none"):
                return self.err(code, 22, "codec [%s] refused" % t)
            self.ctx.codec = t
        elif cmd == 10002:
            if self.opt.ping_unsupported:
                return self.err(code, 22, "unsupported request 10002")
            if self.opt.ping_delay_ms:
                time.sleep(self.opt.ping_delay_ms / 1000.0)
        elif cmd == 10100:
            self.rt_ms = int(t)
        elif cmd == 10105:
            self.wt_ms = int(t)
        elif cmd not in CMD20_ACK:
            return self.err(code, 22, "unsupported request %d" % cmd)
        self.send_reply(code, [])

    def file(self, f):
        fd = f["fd"]
        if fd not in self.ctx.files:
            raise KeyError("bad fd %d" % fd)
        return self.ctx.files[fd]

    def req_10(self, code, f):
        mode = f["mode"]
        path = self.srv.confine(f["path"])
        if path is None:
            return self.err(code, 1, "path [%s] outside the root" % f["path"])
        fl = 0
        if mode & O_RDWR or (mode & O_WRONLY and mode & O_RDONLY):
            fl = os.O_RDWR
        elif mode & O_WRONLY:
            fl = os.O_WRONLY
        else:
            fl = os.O_RDONLY
        if mode & O_CREATE:
            fl |= os.O_CREAT
        if mode & O_TRUNC:
            fl |= os.O_TRUNC
        try:
            h = os.open(path, fl | getattr(os, "O_NOFOLLOW", 0), 0o644)
        except OSError as e:
            return self.err(code, e.errno, "open [%s] failed: %s" % (f["path"], e.strerror))
        fd = self.srv.new_fd()
        self.ctx.files[fd] = h
        self.send_reply(code, [("fd", INT64, fd)])

    def req_11(self, code, f):
        h = self.file(f)
        del self.ctx.files[f["fd"]]
        os.close(h)
        if self.opt.refuse_close:
            return self.err(code, 1, "close refused")
        self.send_reply(code, [])

    def req_14(self, code, f):
        os.fsync(self.file(f))
        self.send_reply(code, [])

    def req_15(self, code, f):
        h = self.file(f)
        mode = f["mode"]
        if mode >= 1 << 63:
            mode -= 1 << 64
        off = f["offset"]
        if off >= 1 << 63:
            off -= 1 << 64
        pos = os.lseek(h, off, mode)
        self.send_reply(code, [("offset", INT64, pos)])

    def req_16(self, code, f):
        if self.opt.refuse_truncate:
            return self.err(code, 1, "set length refused")
        os.ftruncate(self.file(f), f["len"])
        self.send_reply(code, [])

    def req_19(self, code, f):
        h = self.file(f)
        st = os.fstat(h)
        pos = os.lseek(h, 0, os.SEEK_CUR)
        size = st.st_size if self.opt.size is None else self.opt.size
        self.send_reply(code, [("type", INT32, 2), ("len", INT64, size), ("offset", INT64, pos),
                               ("sector_bytes", INT32, 512), ("info", STRING, "file")])

    # --- status, times, ranges, lists, put, the two further opens --------
    def ver_at_least(self, ver):
        have = [int(x) for x in self.opt.ver.split(".")]
        return have >= [int(x) for x in ver.split(".")]

    def stat_reply(self, code, st, full):
        kind = file_kind(st)
        fields = [("type", INT32, kind), ("attrib_mode", INT32, st.st_mode), ("uid", INT32, st.st_uid),
                  ("gid", INT32, st.st_gid), ("len", INT64, st.st_size),
                  ("time_access", INT64, st.st_atime_ns // 10**9), ("time_write", INT64, st.st_mtime_ns // 10**9),
                  ("time_create", INT64, st.st_ctime_ns // 10**9)]
        if full:
            fields += [("time_access_ns", INT32, st.st_atime_ns % 10**9),
                       ("time_write_ns", INT32, st.st_mtime_ns % 10**9),
                       ("time_create_ns", INT32, st.st_ctime_ns % 10**9),
                       ("st_nlink", INT64, st.st_nlink), ("st_dev", INT64, st.st_dev),
                       ("st_rdev", INT64, st.st_rdev), ("st_ino", INT64, st.st_ino),
                       ("st_blksize", INT64, st.st_blksize), ("st_blocks", INT64, st.st_blocks)]
        self.send_reply(code, fields)

    def confined(self, code, path):
        """The real path under the root, or None after the error reply."""
        full = self.srv.confine(path)
        if full is None:
            self.err(code, 1, "path [%s] outside the root" % path)
        return full

    def path_call(self, code, f, fn, what):
        """fn on the real path of the request's path under the root, or None
        after the error reply."""
        path = self.confined(code, f["path"])
        if path is None:
            return None
        try:
            return fn(path)
        except OSError as e:
            self.err(code, e.errno, "%s [%s] failed: %s" % (what, f["path"], e.strerror))
            return None

    def path_stat(self, code, f, full):
        st = self.path_call(code, f, os.stat, "stat")
        if st is not None:
            self.stat_reply(code, st, full)

    def req_6(self, code, f):
        self.path_stat(code, f, False)

    def req_7(self, code, f):
        self.path_stat(code, f, True)

    def req_28(self, code, f):
        self.path_stat(code, f, self.ver_at_least("1.5.3"))

    def req_21(self, code, f):
        self.stat_reply(code, os.fstat(self.file(f)), False)

    def req_26(self, code, f):
        self.stat_reply(code, os.fstat(self.file(f)), True)

    def set_times(self, code, f, full):
        ns = (lambda k: f[k + "_ns"]) if full else (lambda k: 0)
        os.utime(self.file(f), ns=(f["time_access"] * 10**9 + ns("time_access"),
                                   f["time_write"] * 10**9 + ns("time_write")))
        self.send_reply(code, [])

    def req_22(self, code, f):
        self.set_times(code, f, False)

    def req_27(self, code, f):
        self.set_times(code, f, True)

    def req_23(self, code, f):
        self.file(f)  # the fields are in the log; nothing else is done
        self.send_reply(code, [])

    def req_3(self, code, f):
        self.send_reply(code, [("lsblk", STRING, "NAME\tSIZE\tTYPE\nsda\t1048576\tdisk\n")])

    def req_5(self, code, f):
        v = self.path_call(code, f, os.statvfs, "volume")
        if v is None:
            return
        # names longer than the client's fields, so that they are cut there
        self.send_reply(code, [("flags", INT32, v.f_flag), ("name_len", INT32, v.f_namemax),
                               ("avail_bytes", INT64, v.f_bavail * v.f_frsize),
                               ("free_bytes", INT64, v.f_bfree * v.f_frsize),
                               ("total_bytes", INT64, v.f_blocks * v.f_frsize),
                               ("fs_name", STRING, "standin-filesystem"), ("vol_name", STRING, "V" * 300)])

    def req_9(self, code, f):
        path = self.confined(code, os.path.join(f["path"], f["name"]))
        if path is None:
            return
        data = self.unpack(f["data"], f["len"]) if f["len"] else b""
        try:
            if self.opt.put_cut is not None:
                data = data[:self.opt.put_cut]  # a server that keeps only a part
            with open(path, "wb") as out:
                n = out.write(data)
        except OSError as e:
            return self.err(code, e.errno, "put [%s] failed: %s" % (f["name"], e.strerror))
        self.send_reply(code, [("len", INT32, n)])

    def open_as(self, code, path, fl, perm=0o644):
        full = self.confined(code, path)
        if full is None:
            return
        try:
            h = os.open(full, fl | getattr(os, "O_NOFOLLOW", 0), perm)
        except OSError as e:
            return self.err(code, e.errno, "open [%s] failed: %s" % (path, e.strerror))
        fd = self.srv.new_fd()
        self.ctx.files[fd] = h
        self.send_reply(code, [("fd", INT64, fd)])

    def req_24(self, code, f):
        acc = f["desire_access"]
        rd, wr = acc & 0x80000000, acc & 0x40000000
        fl = os.O_RDWR if rd and wr else os.O_WRONLY if wr else os.O_RDONLY
        fl |= {1: os.O_CREAT | os.O_EXCL, 2: os.O_CREAT | os.O_TRUNC, 4: os.O_CREAT,
               5: os.O_TRUNC}.get(f["creat_disp"], 0)
        self.open_as(code, f["path"], fl)

    def req_25(self, code, f):
        flag = f["flag"]
        fl = os.O_RDWR if flag & O_RDWR else os.O_WRONLY if flag & O_WRONLY else os.O_RDONLY
        fl |= (os.O_CREAT if flag & O_CREATE else 0) | (os.O_TRUNC if flag & O_TRUNC else 0)
        self.open_as(code, f["path"], fl, f["mode"] & 0o777)

    def cmd20_10043(self, code, f, t):
        # the file information, then the close
        os.close(self.ctx.files.pop(f["fd"]))
        self.send_reply(code, [])

    def read_reply(self, code, h, want, off):
        at = off if off is not None else os.lseek(h, 0, os.SEEK_CUR)
        data = os.pread(h, want, off) if off is not None else os.read(h, want)
        if self.opt.short_read_after is not None:
            if self.opt.short_read_after == 0:
                data = data[:100]
                if off is None:
                    os.lseek(h, -(want - len(data)) if len(data) < want else 0, os.SEEK_CUR)
            self.opt.short_read_after -= 1
        if not data and self.opt.empty_eof:
            packed = b""
        else:
            packed = self.pack(data)
        if self.opt.pad_packed:
            packed += b"\0" * self.opt.pad_packed
        lie = {}
        if data and at >= self.opt.lie_at and self.srv.lie(*[m for m in LIES if m.startswith(("read-", "reply-",
                                                                                             "pack-"))]):
            packed, lie = self.read_lie(data, packed)
        self.srv.log({"reply": code, "len": len(data), "packed_len": len(packed), "lie": bool(lie)})
        fields = [("len", INT32, len(data)), ("flags", INT32, 0), ("data", BINARY, packed)]
        prev, self.srv.prev_read = self.srv.prev_read, fields
        if lie.get("stale") and prev is not None:
            # the reply of the read before, then this one: one write
            stale = self.encode_reply(code, prev)
            return self.send_reply(code, fields, before=stale)
        self.send_reply(code, fields, head_code=lie.get("head_code"), copies=lie.get("copies", 1))

    def read_lie(self, data, packed):
        """The packed data and the reply changes of the --lie mode."""
        mode = self.opt.lie
        if mode == "read-dup":
            return packed, {"copies": 2}
        if mode == "read-stale":
            return packed, {"stale": True}
        if mode == "reply-code":
            return packed, {"head_code": 19}
        if mode == "pack-garbage":
            return b"\xff" * 64, {"pack": True}
        if mode == "pack-plus1":
            return lz4_pack(data + b"\0"), {"pack": True}
        if mode == "pack-minus1":
            return lz4_pack(data[:-1]), {"pack": True}
        if mode == "pack-empty":
            return b"", {"pack": True}
        # pack-badmatch: 4 literals, then a 4-byte match 1000 bytes back
        # (before the block's start), then the rest as literals: the lengths
        # add up, the match cannot be resolved
        head = bytes([4 << 4]) + data[:4] + struct.pack("<H", 1000)
        return head + lz4_pack(data[8:]), {"pack": True}

    def req_12(self, code, f):
        self.read_reply(code, self.file(f), f["len"], None)

    def req_29(self, code, f):
        self.read_reply(code, self.file(f), f["len"], f["offset"])

    def write_req(self, code, f, off):
        h = self.file(f)
        data = self.unpack(f["data"], f["len"])
        n = os.pwrite(h, data, off) if off is not None else os.write(h, data)
        self.send_reply(code, [("len", INT32, n)])

    def req_13(self, code, f):
        self.write_req(code, f, None)

    def req_30(self, code, f):
        self.write_req(code, f, f["offset"])

    def pattern_write(self, h, pattern, length, off):
        done = 0
        while done < length:
            n = min(length - done, 1 << 20)
            data = os.urandom(n) if pattern == 256 else bytes([pattern & 0xFF]) * n
            done += os.pwrite(h, data, off + done)
        return done

    def req_50(self, code, f):
        n = self.pattern_write(self.file(f), f["mode"], f["len"], f["offset"])
        self.send_reply(code, [("len", INT32, n)])

    # --- request 8 -----------------------------------------------------
    def out(self, code, f, data):
        if isinstance(data, str):
            data = data.encode() + b"\0"
        self.send_reply(code, [("data", BINARY, data[:f["olen"]])])

    def req_8(self, code, f):
        cmd = f["cmd"]
        h = getattr(self, "cmd8_%d" % cmd, None)
        if cmd in CMD8_ECHO:
            # the numbered queries: the input text comes back as the output
            return self.out(code, f, self.text(f))
        if cmd == 10001:
            return self.out(code, f, "\t".join(str(i) for i in range(1, 12)))
        if h is None:
            return self.err(code, 22, "unsupported request %d" % cmd)
        h(code, f, self.text(f))

    def cmd8_10(self, code, f, t):
        self.out(code, f, "version=1\nallow_set_readonly=%s\n" % self.opt.allow_set_readonly)

    def cmd8_101(self, code, f, t):
        self.out(code, f, b"")

    def cmd8_102(self, code, f, t):
        self.out(code, f, "%d" % self.ctx.cid)

    def cmd8_103(self, code, f, t):
        cid = int(t)
        c = self.srv.ctxs.get(cid, self.ctx) if cid else self.ctx
        self.out(code, f, "%d" % (c.count - 1 if c is self.ctx else c.count))

    def attach(self, t):
        c = self.srv.ctxs.get(int(t))
        if c is None:
            raise KeyError("no context %s" % t)
        self.ctx = c
        return c

    def cmd8_104(self, code, f, t):
        self.attach(t)
        self.out(code, f, b"")

    def cmd8_105(self, code, f, t):
        c = self.attach(t)
        if c.last_reply is not None:
            self.sock.sendall(c.last_reply)

    def cmd8_106(self, code, f, t):
        self.out(code, f, "0")

    def cmd8_107(self, code, f, t):
        self.out(code, f, b"")

    def cmd8_10109(self, code, f, t):
        fd, pattern, bs = t.split("\t")
        self.pwx = (self.file({"fd": int(fd, 16)}), int(pattern))
        self.out(code, f, b"")

    def cmd8_10108(self, code, f, t):
        off, length = t.split("\t")
        if self.pwx is None:
            raise KeyError("pattern not set")
        h, pattern = self.pwx
        n = self.pattern_write(h, pattern, int(length), int(off))
        self.out(code, f, "%d" % (n + 1 if self.srv.lie("pwritex-count") else n))

    # --- directories, one listing line, the directory walker -------------
    def dirs(self):
        return self.ctx.__dict__.setdefault("dirs", {})

    def listing_line(self, full_path, name, rel, full):
        """One listing line (with its newline) for the entry at full_path."""
        st = os.lstat(full_path)
        kind = file_kind(st)
        fields = [kind, st.st_mode, st.st_uid, st.st_gid, int(st.st_atime), int(st.st_mtime),
                  int(st.st_ctime), st.st_size]
        if full:
            fields += [st.st_atime_ns % 10**9, st.st_mtime_ns % 10**9, st.st_ctime_ns % 10**9,
                       st.st_nlink, st.st_dev, st.st_rdev, st.st_ino, st.st_blksize, st.st_blocks]
        lie = self.opt.lie
        if lie == "listing-nonnum":
            fields[7] = "12x"
        elif lie == "listing-overflow":
            fields[2] = 1 << 32
        elif lie == "listing-longname":
            name = "n" * 600
        tail = "\textra" if lie == "listing-extra" else ""
        return ("\t".join(str(x) for x in fields) + "\t%s\t%s%s\n" % (name, rel, tail)).encode("utf-8",
                                                                                "surrogateescape")

    def opendir(self, code, f):
        path = self.srv.confine(f["path"])
        if path is None:
            return self.err(code, 1, "path [%s] outside the root" % f["path"])
        if not os.path.isdir(path):
            return self.err(code, 20, "opendir [%s] failed: Not a directory" % f["path"])
        pattern = f.get("pattern", "")
        rel_dir = os.path.relpath(path, self.srv.root)
        rel_dir = "" if rel_dir == "." else rel_dir + "/"
        names = sorted(e.name for e in os.scandir(path)
                       if not pattern or fnmatch.fnmatchcase(e.name, pattern))
        fd = self.srv.new_fd()
        self.dirs()[fd] = {"path": path, "names": names, "rel": rel_dir, "pos": 0}
        self.send_reply(code, [("fd", INT64, fd)])

    def req_41(self, code, f):
        self.opendir(code, f)

    def req_45(self, code, f):
        self.opendir(code, f)

    def read_listing(self, code, f, full):
        d = self.dirs()[f["fd"]]
        room = f["len"]
        opt = self.opt
        text = b""
        if opt.listing_fill:
            text = b"a" * room
        else:
            n = 0
            while d["pos"] < len(d["names"]):
                name = d["names"][d["pos"]]
                line = self.listing_line(os.path.join(d["path"], name), name, d["rel"] + name, full)
                if opt.listing_no_newline:
                    line = line[:-1]
                if len(text) + len(line) + 1 > room or (opt.listing_lines and n == opt.listing_lines):
                    break
                text += line
                d["pos"] += 1
                n += 1
                if opt.listing_no_newline:
                    break
            if not opt.listing_no_newline:
                if d["pos"] >= len(d["names"]):
                    text += b"\n"  # the end of the listing
                elif not text:
                    return self.err(code, 22, "listing line longer than %d bytes" % room)
                else:
                    text += b"\0"  # the end of this reply
        self.send_reply(code, [("len", INT32, len(text)), ("data", BINARY, self.pack(text))])

    def req_42(self, code, f):
        self.read_listing(code, f, False)

    def req_44(self, code, f):
        self.read_listing(code, f, True)

    def req_43(self, code, f):
        del self.dirs()[f["fd"]]
        self.send_reply(code, [])

    def cmd8_10050(self, code, f, t):
        self.dirs()[f["fd"]]["pos"] = int(t)
        self.out(code, f, b"")

    def cmd8_10006(self, code, f, t):
        path, flags = t.rsplit("\t", 1)
        path = tab_unescape(path)
        full = self.srv.confine(path)
        if full is None or not os.path.lexists(full):
            return self.err(code, 2, "stat [%s] failed: No such file or directory" % path)
        rel = os.path.relpath(full, self.srv.root)
        self.out(code, f, self.listing_line(full, os.path.basename(full), rel, True))

    def cmd8_walker(self, code, f, t):
        """The walker's commands: the input is in the request log; 10123
        and 10132 answer a text."""
        cmd = f["cmd"]
        if cmd == 10123:
            return self.out(code, f, "walk state")
        if cmd == 10132:
            return self.out(code, f, "walk [%s]" % t)
        self.out(code, f, b"")


def _cmd8_hash_init(self, code, f, t):
    fd, kinds, bs, pool, text = t.split("\t", 4)
    self.file({"fd": int(fd, 16)})
    run = None
    if text.startswith("zvh:"):
        run = self.srv.runs.get(int(text.split(":")[1]))
    if run is None:
        run = HashRun(int(kinds), int(bs))
        with self.srv.lock:
            rid = len(self.srv.runs) + 1
            self.srv.runs[rid] = run
        run.rid = rid
    self.hash = (self.file({"fd": int(fd, 16)}), run)
    self.out(code, f, b"")


def _cmd8_hash_cal(self, code, f, t):
    off, length = (int(x) for x in t.split("\t"))
    h, run = self.hash
    data = os.pread(h, length, off)
    run.feed(data)
    if self.srv.lie("cal-fill"):
        return self.out(code, f, b"z" * f["olen"])
    self.out(code, f, "zvh:%d:%d" % (run.rid, off + len(data)))


def _cmd8_hash_get(self, code, f, t):
    kinds = int(t)
    h, run = self.hash
    for bit, _, _ in KINDS:
        if kinds & bit and run.kinds & bit:
            d = run.digest(bit)
            if self.srv.lie("digest-refuse"):
                return self.err(code, 5, "digest of kinds %x refused" % kinds)
            if self.srv.lie("digest-short"):
                d = d[:3]
            elif self.srv.lie("digest-long"):
                # past the room the client gave: not cut
                return self.send_reply(code, [("data", BINARY, d + b"\xee" * 4)])
            return self.out(code, f, d)
    self.err(code, 22, "no digest of kinds %x" % kinds)


def _cmd8_hash_get2(self, code, f, t):
    h, run = self.hash
    run.finish()
    lines = []
    for bit, name, per_block in KINDS:
        if per_block and bit in run.blocks:
            lines.append("p%s %s" % (name, "|".join(d.hex() for d in run.blocks[bit])))
    self.out(code, f, "\n".join(lines))


def _cmd8_count_init(self, code, f, t):
    fd, mode, bs, pool, text = t.split("\t", 4)
    counts = [0] * 256
    if text and text.count(",") == 255:
        counts = [int(x, 16) for x in text.split(",")]
    self.count = (self.file({"fd": int(fd, 16)}), counts)
    self.out(code, f, b"")


def _cmd8_count_cal(self, code, f, t):
    off, length = (int(x) for x in t.split("\t"))
    h, counts = self.count
    data = os.pread(h, length, off)
    for b in data:
        counts[b] += 1
    shown = ["%x" % c for c in counts]
    if self.srv.lie("count-text"):
        shown = shown[:255]
    elif self.srv.lie("count-junk"):
        shown[7] = "12zz"
    self.out(code, f, ",".join(shown))


def _cmd8_chain_read(self, code, f, t):
    h = self.file(f)
    req = f["data"]
    base = struct.unpack_from("<Q", req, 0)[0]
    ans = bytearray()
    for i in range(8, len(req) - 7, 8):
        delta, ln = struct.unpack_from("<ii", req, i)
        data = os.pread(h, ln, base + delta)
        ans += struct.pack("<i", len(data)) + data
        if len(data) < ln:
            break
    self.out(code, f, bytes(ans))


def _cmd8_chain_write(self, code, f, t):
    h = self.file(f)
    req = f["data"]
    base = struct.unpack_from("<Q", req, 0)[0]
    ans = bytearray()
    i = 8
    while i + 8 <= len(req):
        delta, ln = struct.unpack_from("<ii", req, i)
        data = req[i + 8:i + 8 + ln]
        w = os.pwrite(h, data, base + delta)
        ans += struct.pack("<i", w)
        i += 8 + ln
        if w < ln:
            break
    self.out(code, f, bytes(ans))


Conn.cmd8_10103 = _cmd8_hash_init
Conn.cmd8_10104 = _cmd8_hash_cal
Conn.cmd8_10105 = _cmd8_hash_get
Conn.cmd8_10113 = _cmd8_hash_get2
Conn.cmd8_10106 = _cmd8_count_init
Conn.cmd8_10107 = _cmd8_count_cal
Conn.cmd8_10114 = _cmd8_chain_read
Conn.cmd8_10115 = _cmd8_chain_write
Conn.cmd8_10110 = lambda self, code, f, t: self.out(code, f, "fffx" if self.srv.lie("algo-text") else "fff")
for _cmd in (10120, 10121, 10122, 10123, 10130, 10131, 10132, 10133, 10134, 10135, 10136, 10138,
             10140, 10141):
    setattr(Conn, "cmd8_%d" % _cmd, Conn.cmd8_walker)


def tab_unescape(t):
    """The inverse of the client's tab escaping."""
    out, i = [], 0
    names = {"0": "\0", "b": "\b", "t": "\t", "n": "\n", "f": "\f", "r": "\r"}
    while i < len(t):
        if t[i] == "\\" and i + 1 < len(t):
            out.append(names.get(t[i + 1], t[i + 1]))
            i += 2
        else:
            out.append(t[i])
            i += 1
    return "".join(out)


class Running:
    """A stand-in started by a test, serving root; its standard input is
    held here and closed by close() (or the with block)."""

    def __init__(self, root, *args):
        self.root = root
        self.log_path = os.path.join(os.path.dirname(os.path.abspath(root)),
                                     "zvsd-%d.jsonl" % id(self))
        self.proc = subprocess.Popen([sys.executable, os.path.abspath(__file__), "--root", root,
                                      "--log", self.log_path, "--time-cap", "120", *args],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        self.port = int(self.proc.stdout.readline())

    def records(self):
        try:
            with open(self.log_path) as f:
                return [json.loads(line) for line in f]
        except FileNotFoundError:
            return []

    def requests(self):
        return [r for r in self.records() if "code" in r]

    def codes(self):
        return [r["code"] for r in self.requests()]

    def close(self):
        if self.proc.poll() is None:
            self.proc.stdin.close()
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.proc.stdout.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--root", required=True)
    ap.add_argument("--port", type=int, default=0)
    ap.add_argument("--ver", default="1.8.5")
    ap.add_argument("--plat", default="linux")
    ap.add_argument("--proto-byte", type=int, default=2)
    ap.add_argument("--login", choices=["none", "old", "key"], default="none")
    ap.add_argument("--user", default="")
    ap.add_argument("--password", default="")
    ap.add_argument("--tag", default="")
    ap.add_argument("--ping-delay-ms", type=int, default=0)
    ap.add_argument("--ping-unsupported", action="store_true")
    ap.add_argument("--refuse-codec", action="store_true")
    ap.add_argument("--refuse-truncate", action="store_true")
    ap.add_argument("--refuse-close", action="store_true")
    ap.add_argument("--tls", nargs=2, metavar=("CERT", "KEY"))
    ap.add_argument("--drop-after", type=int, default=0)
    ap.add_argument("--drop-before", type=int, default=0)
    ap.add_argument("--bad-magic", action="store_true")
    ap.add_argument("--raw-len-lt4", action="store_true")
    ap.add_argument("--named-root", action="store_true")
    ap.add_argument("--array-root", action="store_true")
    ap.add_argument("--omit-field")
    ap.add_argument("--short-body", action="store_true")
    ap.add_argument("--short-read-after", type=int)
    ap.add_argument("--empty-eof", action="store_true")
    ap.add_argument("--pad-packed", type=int, default=0)
    ap.add_argument("--allow-set-readonly", default="1")
    ap.add_argument("--no-reconnect", action="store_true")
    ap.add_argument("--listing-no-newline", action="store_true")
    ap.add_argument("--listing-fill", action="store_true")
    ap.add_argument("--listing-lines", type=int, default=0)
    ap.add_argument("--put-cut", type=int)
    ap.add_argument("--stall-write", action="store_true",
                    help="stop reading the connection at the head of the first write request")
    ap.add_argument("--size", type=int, help="the length every handle information reply gives")
    ap.add_argument("--lie", choices=LIES)
    ap.add_argument("--lie-at", type=int, default=0)
    ap.add_argument("--lie-once", action="store_true")
    ap.add_argument("--log")
    ap.add_argument("--time-cap", type=float, default=300)
    opt = ap.parse_args()

    srv = Server(opt)
    ls = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    ls.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    ls.bind(("127.0.0.1", opt.port))
    ls.listen(16)
    srv.listener = ls
    tls = None
    if opt.tls:
        tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        tls.load_cert_chain(opt.tls[0], opt.tls[1])
    print(ls.getsockname()[1], flush=True)

    limit_life(opt.time_cap)

    while True:
        try:
            s, peer = ls.accept()
        except OSError:
            # the listener was closed (--no-reconnect): wait for stdin
            while True:
                time.sleep(3600)
        s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        if tls:
            try:
                s.settimeout(10)
                s = tls.wrap_socket(s, server_side=True)
                s.settimeout(None)
            except (ssl.SSLError, OSError) as e:
                srv.log({"ev": "tls_fail", "why": str(e)})
                s.close()
                continue
        threading.Thread(target=Conn(srv, s, peer).serve, daemon=True).start()


if __name__ == "__main__":
    main()
