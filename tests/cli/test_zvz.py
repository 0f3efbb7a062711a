"""The zvz container end to end: round trips checked against the layout
parser and the lz4 command, reads at an offset, writes of other lengths,
pack transport between two containers, and resuming stopped copies."""
import os
import signal
import struct
import sys
import subprocess
import time
import unittest

from zvtest import TmpDirCase, ZVDD, run, read_file, write_file, pattern, strip_ansi, wait_for_lock
import zvz_layout  # noqa: E402 (zvtest puts the support folder on the path)

MIB = 1 << 20
DBG = {"ZV_SH_DBG": "1"}  # debug lines on the console


def sparse_disk(path, size, seed=1, spots=(0, 3, 130, 290)):
    """A sparse file of size bytes: zeros with one random MiB at each spot
    (in MiB) that lies inside it."""
    with open(path, "wb") as f:
        f.truncate(size)
        for i, mb in enumerate(spots):
            if mb * MIB < size:
                f.seek(mb * MIB)
                f.write(pattern(min(MIB, size - mb * MIB), seed + i))


def same_file(a, b):
    return subprocess.run(["cmp", "-s", a, b]).returncode == 0


def decodes_to(case, zvz, want):
    """The container's records, wrapped into one LZ4 frame and decoded by the
    lz4 command, equal the file want."""
    lay = zvz_layout.parse(zvz)
    frame, out = zvz + ".lz4", zvz + ".dec"
    with open(frame, "wb") as f:
        f.write(zvz_layout.lz4_frame([r[2] for r in lay["records"]],
                                     stored=lay["header"]["pack_type"] == 0))
    if lay["records"]:
        subprocess.run(["lz4", "-d", "-q", "-f", frame, out], check=True)
    else:
        open(out, "wb").close()
    case.assertTrue(same_file(out, want), "%s does not decode to %s" % (zvz, want))
    os.remove(frame)
    os.remove(out)
    return lay


def ok(case, p):
    case.assertEqual(p.returncode, 0, p.stderr.decode(errors="replace")[-2000:])


class ZvzRoundTrip(TmpDirCase):
    def test_sizes(self):
        for size in (0, 1, 2 * MIB - 1, 2 * MIB, 300 * MIB):
            with self.subTest(size=size):
                disk, d, back = self.path("disk.raw"), self.path("d.zvz"), self.path("back.raw")
                sparse_disk(disk, size, seed=size)
                ok(self, run("if=" + disk, "of=" + d))
                self.assertFalse(os.path.exists(d + "_off"))
                ok(self, run("if=" + d, "of=" + back))
                self.assertTrue(same_file(disk, back))
                if size == 0:
                    # the header alone: an empty file is no container
                    self.assertEqual(os.path.getsize(d), 64)
                    continue
                lay = decodes_to(self, d, disk)
                h = lay["header"]
                self.assertEqual((h["magic"], h["major"], h["minor"], h["pack_type"], h["block_len"],
                                  h["sector_size"], h["file_len"], h["off_blksize"]),
                                 ("ZVZ0", 1, 0, 1, 2 * MIB, 512, size, 0x8000000))
                self.assertNotEqual(h["guid"], b"\0" * 16)
                self.assertEqual(lay["trailer"][0] if lay["trailer"] else 0, 16 if size == 300 * MIB else 0)
                if size == 300 * MIB:
                    # a read at an offset walks from the index
                    p1, p2 = self.path("p.bin"), self.path("q.bin")
                    ok(self, run("if=" + d, "of=" + p1, "bs=4096", "skip=777", "count=10"))
                    subprocess.run(["dd", "if=" + disk, "of=" + p2, "bs=4096", "skip=777", "count=10",
                                    "status=none"], check=True)
                    self.assertTrue(same_file(p1, p2))
                    ok(self, run("if=" + d, "of=" + p1, "bs=1M", "skip=290", "count=3"))
                    subprocess.run(["dd", "if=" + disk, "of=" + p2, "bs=1M", "skip=290", "count=3",
                                    "status=none"], check=True)
                    self.assertTrue(same_file(p1, p2))
                for f in (disk, d, back):
                    os.remove(f)

    def test_other_write_lengths(self):
        """A pipe (unknown size: the side file stays and readers use it) and
        ibs != obs both give containers that read back."""
        disk = self.path("disk.raw")
        sparse_disk(disk, 9 * MIB + 12345, spots=(0, 4, 8))
        s, t = self.path("s.zvz"), self.path("t.zvz")
        with open(disk, "rb") as f:
            p = run("of=" + s, "bs=1M", stdin=f.read())
        ok(self, p)
        self.assertTrue(os.path.exists(s + "_off"))
        ok(self, run("if=" + disk, "of=" + t, "ibs=1M", "obs=64K"))
        for z in (s, t):
            back = self.path("back.raw")
            ok(self, run("if=" + z, "of=" + back))
            self.assertTrue(same_file(disk, back), z)
            decodes_to(self, z, disk)

    def test_oflag_file_writes_raw_bytes(self):
        disk, raw = self.path("disk.raw"), self.path("raw.zvz")
        sparse_disk(disk, MIB + 7)
        ok(self, run("if=" + disk, "of=" + raw, "oflag=file"))
        self.assertTrue(same_file(disk, raw))


class ZvzPackTransport(TmpDirCase):
    def setUp(self):
        super().setUp()
        self.disk, self.d = self.path("disk.raw"), self.path("d.zvz")
        sparse_disk(self.disk, 5 * MIB + 4096, spots=(0, 2, 4))
        ok(self, run("if=" + self.disk, "of=" + self.d))

    def test_records_move_untouched(self):
        e = self.path("e.zvz")
        p = run("if=" + self.d, "of=" + e, "level=dbg", env=DBG)
        ok(self, p)
        self.assertIn(b"pack mode start...", p.stderr)
        a, b = zvz_layout.parse(self.d), zvz_layout.parse(e)
        self.assertEqual([r[2] for r in a["records"]], [r[2] for r in b["records"]])
        self.assertEqual(a["header"]["block_len"], b["header"]["block_len"])

    def test_disabled(self):
        e = self.path("e.zvz")
        p = run("if=" + self.d, "of=" + e, "disable_pack_transport=1", "level=dbg", env=DBG)
        ok(self, p)
        self.assertNotIn(b"pack mode start...", p.stderr)
        decodes_to(self, e, self.disk)

    @unittest.skipUnless(os.path.exists(os.path.join(os.path.dirname(zvz_layout.__file__), "xts_oracle.py")),
                         "no XTS oracle")
    def test_cipher_turns_pack_transport_off(self):
        key = bytes(range(32))
        keyfile, plain, want = self.path("key"), self.path("plain"), self.path("want")
        with open(keyfile, "wb") as f:
            f.write(key)
        # a smaller input of its own: the oracle is slow
        self.disk, self.d = self.path("small.raw"), self.path("small.zvz")
        sparse_disk(self.disk, 2 * MIB + 1536, spots=(0, 2))
        ok(self, run("if=" + self.disk, "of=" + self.d))
        x, y = self.path("x.zvz"), self.path("y.raw")
        q = "?alg=aes&key=" + key.hex()
        p = run("if=" + self.d, "of=" + x + q, "level=dbg", env=DBG)
        ok(self, p)
        self.assertNotIn(b"pack mode start...", p.stderr)
        oracle = os.path.join(os.path.dirname(zvz_layout.__file__), "xts_oracle.py")
        subprocess.run([sys.executable, oracle, "enc", keyfile, self.disk, want], check=True)
        decodes_to(self, x, want)
        ok(self, run("if=" + x + q, "of=" + y))
        self.assertTrue(same_file(y, self.disk))
        # the engine's own cipher also turns it off
        z = self.path("z.zvz")
        p = run("if=" + self.d, "of=" + z, "level=dbg",
                env={"ZV_SH_DBG": "1", "ZV_CRYPT_NAME": "aes", "ZV_CRYPT_KEY": "k" * 32, "ZV_CRYPT_ENC": "1"})
        ok(self, p)
        self.assertNotIn(b"pack mode start...", p.stderr)


class ZvzResume(TmpDirCase):
    def test_resume_finished_prefix(self):
        disk, c = self.path("disk.raw"), self.path("c.zvz")
        sparse_disk(disk, 400 * MIB, spots=(0, 3, 130, 299, 350))
        ok(self, run("if=" + disk, "of=" + c, "bs=1M", "count=300"))
        self.assertEqual(zvz_layout.parse(c)["trailer"][0], 16)
        ok(self, run("if=" + disk, "of=" + c, "bs=1M", "conv=resume"))
        lay = decodes_to(self, c, disk)
        self.assertEqual(lay["trailer"][0], 24)
        self.assertEqual(lay["trailer"][1], zvz_layout.checkpoints(c, 128 * MIB))

    def _stopped(self, sig):
        """zvdd of=c.zvz bs=1M reading a pipe fed with whole MiBs of disk.raw,
        stopped by sig while it waits for more; then resumed."""
        disk, c = self.path("disk.raw"), self.path("c.zvz")
        sparse_disk(disk, 12 * MIB + 100, spots=(0, 1, 2, 3, 4, 10))
        data = read_file(disk)
        proc = subprocess.Popen([ZVDD, "of=" + c, "bs=1M"],
                                stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        fed = 5
        for i in range(fed):
            proc.stdin.write(data[i * MIB:(i + 1) * MIB])
            proc.stdin.flush()
        # wait until zvdd has stored every block it was given
        for _ in range(600):
            if len(walk(c)) == fed:
                break
            time.sleep(0.05)
        self.assertEqual(len(walk(c)), fed)
        proc.send_signal(sig)
        try:
            proc.wait(timeout=2)
        except subprocess.TimeoutExpired:
            proc.stdin.close()  # the blocked read ends at the end of its input
            proc.wait(timeout=30)
        if not proc.stdin.closed:
            proc.stdin.close()
        proc.stdout.close()
        proc.stderr.close()
        hdr = zvz_layout.read_header(read_file(c)[:64])
        self.assertEqual(hdr["file_len"], 0 if sig == signal.SIGKILL else fed * MIB)
        # a rescue reads every whole record, and is told when the writer
        # did not finish
        part = self.path("part.raw")
        p = run("if=" + c, "of=" + part)
        ok(self, p)
        self.assertEqual(read_file(part), data[:fed * MIB])
        warning = b"\x1b[01;31munfinished container: %d bytes readable; complete it with conv=resume\n" % (fed * MIB)
        self.assertEqual(p.stderr.count(warning), 1 if sig == signal.SIGKILL else 0, p.stderr)
        ok(self, run("if=" + disk, "of=" + c, "bs=1M", "conv=resume"))
        decodes_to(self, c, disk)
        back = self.path("back.raw")
        ok(self, run("if=" + c, "of=" + back))
        self.assertTrue(same_file(back, disk))

    def test_stopped_by_sigint(self):
        self._stopped(signal.SIGINT)

    def test_killed(self):
        self._stopped(signal.SIGKILL)


class ZvzDamage(TmpDirCase):
    """A container that is cut or holds a record it cannot have fails as a
    format error naming the first bad record, in every mode and for every
    block size: nothing is filled and passed on as data."""

    def setUp(self):
        super().setUp()
        self.src, self.c = self.path("src.raw"), self.path("c.zvz")
        write_file(self.src, pattern(2 * MIB, seed=5))
        ok(self, run("if=" + self.src, "of=" + self.c, "bs=64k"))

    def test_bad_record_is_a_format_error(self):
        good = read_file(self.c)
        r1 = walk(self.c)[1]
        damaged = [
            ("cut", good[:100000]),
            ("length 0", good[:r1] + bytes(4) + good[r1 + 4:]),
        ]
        out = self.path("o.raw")
        runs = [
            ("copy", ["of=" + out]),
            ("copy bs=64k", ["of=" + out, "bs=64k"]),
            ("digest", ["hash_mode=md5"]),
            ("packed copy", ["of=" + self.path("o.zvz")]),
        ]
        for what, data in damaged:
            t = self.path("t.zvz")
            write_file(t, data)
            for name, args in runs:
                with self.subTest(what, run=name):
                    for f in (out, self.path("o.zvz")):
                        if os.path.exists(f):
                            os.remove(f)
                    p = run("if=" + t, *args)
                    err = strip_ansi(p.stderr)
                    self.assertNotEqual(p.returncode, 0, err)
                    self.assertIn(b"Invalid file baby data. record of offset 65536 (file offset %d)" % r1, err)
                    self.assertNotIn(b"bad_bytes", err)
                    if name == "copy bs=64k":
                        # the intact first record, and nothing after it
                        self.assertEqual(read_file(out), read_file(self.src)[:65536])

    def test_empty_file(self):
        """Read, an empty file is a container that lost its header; written,
        it becomes a new container."""
        e = self.path("e.zvz")
        write_file(e, b"")
        p = run("if=" + e, "of=" + self.path("o.raw"))
        self.assertNotEqual(p.returncode, 0)
        self.assertIn(b"Invalid file head data.", strip_ansi(p.stderr))
        ok(self, run("if=" + self.src, "of=" + e))
        back = self.path("back.raw")
        ok(self, run("if=" + e, "of=" + back))
        self.assertTrue(same_file(back, self.src))

    def test_one_writer_at_a_time(self):
        """A second run writing a container that a running one writes fails
        at open and changes nothing (a truncating open cuts only once it
        holds the lock)."""
        w = self.path("w.zvz")
        data = pattern(4 * 65536, seed=6)
        first = subprocess.Popen([ZVDD, "of=" + w, "bs=64k"],
                                 stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        try:
            self.assertTrue(wait_for_lock(w, first), "the first run holds no lock")
            first.stdin.write(data[:2 * 65536])
            first.stdin.flush()
            for _ in range(6000):
                if len(walk(w)) == 2 or first.poll() is not None:
                    break
                time.sleep(0.01)
            before = read_file(w)
            for args in (["if=" + self.src], ["if=" + self.src, "conv=resume"]):
                p = run(*args, "of=" + w)
                self.assertNotEqual(p.returncode, 0, p.stderr)
                self.assertIn(b"container [%s] is in use" % w.encode(), strip_ansi(p.stderr))
                self.assertEqual(read_file(w), before)
            _, err = first.communicate(data[2 * 65536:], timeout=60)
            self.assertEqual(first.returncode, 0, err)
        finally:
            if first.poll() is None:
                first.kill()
                first.wait()
        back = self.path("back.raw")
        ok(self, run("if=" + w, "of=" + back))
        self.assertEqual(read_file(back), data)

def walk(path):
    """File offsets of the records a container holds, whatever its header's
    file_len says (a copy that is still running has not written it yet)."""
    try:
        data = read_file(path)
    except FileNotFoundError:
        return []
    if len(data) < 64:
        return []
    bo = zvz_layout.MAGIC.get(data[:4], "<")
    pos, out = 64, []
    while pos + 4 <= len(data):
        (zlen,) = struct.unpack(bo + "I", data[pos:pos + 4])
        end = pos + 8 + ((zlen + 3) & ~3)
        if zlen == 0 or zlen & 0x80000000 or end > len(data):
            break
        out.append(pos)
        pos = end
    return out


if __name__ == "__main__":
    unittest.main()
