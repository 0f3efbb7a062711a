"""Remote ends on a hostile remote file service: answers that do not fit
their request (a refused, short or long digest, count or pattern texts that
do not parse, a duplicated, stale or mislabelled read reply, packed blocks
that do not unpack to their length).  Every run ends with the source's
bytes (or its true digests) or with a non-zero status and a message that
names the remote file and what was wrong; whatever was written is the
source's prefix.  Also the empty remote file, hashed and counted."""
import hashlib
import os
import re
import subprocess
import sys
import unittest
from concurrent.futures import ThreadPoolExecutor

from zvtest import read_file, run, strip_ansi
from test_remote_copy import KEY_LOGIN, PASSWORD, USER, RemoteCase
from zvsd_standin import Running

SUPPORT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support")

# how the engine shows the remote file in its error lines (in brackets or
# quotes, its query behind)
SHOWN = r"[\['](zvp://user:pwd@host:port/disk\.img)[^]']*[\]'] "


def digest_lines(r):
    """The digest lines of a report: {word: hex}."""
    text = strip_ansi(r.stdout + r.stderr).decode(errors="replace")
    return dict(re.findall(r"(?m)^([A-Z0-9]+): ([0-9a-f]+)$", text))


class ZvpHostileTest(RemoteCase):
    size = 300000

    # (lie, what zvdd does, the reason its message gives)
    COPY, ZVZ, HASH, COUNT, CLEAR = "copy", "zvz", "hash", "count", "clear"
    CASES = [
        ("digest-refuse", HASH, "digest of kinds 1 refused"),
        ("digest-short", HASH, "answer to command 10105 refused: 3 bytes where 16 were asked"),
        ("digest-long", HASH, "answer to command 10105 refused: 20 bytes where 16 were asked"),
        ("cal-fill", HASH, "answer to command 10104 refused: 8191 bytes fill the 8191 bytes of room"),
        ("count-text", COUNT, "is not 256 hexadecimal counts"),
        ("count-junk", COUNT, "is not 256 hexadecimal counts"),
        ("pwritex-count", CLEAR, "answer to command 10108 refused: [65537] is not one decimal number up to 65536"),
        ("read-dup", COPY, "unasked reply bytes after the reply to request 29"),
        ("read-stale", COPY, "unasked reply bytes after the reply to request 29"),
        ("reply-code", COPY, "reply to request 19 where 29 was asked"),
        ("read-dup", ZVZ, "unasked reply bytes after the reply to request 29"),
        ("pack-garbage", ZVZ, "reply to request 29: packed data that does not unpack to its length of 65536"),
        ("pack-plus1", ZVZ, "reply to request 29: packed data that does not unpack to its length of 65536"),
        ("pack-minus1", ZVZ, "reply to request 29: packed data that does not unpack to its length of 65536"),
        ("pack-badmatch", ZVZ, "reply to request 29: packed data that does not unpack to its length of 65536"),
        ("pack-empty", ZVZ, "reply to request 29: no packed data for a length of 65536"),
    ]

    def one(self, i, lie, kind, data):
        """Runs zvdd of kind against a stand-in of its own telling lie from
        the second block on: (result, output bytes or None)."""
        work = self.path("case%d" % i)
        root = os.path.join(work, "root")
        os.makedirs(root)
        src = os.path.join(root, "disk.img")
        with open(src, "wb") as f:
            f.write(data)
        with Running(root, *KEY_LOGIN, "--lie", lie, "--lie-at", "65536") as sd:
            url = "zvp://%s:%s@127.0.0.1:%d/disk.img" % (USER, PASSWORD, sd.port)
            retry = ["retry_open=1", "retry_delay_seconds=1"]
            if kind == self.HASH:
                return run("if=" + url, "hash_mode=md5", "bs=64k", *retry), None
            if kind == self.COUNT:
                return run("if=" + url, "bcount_mode=u8", "bs=64k", *retry), None
            if kind == self.CLEAR:
                return run("of=" + url, "clear_mode=0", "bs=64k", *retry), read_file(src)
            if kind == self.COPY:
                out = os.path.join(work, "out.img")
                r = run("if=" + url + "?pack=none", "of=" + out, "bs=64k", *retry)
                return r, read_file(out) if os.path.exists(out) else b""
            # packed blocks pass into a container; its content, as zvdd reads it
            out = os.path.join(work, "out.zvz")
            r = run("if=" + url, "of=" + out, "bs=64k", *retry)
        plain = os.path.join(work, "out.plain")
        got = b""
        if os.path.exists(out) and run("if=" + out, "of=" + plain).returncode == 0:
            got = read_file(plain)
        return r, got

    def test_every_lie_fails_or_gives_the_source(self):
        data = os.urandom(self.size)
        with ThreadPoolExecutor(len(self.CASES)) as pool:
            results = list(pool.map(lambda a: self.one(a[0], a[1][0], a[1][1], data), enumerate(self.CASES)))
        for (lie, kind, why), (r, got) in zip(self.CASES, results):
            with self.subTest(lie=lie, kind=kind):
                both = strip_ansi(r.stdout + r.stderr).decode(errors="replace")
                self.assertNotEqual(r.returncode, 0, both[-2000:])
                self.assertRegex(both, SHOWN + r".*error: .*" + re.escape(why))
                self.assertNotIn(PASSWORD, both)
                if kind == self.HASH:
                    self.assertEqual(digest_lines(r), {}, both[-2000:])
                elif kind == self.COUNT:
                    self.assertNotIn("Hex\tDec", both)  # no distribution table
                elif kind == self.CLEAR:
                    # the wipe stops at the refused answer: its first step was written
                    self.assertEqual(got[:65536], bytes(65536))
                else:
                    self.assertEqual(got, data[:len(got)])
                    if kind == self.COPY:
                        self.assertGreaterEqual(len(got), 65536)

    def test_a_stray_reply_once_is_mended_by_reopening(self):
        # the read fails instead of reading on; the retry reopens the session
        # at the offset reached and the copy is the source
        for query in ("?pack=none", ""):
            with self.subTest(query=query):
                sd = self.start("--lie", "read-dup", "--lie-at", "65536", "--lie-once")
                data = self.disk()
                out = self.path("once.img")
                r = run("if=" + self.url(sd, "disk.img") + query, "of=" + out, "bs=64k", "retry_open=1",
                        "retry_delay_seconds=1")
                self.assertEqual(r.returncode, 0, r.stderr[-2000:])
                self.assertEqual(read_file(out), data)
                self.assertIn(b"unasked reply bytes after the reply to request 29", strip_ansi(r.stderr))
                self.assertEqual([q["code"] for q in sd.requests()].count(10), 2)  # opened twice
                sd.close()

    def test_a_stray_reply_under_tls_is_seen(self):
        out = subprocess.run([sys.executable, os.path.join(SUPPORT, "tls_test_ca.py"), self.tmp, "good"],
                             capture_output=True, check=True, text=True).stdout.split()
        ca, cert, key = out[0], out[2], out[3]
        sd = self.start("--tls", cert, key, "--lie", "read-dup", "--lie-at", "65536")
        data = self.disk()
        out = self.path("tls.img")
        url = "zvps://%s:%s@localhost:%d/disk.img?pack=none" % (USER, PASSWORD, sd.port)
        r = run("if=" + url, "of=" + out, "bs=64k", "retry_open=1", "retry_delay_seconds=1",
                env={"ZV_CA_FILE": ca})
        self.assertNotEqual(r.returncode, 0, r.stderr[-2000:])
        self.assertIn(b"unasked reply bytes after the reply to request 29", strip_ansi(r.stderr))
        got = read_file(out)
        self.assertEqual(got, data[:len(got)])


class ZvpEndTest(RemoteCase):
    """A remote hash or count ends at the size the open stated."""

    def local_report(self, path, *args):
        r = run("if=" + path, *args)
        self.assertEqual(r.returncode, 0, r.stderr[-2000:])
        return r

    def test_empty_remote_file_hashes_and_counts_nothing(self):
        sd = self.start()
        open(os.path.join(self.root, "empty.img"), "wb").close()
        local = self.path("empty.local")
        open(local, "wb").close()
        kinds = "hash_mode=md5,pmd5,sha1,psha256"
        want = digest_lines(self.local_report(local, kinds))
        self.assertEqual(want["MD5"], hashlib.md5(b"").hexdigest())
        for force in ([], ["conv=cal_force_local"]):
            with self.subTest(force=force):
                r = run("if=" + self.url(sd, "empty.img"), kinds, *force, timeout=60)
                self.assertEqual(r.returncode, 0, r.stderr[-2000:])
                self.assertEqual(digest_lines(r), want)
                self.assertIn(b"0 bytes", strip_ansi(r.stdout + r.stderr))
        self.assertNotIn(10104, {q.get("cmd") for q in sd.requests()})
        r = run("if=" + self.url(sd, "empty.img"), "bcount_mode=u8", timeout=60)
        self.assertEqual(r.returncode, 0, r.stderr[-2000:])
        self.assertNotIn(10107, {q.get("cmd") for q in sd.requests()})

    def test_the_stated_size_bounds_the_run(self):
        # the open states 3 MiB of a longer file: the server is asked for
        # those only, in steps of 32 blocks, and the digests are theirs
        sd = self.start("--size", str(3 << 20))
        data = os.urandom(5 << 20)
        with open(os.path.join(self.root, "disk.img"), "wb") as f:
            f.write(data)
        for mode, cmd in (("hash_mode=md5", 10104), ("bcount_mode=u8", 10107)):
            with self.subTest(mode=mode):
                n = len(sd.requests())
                r = run("if=" + self.url(sd, "disk.img"), mode, "bs=64k", timeout=60)
                self.assertEqual(r.returncode, 0, r.stderr[-2000:])
                steps = [q["text"] for q in sd.requests()[n:] if q.get("cmd") == cmd]
                self.assertEqual(steps, ["0\t2097152", "2097152\t1048576"])
                if cmd == 10104:
                    self.assertEqual(digest_lines(r)["MD5"], hashlib.md5(data[:3 << 20]).hexdigest())

if __name__ == "__main__":
    unittest.main()
