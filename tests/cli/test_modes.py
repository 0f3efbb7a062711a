"""Hash, count and clear modes of zvdd against the system's tools and
python3 stdlib oracles."""
import collections
import hashlib
import os
import re
import signal
import subprocess
import time
import unittest

from zvtest import ZVDD, TmpDirCase, run
from p_kind import p_digest

ANSI = re.compile(rb"\x1b\[[0-9;]*m")
WHOLE = ["md5", "sha1", "sha256", "sha512", "sm3", "xxh3"]
PRINT_ORDER = ["MD5", "PMD5", "XXH3", "PXXH3", "SHA1", "PSHA1", "SHA256",
               "PSHA256", "SM3", "PSM3", "SHA512", "PSHA512"]
MIB = 1 << 20


def digest_lines(out):
    """[(word, hex)] of the digest lines in a run's output."""
    lines = []
    for line in ANSI.sub(b"", out).decode().splitlines():
        m = re.fullmatch(r"([A-Z0-9]+): ([0-9a-f]+)", line.strip())
        if m and m.group(1) in PRINT_ORDER:
            lines.append((m.group(1), m.group(2)))
    return lines


def xxh128_files(paths):
    """xxhsum -H2 of each file, in order."""
    out = subprocess.run(["xxhsum", "-H2", *paths], capture_output=True,
                         check=True).stdout.decode().splitlines()
    return [line.split()[0] for line in out]


def hashlib_digest(kind, data):
    return hashlib.new(kind, data).digest()


class ModeCase(TmpDirCase):
    def write(self, name, data):
        p = self.path(name)
        with open(p, "wb") as f:
            f.write(data)
        return p

    def whole_oracle(self, path, data):
        want = {"MD5": hashlib.md5(data).hexdigest(),
                "SHA1": hashlib.sha1(data).hexdigest(),
                "SHA256": hashlib.sha256(data).hexdigest(),
                "SHA512": hashlib.sha512(data).hexdigest(),
                "SM3": hashlib.new("sm3", data).hexdigest(),
                "XXH3": xxh128_files([path])[0]}
        return [(w, want[w]) for w in ["MD5", "XXH3", "SHA1", "SHA256", "SM3", "SHA512"]]


class WholeDigests(ModeCase):
    def test_whole_kinds_equal_the_tools(self):
        sizes = [0, 1, 511, 2 * MIB - 1, 5 * MIB + 3]
        variants = [[], ["conv=cal_one_task"], ["bs=1M"], ["bs_count=3"]]
        for size in sizes:
            data = os.urandom(size)
            path = self.write("in%d" % size, data)
            want = self.whole_oracle(path, data)
            for extra in variants:
                with self.subTest(size=size, extra=extra):
                    r = run("if=" + path, "hash_mode=" + ",".join(WHOLE), *extra)
                    self.assertEqual(r.returncode, 0, r.stderr)
                    self.assertEqual(digest_lines(r.stdout + r.stderr), want)

    def test_large_input(self):
        data = os.urandom(64 * MIB + 1)
        path = self.write("big", data)
        r = run("if=" + path, "hash_mode=" + ",".join(WHOLE), timeout=120)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(digest_lines(r.stdout + r.stderr), self.whole_oracle(path, data))
        self.assertIn(b"%d bytes" % len(data), ANSI.sub(b"", r.stderr))


class BlockDigests(ModeCase):
    def test_p_kinds_equal_the_oracle(self):
        data = os.urandom(3 * MIB + 12345)
        path = self.write("in", data)
        blocks = [data[i:i + MIB] for i in range(0, len(data), MIB)]
        pieces = [self.write("piece%d" % i, b) for i, b in enumerate(blocks)]
        want = {}
        for kind in ["md5", "sha1", "sha256", "sha512", "sm3"]:
            want["P" + kind.upper()] = p_digest([hashlib_digest(kind, b) for b in blocks])
        want["PXXH3"] = p_digest([bytes.fromhex(h) for h in xxh128_files(pieces)])
        ordered = [(w, want[w]) for w in PRINT_ORDER if w in want]
        kinds = "pmd5,psha1,psha256,psha512,psm3,pxxh3"
        for extra in [[], ["conv=cal_one_task"], ["bs_count=2"]]:
            with self.subTest(extra=extra):
                r = run("if=" + path, "hash_mode=" + kinds, "bs=1M", *extra)
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertEqual(digest_lines(r.stdout + r.stderr), ordered)
        # consumer mode, with a whole-stream kind beside
        r = run("if=" + path, "hash_mode=md5,pmd5", "bs=1M")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(digest_lines(r.stdout + r.stderr),
                         [("MD5", hashlib.md5(data).hexdigest()), ("PMD5", want["PMD5"])])


def count_table(data):
    c = collections.Counter(data)
    total = len(data)
    lines = ["Hex\tDec\tChr\tNo\t%"]
    for v in range(256):
        ch = chr(v) if 32 <= v <= 126 else "."
        pct = c[v] * 100.0 / total if total else 0.0
        lines.append("%02X\t%d\t%s\t%d\t%0.2f%%" % (v, v, ch, c[v], pct))
    return lines


def table_of(out):
    lines = ANSI.sub(b"", out).decode().splitlines()
    start = lines.index("Hex\tDec\tChr\tNo\t%")
    return lines[start:start + 257]


class ByteCount(ModeCase):
    def test_counts_equal_counter(self):
        inputs = {"random": os.urandom(3 * MIB + 777), "zero": bytes(300000),
                  "single": b"\x41" * 70000, "mixed": bytes(1000) + b"A" * 24}
        for name, data in inputs.items():
            path = self.write(name, data)
            for extra in [[], ["conv=cal_one_task"], ["bs=64K"]]:
                with self.subTest(name=name, extra=extra):
                    r = run("if=" + path, "bcount_mode=u8", *extra)
                    self.assertEqual(r.returncode, 0, r.stderr)
                    got = table_of(r.stdout + r.stderr)
                    self.assertEqual(got, count_table(data))
                    if name == "mixed":
                        self.assertIn("41\t65\tA\t24\t2.34%", got)


class Pipes(ModeCase):
    def test_pipe_input(self):
        data = os.urandom(5 * MIB + 321)
        md5 = hashlib.md5(data).hexdigest()
        sha256 = hashlib.sha256(data).hexdigest()
        blocks = [data[i:i + 65536] for i in range(0, len(data), 65536)]
        pmd5 = p_digest([hashlib.md5(b).digest() for b in blocks])
        t = time.monotonic()
        r = run("hash_mode=md5,sha256,pmd5", "bs=64K", stdin=data, timeout=60)
        self.assertLess(time.monotonic() - t, 30)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(digest_lines(r.stdout + r.stderr),
                         [("MD5", md5), ("PMD5", pmd5), ("SHA256", sha256)])
        self.assertIn(b"%d bytes" % len(data), ANSI.sub(b"", r.stderr))
        r = run("bcount_mode=u8", stdin=data, timeout=60)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(table_of(r.stdout + r.stderr), count_table(data))

    def test_slow_writer(self):
        data = os.urandom(200000)
        p = subprocess.Popen([ZVDD, "hash_mode=md5,sha256"], stdin=subprocess.PIPE,
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        for i in range(0, len(data) - 10000, 10000):
            p.stdin.write(data[i:i + 10000])
            p.stdin.flush()
            time.sleep(0.01)
        out, err = p.communicate(input=data[len(data) - 10000:], timeout=60)
        self.assertEqual(p.returncode, 0, err)
        self.assertEqual(digest_lines(out + err),
                         [("MD5", hashlib.md5(data).hexdigest()),
                          ("SHA256", hashlib.sha256(data).hexdigest())])

    def test_empty_pipe(self):
        r = run("hash_mode=md5", stdin=b"", timeout=60)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(digest_lines(r.stdout + r.stderr),
                         [("MD5", "d41d8cd98f00b204e9800998ecf8427e")])

    def test_sigint_prints_no_digests(self):
        p = subprocess.Popen([ZVDD, "hash_mode=md5"], stdin=subprocess.PIPE,
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        p.stdin.write(os.urandom(100000))
        p.stdin.flush()
        time.sleep(0.5)
        p.send_signal(signal.SIGINT)
        # standard input stays open: the stop itself must end the run
        try:
            p.wait(timeout=10)
        finally:
            if p.poll() is None:
                p.kill()
            out, err = p.communicate(timeout=60)
        self.assertEqual(p.returncode, 8, err)
        self.assertEqual(digest_lines(out + err), [])


class Clear(ModeCase):
    def make(self, name, size):
        p = self.path(name)
        with open(p, "wb") as f:
            f.truncate(size)
        return p

    def test_fill_bytes(self):
        for fill, byte in [("ff", 0xFF), ("0", 0x00), ("5a", 0x5A)]:
            with self.subTest(fill=fill):
                p = self.make("w" + fill, 10 * MIB)
                if byte == 0:
                    with open(p, "r+b") as f:
                        f.write(b"\x01" * 4096)
                r = run("of=" + p, "clear_mode=" + fill)
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertIn(b"clear", ANSI.sub(b"", r.stderr))
                self.assertEqual(os.path.getsize(p), 10 * MIB)
                with open(p, "rb") as f:
                    self.assertEqual(f.read(), bytes([byte]) * (10 * MIB))

    def test_random_runs_differ(self):
        p = self.make("w", 3 * MIB + 5)
        contents = []
        for _ in range(2):
            r = run("of=" + p, "clear_mode=100")
            self.assertEqual(r.returncode, 0, r.stderr)
            self.assertEqual(os.path.getsize(p), 3 * MIB + 5)
            with open(p, "rb") as f:
                data = f.read()
            self.assertNotEqual(data[:MIB], bytes(MIB))
            contents.append(hashlib.md5(data).hexdigest())
        self.assertNotEqual(contents[0], contents[1])


if __name__ == "__main__":
    unittest.main()
