"""The zvi write cache end to end: writes over a source that stays
untouched, the cache file and descriptor, reading back through the
descriptor, the default cache name, refusals and nesting."""
import hashlib
import os
import subprocess
import unittest
import zlib

import zvtest  # first: puts the shared support folder on the path
import zvi_parse

MIB = 1 << 20
# the engine's status for an input that cannot be opened (other than "not found")
OPEN_FAILED = 2


def zvdd(*args, cwd=None, env=None):
    e = dict(os.environ)
    e.update(env or {})
    return subprocess.run([zvtest.ZVDD, *args], capture_output=True, cwd=cwd, env=e, timeout=60)


def md5(path):
    return hashlib.md5(zvtest.read_file(path)).hexdigest()


class ZviCase(zvtest.TmpDirCase):
    def setUp(self):
        super().setUp()
        self.base = self.path("base.raw")
        self.base_data = zvtest.pattern(3 * MIB, seed=7)
        zvtest.write_file(self.base, self.base_data)
        self.patch = self.path("patch")
        self.patch_data = zvtest.pattern(512, seed=8)
        zvtest.write_file(self.patch, self.patch_data)

    def ok(self, r):
        self.assertEqual(r.returncode, 0, r.stderr.decode(errors="replace"))

    def patched(self, *patches):
        b = bytearray(self.base_data)
        for off, data in patches:
            b[off:off + len(data)] = data
        return bytes(b)

    def test_write_cache_file_descriptor_and_read_back(self):
        before = md5(self.base)
        cache = self.path("t/w.cache")
        # the source given relative to the working directory
        r = zvdd("if=" + self.patch, "of=base.raw?wcache=" + cache, "seek=2049", "bs=512", "conv=notrunc",
                 cwd=self.tmp)
        self.ok(r)
        self.assertEqual(md5(self.base), before)

        c = zvi_parse.parse_cache(cache)
        self.assertEqual((c["magic"], c["major"], c["minor"]), ("ZVI0", 1, 0))
        self.assertEqual((c["sector_size"], c["block_size"], c["raw_size"]), (512, 0x100000, 3 * MIB))
        self.assertEqual([e != 0 for e in c["table"]], [False, True, False])
        want = bytearray(self.base_data[MIB:2 * MIB])
        want[512:1024] = self.patch_data
        self.assertEqual(zvi_parse.block(c, 1), bytes(want))
        self.assertEqual(os.path.getsize(cache), 24 + 3 * 8 + MIB)

        desc = self.path("t/w.zvi")
        text = zvtest.read_file(desc).decode()
        self.assertRegex(text, r"\A\[base\]\ntype=cache_wfile\n\n\[cache_wfile\]\nraw_file=\S+\ncache_file=w\.cache\n\Z")
        raw_file = zvi_parse.parse_desc(desc)["cache_wfile"]["raw_file"]
        path, query = raw_file.split("?", 1)
        self.assertEqual(path, self.base)
        keys = [kv.split("=", 1)[0] for kv in query.split("&")]
        self.assertEqual(sorted(keys), ["acquiry_soft_ver", "fsize", "sector_size"])

        other = self.path("elsewhere")
        os.mkdir(other)
        self.ok(zvdd("if=" + desc, "of=view.raw", cwd=other))
        self.assertEqual(zvtest.read_file(os.path.join(other, "view.raw")),
                         self.patched((2049 * 512, self.patch_data)))

    def test_default_name_is_the_typed_operand(self):
        cache_dir = self.path("cachedir")
        env = {"ZV_CACHE": cache_dir}
        operand = "base.raw?wcache="
        name = "%x.cache" % zlib.crc32(operand.encode())
        self.ok(zvdd("if=" + self.patch, "of=" + operand, "seek=4", "bs=512", "conv=notrunc", cwd=self.tmp, env=env))
        self.assertEqual(sorted(os.listdir(cache_dir)), sorted([name, name[:-6] + ".zvi"]))
        # a second run with an input of another size reaches the same cache
        patch2 = self.path("patch2")
        data2 = zvtest.pattern(1024, seed=9)
        zvtest.write_file(patch2, data2)
        self.ok(zvdd("if=" + patch2, "of=" + operand, "seek=5000", "bs=512", "conv=notrunc", cwd=self.tmp, env=env))
        self.assertEqual(sorted(os.listdir(cache_dir)), sorted([name, name[:-6] + ".zvi"]))
        self.ok(zvdd("if=" + os.path.join(cache_dir, name[:-6] + ".zvi"), "of=view.raw", cwd=self.tmp))
        self.assertEqual(zvtest.read_file(self.path("view.raw")),
                         self.patched((4 * 512, self.patch_data), (5000 * 512, data2)))

    def test_refusals(self):
        cache = self.path("w.cache")
        self.ok(zvdd("if=" + self.patch, "of=" + self.base + "?wcache=" + cache, "bs=512", "conv=notrunc"))
        small = self.path("small")
        zvtest.write_file(small, b"x" * 100)
        cases = [
            ("100-byte write", ["if=" + small, "bs=100"]),
            ("unaligned write", ["if=" + self.patch, "bs=512", "oflag=seek_bytes", "seek=100"]),
        ]
        for what, args in cases:
            with self.subTest(what):
                r = zvdd(*args, "of=" + self.base + "?wcache=" + cache, "conv=notrunc")
                self.assertEqual(r.returncode, 1, what)
        with open(self.base, "ab") as f:
            f.write(b"\0" * 512)
        r = zvdd("if=" + self.path("w.zvi"), "of=" + self.path("v.raw"))
        self.assertEqual(r.returncode, OPEN_FAILED)
        self.assertIn(b"mismatch file_size", r.stderr)

    def test_an_output_sharing_a_file_with_the_input_view_is_refused(self):
        cache, desc = self.path("w.cache"), self.path("w.zvi")
        self.ok(zvdd("if=" + self.patch, "of=" + self.base + "?wcache=" + cache, "seek=3", "bs=512",
                     "conv=notrunc"))
        want = self.patched((3 * 512, self.patch_data))
        cache_data = zvtest.read_file(cache)
        cases = [
            ("the input's cache", desc, cache),
            ("the input's source", desc, self.base),
            ("the cache of a wcache input", self.base + "?wcache=" + cache, cache),
            ("an output whose cache is the input", cache, self.path("o.raw") + "?wcache=" + cache),
        ]
        for what, src, out in cases:
            for notrunc in ([], ["conv=notrunc"]):
                with self.subTest(what, notrunc=notrunc):
                    r = zvdd("if=" + src, "of=" + out, *notrunc)
                    self.assertEqual(r.returncode, 1, r.stderr[-2000:])
                    self.assertIn(b"share a file through a write cache: refused", r.stderr)
                    self.assertEqual(zvtest.read_file(cache), cache_data)
                    self.assertEqual(zvtest.read_file(self.base), self.base_data)
        self.ok(zvdd("if=" + desc, "of=" + self.path("view.raw")))
        self.assertEqual(zvtest.read_file(self.path("view.raw")), want)

    def test_read_only_input_adds_nothing(self):
        cache = self.path("r.cache")
        self.ok(zvdd("if=" + self.patch, "of=" + self.base + "?wcache=" + cache, "bs=512", "conv=notrunc"))
        size = os.path.getsize(cache)
        self.ok(zvdd("if=" + self.base + "?wcache=" + cache + "&wcache_read=1&wcache_max_size=4m",
                     "of=" + self.path("v.raw")))
        self.assertEqual(os.path.getsize(cache), size)
        missing = self.path("none/m.cache")
        self.ok(zvdd("if=" + self.base + "?wcache=" + missing + "&wcache_read=1", "of=" + self.path("v2.raw")))
        self.assertFalse(os.path.exists(self.path("none")))

    def test_nesting_is_refused(self):
        a, b = self.path("a.zvi"), self.path("b.zvi")
        tpl = "[base]\ntype=cache_wfile\n\n[cache_wfile]\nraw_file=%s\ncache_file=%s\n"
        cases = [
            ("self", {a: tpl % ("a.zvi", "a.cache")}, "names itself"),
            ("cycle", {a: tpl % ("b.zvi", "a.cache"), b: tpl % ("a.zvi", "b.cache")}, "nested"),
        ]
        for what, files, text in cases:
            with self.subTest(what):
                for p, t in files.items():
                    zvtest.write_file(p, t.encode())
                r = zvdd("if=" + a, "of=" + self.path("v.raw"))
                self.assertEqual(r.returncode, OPEN_FAILED, r.stderr)
                self.assertIn(text.encode(), r.stderr)

    def test_descriptor_needs_its_cache(self):
        """A descriptor records a cache that must exist: without it the view
        would read as the unpatched source.  An empty or missing cache_file=
        is the default name (the CRC-32 of raw_file) beside the descriptor."""
        cache = self.path("w.cache")
        self.ok(zvdd("if=" + self.patch, "of=" + self.base + "?wcache=" + cache, "seek=3", "bs=512",
                     "conv=notrunc"))
        desc, alt = self.path("w.zvi"), self.path("d.zvi")
        tpl = "[base]\ntype=cache_wfile\n\n[cache_wfile]\n"
        default = "%x.cache" % zlib.crc32(self.base.encode())
        os.rename(cache, self.path("kept"))
        cases = [
            ("cache moved away", desc, None, "w.cache"),
            ("empty cache_file=", alt, tpl + "raw_file=%s\ncache_file=\n" % self.base, default),
            ("no cache_file=", alt, tpl + "raw_file=%s\n" % self.base, default),
            ("no raw_file=", alt, tpl + "cache_file=kept\n", "names no raw_file"),
        ]
        for what, d, text, named in cases:
            with self.subTest(what):
                if text is not None:
                    zvtest.write_file(d, text.encode())
                r = zvdd("if=" + d, "of=" + self.path("v.raw"))
                self.assertNotEqual(r.returncode, 0)
                err = zvtest.strip_ansi(r.stderr)
                self.assertIn(("[%s]" % d).encode(), err)
                self.assertIn(named.encode(), err)
        # the default name, present, is read
        os.rename(self.path("kept"), self.path(default))
        zvtest.write_file(alt, (tpl + "raw_file=%s\ncache_file=\n" % self.base).encode())
        self.ok(zvdd("if=" + alt, "of=" + self.path("v.raw")))
        self.assertEqual(zvtest.read_file(self.path("v.raw")), self.patched((3 * 512, self.patch_data)))

    def test_source_size_not_a_multiple_of_the_sector(self):
        """The view reads to the source's end, its last partial sector with
        any patch of that sector, for every read length."""
        for size in (1, 511, 65537, 10 * MIB + 3):
            with self.subTest(size=size):
                src, cache = self.path("odd.raw"), self.path("odd.cache")
                data = zvtest.pattern(size, seed=size)
                zvtest.write_file(src, data)
                if os.path.exists(cache):
                    os.remove(cache)
                want = bytearray(data)
                for sector in sorted({0, size // 512}):
                    # the view ends inside its last sector: a patch there is
                    # as long as what is left of it
                    piece = self.patch_data[:size - sector * 512]
                    zvtest.write_file(self.path("piece"), piece)
                    self.ok(zvdd("if=" + self.path("piece"), "of=" + src + "?wcache=" + cache, "seek=%d" % sector,
                                 "bs=512", "conv=notrunc"))
                    want[sector * 512:sector * 512 + len(piece)] = piece
                # one read of it all, and (smaller sizes) reads that end with a piece
                for bs in ([], ["bs=4096"])[:2 if size < MIB else 1]:
                    out = self.path("v.raw")
                    self.ok(zvdd("if=" + self.path("odd.zvi"), "of=" + out, *bs))
                    self.assertEqual(zvtest.read_file(out), bytes(want[:size]), bs)
                self.assertEqual(zvtest.read_file(src), data)

    def test_one_writer_at_a_time(self):
        """A writer of a cache holds an exclusive lock and a reader a shared
        one while it is open; a second user that the lock refuses fails at
        open, nothing waits."""
        import fcntl
        cache = self.path("l.cache")
        view = self.base + "?wcache=" + cache
        self.ok(zvdd("if=" + self.patch, "of=" + view, "seek=1", "bs=512", "conv=notrunc"))
        write = ("if=" + self.patch, "of=" + view, "seek=2", "bs=512", "conv=notrunc")
        read = ("if=" + self.path("l.zvi"), "of=" + self.path("v.raw"))
        # a refused writer over another source leaves the descriptor alone
        other = self.path("other.raw")
        zvtest.write_file(other, bytes(len(self.base_data)))
        foreign = ("if=" + self.patch, "of=" + other + "?wcache=" + cache, "bs=512", "conv=notrunc")
        desc = zvtest.read_file(self.path("l.zvi"))
        for held, refused, allowed in ((fcntl.LOCK_EX, [write, foreign, read], []), (fcntl.LOCK_SH, [write], [read])):
            with open(cache, "rb+") as f:
                fcntl.lockf(f, held)
                for args in refused:
                    r = zvdd(*args)
                    # an end that cannot be opened ends the same on either side
                    self.assertEqual(r.returncode, OPEN_FAILED, (held, args))
                    self.assertIn(("cache [%s] is in use" % cache).encode(), zvtest.strip_ansi(r.stderr))
                for args in allowed:
                    self.ok(zvdd(*args))
        self.assertEqual(zvtest.read_file(self.path("l.zvi")), desc)
        self.assertEqual(zvtest.read_file(self.path("v.raw")), self.patched((512, self.patch_data)))
        # a writer that runs holds it too: here one that waits on its input
        first = subprocess.Popen([zvtest.ZVDD, "of=" + view, "seek=2", "bs=512", "conv=notrunc"],
                                 stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        try:
            self.assertTrue(zvtest.wait_for_lock(cache, first), "the first run holds no lock")
            r = zvdd(*read)
            self.assertEqual(r.returncode, OPEN_FAILED, r.stderr)
            _, err = first.communicate(self.patch_data, timeout=60)
            self.assertEqual(first.returncode, 0, err)
        finally:
            if first.poll() is None:
                first.kill()
                first.wait()
        self.ok(zvdd(*read))
        self.assertEqual(zvtest.read_file(self.path("v.raw")),
                         self.patched((512, self.patch_data), (1024, self.patch_data)))


if __name__ == "__main__":
    unittest.main()
