#!/usr/bin/env python3
"""Seeds of fuzz_zvsd_reply: real replies of the remote file service
stand-in (tests/support/zvsd_standin.py), recorded as the target reads them.

Each seed is the target's input: the session byte, then per op
[op][arg][length, 16 bits little-endian][the server's bytes for the op].
For every op this script sends the stand-in the requests the client sends
for that op in that session, and keeps every byte that comes back.  Set-up
requests the target does not make itself (a digest or count run started
before its steps) are sent here and their replies dropped.

The op numbers, the session byte and the lengths and offsets chosen by an
arg are those of tests/fuzz/fuzz_zvsd_reply.cpp.

usage: zvsd_reply_seeds.py OUT_DIR
"""
import hashlib
import os
import select
import shutil
import socket
import struct
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "support"))
import zvmsg  # noqa: E402
from zvmsg import BINARY, INT32, INT64, STRING  # noqa: E402
import zvz_layout  # noqa: E402
from zvsd_standin import Running  # noqa: E402

# the target's ops
(OP_LOGIN, OP_OPEN, OP_PREAD, OP_PREADZ, OP_PWRITE, OP_SEEK, OP_SIZE, OP_SET_SIZE, OP_FLUSH, OP_CLOSE, OP_STAT,
 OP_FSTAT, OP_VOLUME, OP_LSBLK, OP_INFO, OP_PUT, OP_DIR_OPEN, OP_DIR_READ, OP_DIR_SEEK, OP_DIR_CLOSE, OP_STAT_LINE,
 OP_QUERY_10, OP_HASH_GET, OP_HASH_ALGO, OP_HASH_CAL, OP_COUNT_CAL, OP_CHAIN, OP_PWRITEX, OP_QUERY_10001,
 OP_READONLY, OP_PING, OP_CODEC) = range(32)

# session byte: bits 0-1 the server profile, bit 2 the codec "none", bits
# 3-4 the block size
PROFILES = [("1.8.5", "linux"), ("1.5.0", "linux"), ("1.8.5", "windows"), ("1.6.0", "linux")]
BLOCK_SIZES = [4096, 256, 16384, 65536]
USER, PASSWORD, TAG = "alice", "pw", b"zvlk1"
FILE_BYTES = bytes((i * 7 + 3) & 0xFF for i in range(12000))


def ver_ge(a, b):
    return [int(x) for x in a.split(".")] >= [int(x) for x in b.split(".")]


class Client:
    """Speaks to the stand-in as the target's client would, recording."""

    def __init__(self, port, cfg):
        self.sock = socket.create_connection(("127.0.0.1", port))
        self.cfg = cfg
        self.ver, self.plat = PROFILES[cfg & 3]
        self.lz4 = not cfg & 4
        self.bs = BLOCK_SIZES[(cfg >> 3) & 3]
        self.is_153 = ver_ge(self.ver, "1.5.3")
        self.is_164 = ver_ge(self.ver, "1.6.4")
        self.is_185 = ver_ge(self.ver, "1.8.5")
        self.windows = self.plat == "windows"
        self.fd = 5
        self.rt_pending = self.wt_pending = self.windows
        self.dir_fd = 6
        self.proto = 0
        self.steps = []
        self.keep_codes = False  # bit 7 of the op byte: the replies' codes stay as they came

    # --- wire ----------------------------------------------------------
    def recv_exact(self, n):
        out = b""
        while len(out) < n:
            b = self.sock.recv(n - len(out))
            if not b:
                break
            out += b
        return out

    def exchange(self, code, fields):
        """Sends one request; its reply bytes, with anything more the
        server sent along (a lie may send more than one reply)."""
        msg = zvmsg.encode_message(fields)
        out = b""
        try:
            self.sock.sendall(b"ZV\x01" + bytes([code]) + msg)
            head = self.recv_exact(8)
            out = head
            if len(head) == 8 and head[:2] == b"ZV":
                raw = struct.unpack(">I", head[4:8])[0] & 0xFFFFFF
                out += self.recv_exact(((raw + 3) & ~3) - 4 if raw >= 4 else 0)
            while select.select([self.sock], [], [], 0.01)[0]:
                b = self.sock.recv(1 << 16)
                if not b:
                    break
                out += b
        except OSError:
            pass  # a server that drops the connection: what came is kept
        if not self.proto and len(out) > 2:
            self.proto = out[2]
        return out

    @staticmethod
    def fields_of(reply):
        try:
            return {n: v for n, t, v in zvmsg.decode_message(reply[4:])[1]}
        except (ValueError, IndexError):
            return {}

    def step(self, op, arg, replies):
        self.steps.append((op, arg, b"".join(replies)))

    def seed(self):
        out = bytearray([self.cfg])
        for op, arg, data in self.steps:
            out += bytes([op | (0x80 if self.keep_codes else 0), arg]) + struct.pack("<H", len(data)) + data
        return bytes(out)

    # --- requests as the client builds them ------------------------------
    def cmd20(self, cmd, text=None):
        data = (text.encode() + b"\0") if text is not None else b""
        return self.exchange(20, [("fd", INT64, 0 if cmd in (10001, 10002) else self.fd), ("cmd", INT32, cmd),
                                  ("len", INT32, len(data)), ("data", BINARY, data)])

    def cmd8(self, cmd, text=None, olen=0, fd=None, raw=None):
        data = raw if raw is not None else ((text.encode() + b"\0") if text is not None else b"")
        return self.exchange(8, [("fd", INT64, self.fd if fd is None else fd), ("cmd", INT32, cmd),
                                 ("data", BINARY, data), ("olen", INT32, olen)])

    def prefix(self, write, off):
        out = []
        if write and self.wt_pending:
            out.append(self.cmd20(10105, "%d" % 8000))
            self.wt_pending = False
        if not write and self.rt_pending:
            out.append(self.cmd20(10100, "%d" % 14000))
            self.rt_pending = False
        if off is not None and not self.is_164:
            out.append(self.exchange(15, [("fd", INT64, self.fd), ("offset", INT64, off), ("mode", INT64, 0)]))
        return out

    def length(self, arg):
        bs = self.bs
        return [1, 100, 512, bs - 1, bs, bs + 1, 2 * bs, 3 * bs + 7][arg & 7]

    @staticmethod
    def offset(arg):
        return None if arg & 8 else (arg >> 4) * 1000

    def read_one(self, length, off):
        if off is not None and self.is_164:
            return self.exchange(29, [("fd", INT64, self.fd), ("len", INT32, length), ("offset", INT64, off)])
        return self.exchange(12, [("fd", INT64, self.fd), ("len", INT32, length)])

    # --- the target's ops ------------------------------------------------
    def login(self):
        out = [self.exchange(1, [("user", STRING, ":"), ("passwd", STRING, "")])]
        if self.fields_of(out[0]).get("errno") == 1:
            if self.proto == 1:
                digest = "{SHA}" + __import__("base64").b64encode(hashlib.sha1(PASSWORD.encode()).digest()).decode()
                out.append(self.exchange(1, [("user", STRING, USER), ("passwd", STRING, digest)]))
            else:
                r = self.exchange(90, [("user", STRING, USER), ("ver", INT32, 1)])
                out.append(r)
                f = self.fields_of(r)
                if f.get("errno") == 0:
                    key = hashlib.sha1(TAG + USER.encode() + PASSWORD.encode() + f["cert"].encode()).hexdigest()
                    out.append(self.exchange(91, [("lkey", STRING, key)]))
        self.step(OP_LOGIN, 0, out)

    def open(self, arg=0):
        r = self.exchange(10, [("path", STRING, "/a.bin"), ("mode", INT64, 4 | 8 if arg & 1 else 1)])
        f = self.fields_of(r)
        if f.get("errno") == 0:
            self.fd = f["fd"]
            self.rt_pending = self.wt_pending = self.windows
        self.step(OP_OPEN, arg, [r])

    def pread(self, arg):
        length, off = self.length(arg), self.offset(arg)
        out = self.prefix(False, off)
        done = 0
        while done < length:
            chunk = min(self.bs, length - done)
            r = self.read_one(chunk, None if off is None else off + done)
            out.append(r)
            got = self.fields_of(r).get("len", -1)
            if got < chunk:
                break
            done += chunk
        self.step(OP_PREAD, arg, out)

    def preadz(self, arg):
        off = self.offset(arg)
        out = self.prefix(False, off)
        out.append(self.read_one(self.length(arg), off))
        self.step(OP_PREADZ, arg, out)

    def pwrite(self, arg):
        length, off = self.length(arg) % 4096 + 1, self.offset(arg)
        out = self.prefix(True, off)
        data = bytes([arg]) * length
        packed = zvz_layout.lz4_literal_block(data) if self.lz4 else data
        fields = [("fd", INT64, self.fd), ("flags", INT32, 0), ("len", INT32, length)]
        if off is not None and self.is_164:
            fields.append(("offset", INT64, off))
        out.append(self.exchange(30 if off is not None and self.is_164 else 13, fields + [("data", BINARY, packed)]))
        self.step(OP_PWRITE, arg, out)

    def simple(self, op, arg, code, fields):
        self.step(op, arg, [self.exchange(code, fields)])

    def dir_read(self, arg):
        """Up to arg + 1 entries, fetching as the client's iterator does: a
        text is read line by line; a line without its newline, the empty
        line at the end or a failed fetch ends the reading."""
        out = []
        cursor, text = -1, b""
        for _ in range(arg + 1):
            if cursor < 0:
                r = self.exchange(44 if self.is_153 else 42, [("fd", INT64, self.dir_fd), ("len", INT32, self.bs)])
                out.append(r)
                f = self.fields_of(r)
                if f.get("errno") != 0:
                    break
                data = f.get("data", b"")
                text = zvz_layout.lz4_decode(zvz_layout.lz4_frame([data])) if self.lz4 and data else data
                cursor = 0
            nl = text[cursor:].split(b"\0")[0].find(b"\n")
            if nl <= 0:
                break
            nxt = cursor + nl + 1
            cursor = -1 if nxt >= len(text) or text[nxt] == 0 else nxt
        self.step(OP_DIR_READ, arg, out)

    def dir_open(self, arg=0):
        fields = [("path", STRING, "/"), ("pattern", STRING, "*.bin" if arg & 1 else "")]
        if self.is_185:
            fields.append(("flag", INT32, 0))
        r = self.exchange(45 if self.is_185 else 41, fields)
        f = self.fields_of(r)
        if f.get("errno") == 0:
            self.dir_fd = f["fd"]
        self.step(OP_DIR_OPEN, arg, [r])


def tree(root):
    with open(os.path.join(root, "a.bin"), "wb") as f:
        f.write(FILE_BYTES)
    os.mkdir(os.path.join(root, "sub"))
    for name in ("b.bin", "c.txt", "d e.txt"):
        with open(os.path.join(root, name), "wb") as f:
            f.write(name.encode() * 10)


def record(args, cfg, play):
    """One seed: a fresh root, a stand-in started with args, play(client)."""
    work = tempfile.mkdtemp(prefix="zv_seed.")
    try:
        root = os.path.join(work, "root")
        os.mkdir(root)
        tree(root)
        ver, plat = PROFILES[cfg & 3]
        with Running(root, "--ver", ver, "--plat", plat, *args) as srv:
            c = Client(srv.port, cfg)
            play(c)
            c.sock.close()
            return c.seed()
    finally:
        shutil.rmtree(work)


def reads(c, args=(0x00, 0x02, 0x1b, 0x25)):
    c.open()
    for a in args:
        c.pread(a)
    c.preadz(0x02)
    c.preadz(0x19)


def codec_none(c):
    c.step(OP_CODEC, 1, [c.cmd20(10001, "none")])


def status(c):
    c.simple(OP_STAT, 0, 7 if c.is_153 else 6, [("path", STRING, "/a.bin")])
    c.simple(OP_STAT, 1, 28, [("path", STRING, "/a.bin")])
    c.open()
    c.simple(OP_FSTAT, 0, 26 if c.is_153 else 21, [("fd", INT64, c.fd)])
    c.simple(OP_SIZE, 0, 19, [("fd", INT64, c.fd)])
    c.simple(OP_VOLUME, 0, 5, [("path", STRING, "/")])
    c.simple(OP_LSBLK, 200, 3, [("param", STRING, "")])
    c.simple(OP_INFO, 20, 4, [("param", STRING, "")])
    c.simple(OP_SEEK, 7, 15, [("fd", INT64, c.fd), ("offset", INT64, 700), ("mode", INT64, 1)])
    c.simple(OP_FLUSH, 0, 14, [("fd", INT64, c.fd)])
    c.simple(OP_CLOSE, 0, 11, [("fd", INT64, c.fd)])


def listing(c, arg=255):
    c.dir_open()
    c.dir_read(arg)
    c.simple(OP_DIR_CLOSE, 0, 43, [("fd", INT64, c.dir_fd)])


def control(c):
    c.open()
    c.cmd8(10103, "%x\t%d\t%u\t%d\t%s" % (c.fd, 0x11, 4096, 0, ""))
    c.step(OP_HASH_CAL, 64, [c.cmd8(10104, "0\t4096", olen=64)])
    c.step(OP_HASH_GET, 0, [c.cmd8(10105, "1", olen=16)])
    c.step(OP_HASH_ALGO, 0, [c.cmd8(10110, olen=255)] if ver_ge(c.ver, "1.6.3") else [])
    c.cmd8(10106, "%x\t%d\t%u\t%d\t%s" % (c.fd, 0, 4096, 0, ""))
    c.step(OP_COUNT_CAL, 255, [c.cmd8(10107, "0\t4096", olen=255 * 16)])
    chain = bytes(8) + struct.pack("<iiii", 0, 100, 512, 50)
    c.step(OP_CHAIN, 255, [c.cmd8(10114, raw=chain, olen=256)])
    c.step(OP_QUERY_10, 200, [c.cmd8(10, olen=200, fd=0)])
    c.step(OP_QUERY_10001, 0, [c.cmd8(10001, "q", olen=4096, fd=0)])
    c.step(OP_READONLY, 0, [c.cmd8(10, olen=4096, fd=0)] if ver_ge(c.ver, "1.6.1") else [])
    c.step(OP_STAT_LINE, 0, [c.cmd8(10006, "/a.bin\t0", olen=0x80000, fd=0)])
    c.step(OP_PING, 0, [c.cmd20(10002)])
    c.dir_open()
    c.step(OP_DIR_SEEK, 1, [c.cmd8(10050, "1", fd=c.dir_fd)])
    c.dir_read(1)


def writes(c):
    c.open(1)
    c.pwrite(0x02)
    c.pwrite(0x2c)
    c.step(OP_SET_SIZE, 2, [c.exchange(16, [("fd", INT64, c.fd), ("len", INT64, 1024)]),
                            c.exchange(15, [("fd", INT64, c.fd), ("offset", INT64, 0), ("mode", INT64, 1)])])
    c.simple(OP_PUT, 8, 9, [("path", STRING, "/"), ("name", STRING, "p.txt"), ("flags", INT32, 0),
                            ("len", INT32, 8), ("data", BINARY, zvz_layout.lz4_literal_block(b"put data")
                                                if c.lz4 else b"put data")])
    c.cmd8(10109, "%x\t%u\t%u" % (c.fd, 0, 0))
    if ver_ge(c.ver, "1.6.2"):
        c.step(OP_PWRITEX, 1, [c.cmd8(10108, "0\t100", olen=255)])


SEEDS = {
    "login_key": (["--login", "key", "--user", USER, "--password", PASSWORD], 0, lambda c: c.login()),
    "login_old": (["--login", "old", "--proto-byte", "1", "--user", USER, "--password", PASSWORD], 0,
                  lambda c: c.login()),
    "login_refused": (["--login", "key", "--user", "bob", "--password", PASSWORD], 0, lambda c: c.login()),
    "read_lz4": ([], 0, reads),
    "read_lz4_small_blocks": ([], 0x08, reads),
    "read_none": ([], 0x04, lambda c: (codec_none(c), reads(c))),
    "read_none_small_blocks": ([], 0x0c, lambda c: (codec_none(c), reads(c))),
    "read_old_server": ([], 0x01, reads),
    "read_windows": ([], 0x02, reads),
    "read_seek_server": ([], 0x03, reads),
    "read_short": (["--short-read-after", "1"], 0, reads),
    "read_empty_eof": (["--empty-eof"], 0x04, lambda c: (codec_none(c), reads(c, (0x02, 0xf2)))),
    "read_padded": (["--pad-packed", "8"], 0, reads),
    "status": ([], 0, status),
    "status_old": ([], 0x01, status),
    "listing": ([], 0, listing),
    "listing_small_blocks": ([], 0x08, listing),
    "listing_old": ([], 0x01, listing),
    "listing_none": ([], 0x04, lambda c: (codec_none(c), listing(c))),
    "listing_fill": (["--listing-fill"], 0x08, lambda c: listing(c, 3)),
    "listing_no_newline": (["--listing-no-newline"], 0, lambda c: listing(c, 3)),
    "control": ([], 0, control),
    "control_old": ([], 0x03, control),
    "writes": ([], 0, writes),
    "writes_none": ([], 0x04, lambda c: (codec_none(c), writes(c))),
    "short_body": (["--short-body"], 0, lambda c: c.open()),
    "named_root": (["--named-root"], 0, lambda c: c.open()),
    "array_root": (["--array-root"], 0, lambda c: c.open()),
    "bad_magic": (["--bad-magic"], 0, lambda c: c.open()),
    "no_errno_str": (["--omit-field", "errno_str"], 0, lambda c: c.open()),
}
def keeping_codes(play):
    def run(c):
        c.keep_codes = True
        play(c)
    return run


SEEDS["lie_reply-code_kept"] = (["--lie", "reply-code", "--lie-once"], 0, keeping_codes(lambda c: reads(c, (0x02, 0x02))))
for _lie in ["read-dup", "read-stale", "reply-code", "pack-garbage", "pack-plus1", "pack-minus1", "pack-badmatch",
             "pack-empty"]:
    SEEDS["lie_" + _lie] = (["--lie", _lie], 0, lambda c: reads(c, (0x02, 0x02)))
for _lie in ["listing-extra", "listing-nonnum", "listing-overflow", "listing-longname"]:
    SEEDS["lie_" + _lie] = (["--lie", _lie], 0, lambda c: listing(c, 0))
for _lie in ["digest-short", "digest-long", "digest-refuse", "cal-fill", "count-text", "count-junk", "algo-text"]:
    SEEDS["lie_" + _lie] = (["--lie", _lie], 0, control)
SEEDS["lie_pwritex-count"] = (["--lie", "pwritex-count"], 0, writes)


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    for name, (args, cfg, play) in sorted(SEEDS.items()):
        data = record(args, cfg, play)
        with open(os.path.join(out, name), "wb") as f:
            f.write(data)
        print("%s: %d bytes" % (name, len(data)))


if __name__ == "__main__":
    main()
