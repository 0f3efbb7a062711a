"""EWF images: written with the case keys and the digests of their data,
checked by the EWF tools; read back, also when another tool made them, and
refused or read with their damage counted when they are damaged, cut or
unfinished (ewfverify names the damage)."""
import hashlib
import os
import re
import shutil
import subprocess
import time
import unittest

import zvtest  # first: puts the shared support folder on the path
import ewf_parse
from imgfix import disk_bytes, fixture_dir, sh
from zvtest import TmpDirCase, pattern, read_file, run, strip_ansi, write_file

ERR_COLOUR = b"\x1b[01;31m"
MiB = 1 << 20


class EwfTest(TmpDirCase):
    @classmethod
    def setUpClass(cls):
        cls._fix = fixture_dir()
        cls.disk_path = os.path.join(cls._fix.name, "disk.raw")
        cls.disk = disk_bytes()
        write_file(cls.disk_path, cls.disk)

    @classmethod
    def tearDownClass(cls):
        cls._fix.cleanup()

    def write_ewf(self, src, name, query=""):
        e01 = self.path(name)
        r = run("if=" + src, "of=" + e01 + query)
        self.assertEqual(r.returncode, 0, r.stderr[-2000:])
        return e01, r

    def test_case_image_verifies_and_carries_its_keys(self):
        e01, _ = self.write_ewf(self.disk_path, "case.E01", "?case_number=42&examiner=ann&ewf_notes=n1")
        v = sh("ewfverify -q -d sha1 '%s'" % e01).stdout.decode()
        sha1 = hashlib.sha1(self.disk).hexdigest()
        self.assertIn("SHA1 hash stored in file:\t\t" + sha1, v)
        info = sh("ewfinfo '%s'" % e01).stdout.decode()
        fields = dict((k.strip(), v.strip()) for k, v in
                      (line.split(":", 1) for line in info.splitlines() if ":" in line))
        self.assertEqual(fields["Case number"], "42")
        self.assertEqual(fields["Examiner name"], "ann")
        self.assertEqual(fields["Notes"], "n1")
        self.assertEqual(fields["Software version used"], "zvdd 1.7.7.0")
        self.assertEqual(fields["MD5"], hashlib.md5(self.disk).hexdigest())
        self.assertEqual(fields["SHA1"], sha1)
        sh("ewfexport -u -q -f raw -t out '%s'" % e01, cwd=self.tmp)
        self.assertTrue(read_file(self.path("out.raw")) == self.disk)
        # and zvdd reads its own image back
        r = run("if=" + e01, "of=" + self.path("b.raw"))
        self.assertEqual(r.returncode, 0, r.stderr[-2000:])
        self.assertTrue(read_file(self.path("b.raw")) == self.disk)

    def test_pack_levels(self):
        # compressible text: deflate must make the image smaller
        words = [pattern(4, seed=i).hex().encode() for i in range(64)]
        text = b" ".join(words[i % 61] for i in range(400000))[:2 << 20]
        src = self.path("text.raw")
        write_file(src, text)
        sizes = {}
        for level in (0, 1, 2):
            with self.subTest(pack_level=level):
                e01, _ = self.write_ewf(src, "t%d.E01" % level, "?pack_level=%d" % level)
                sh("ewfverify -q '%s'" % e01)
                sizes[level] = os.path.getsize(e01)
        self.assertLess(sizes[1], sizes[0] // 2)
        r = run("if=" + src, "of=" + self.path("t3.E01") + "?pack_level=3")
        self.assertEqual(r.returncode, 2)
        self.assertIn(b"url param pack_level=3 invalid", r.stderr)
        self.assertFalse(os.path.exists(self.path("t3.E01")))
        r = run("if=" + src, "of=" + self.path("t0.E01"), "conv=notrunc")
        self.assertEqual(r.returncode, 2)
        self.assertIn(b"This format does not support resume", r.stderr)

    def test_partial_last_sector_is_padded(self):
        src = self.path("m.raw")
        data = self.disk[:1000000]
        write_file(src, data)
        e01 = self.path("m.E01")
        r = run("if=" + src, "of=" + e01, "status=md5")
        self.assertEqual(r.returncode, 0, r.stderr[-2000:])
        self.assertIn(b"padded 448 zero bytes to a whole sector", r.stderr)
        # the run's own digest stays that of the input, the image's that of
        # the padded data
        self.assertIn(("MD5: " + hashlib.md5(data).hexdigest()).encode(), r.stdout + r.stderr)
        v = sh("ewfverify -q '%s'" % e01).stdout.decode()
        self.assertIn("MD5 hash stored in file:\t\t" + hashlib.md5(data + bytes(448)).hexdigest(), v)
        sh("ewfexport -u -q -f raw -t out '%s'" % e01, cwd=self.tmp)
        self.assertTrue(read_file(self.path("out.raw")) == data + bytes(448))

    def test_each_image_has_a_set_identifier_of_its_own(self):
        src = self.path("s.raw")
        data = self.disk[:MiB]
        write_file(src, data)
        idents = []
        for name in ("x.E01", "y.E01"):
            e01, _ = self.write_ewf(src, name)
            v = sh("ewfverify -q -d sha1 '%s'" % e01).stdout.decode()
            self.assertIn("ewfverify: SUCCESS", v)
            found = set(ewf_parse.set_identifiers(read_file(e01)))
            self.assertEqual(len(found), 1, found)
            idents.append(found.pop())
        self.assertNotIn(bytes(16), idents)
        self.assertNotEqual(idents[0], idents[1])
        # and zvdd checks its own images against the digests they store
        r = run("if=" + self.path("x.E01"), "hash_mode=md5,sha1")
        self.assertEqual(r.returncode, 0, r.stderr[-2000:])
        for k in ("MD5", "SHA1"):
            self.assertIn(("the data read match its stored %s\n" % k).encode(), r.stderr)

    def test_reads_an_image_of_the_ewf_tools(self):
        sh("ewfacquire -u -q -c fast -t img '%s'" % self.disk_path, cwd=self.tmp)
        r = run("if=" + self.path("img.E01"), "of=" + self.path("b.raw"))
        self.assertEqual(r.returncode, 0, r.stderr[-2000:])
        self.assertTrue(read_file(self.path("b.raw")) == self.disk)


class EwfDamageTest(TmpDirCase):
    """A 4 MiB image in 1 MiB segments made by ewfacquire, then damaged."""

    def setUp(self):
        super().setUp()
        self.data = pattern(4 * MiB, seed=31)
        write_file(self.path("src.raw"), self.data)
        sh("ewfacquire -u -q -t img -c deflate:fast -S 1.0MiB src.raw", cwd=self.tmp)
        self.e01 = self.path("img.E01")

    def verify_fails(self):
        """ewfverify's FAILURE and the sector runs it names."""
        p = subprocess.run(["ewfverify", "-q", self.e01], capture_output=True, timeout=60)
        self.assertNotEqual(p.returncode, 0, p.stdout)
        self.assertIn(b"ewfverify: FAILURE", p.stdout)
        return [(int(a), int(b)) for a, b in re.findall(rb"at sector\(s\): (\d+) - (\d+)", p.stdout)]

    def test_a_chunk_whose_checksum_fails_is_a_crc_error_of_its_range(self):
        with open(self.e01, "r+b") as f:
            f.seek(500000)
            b = f.read(1)
            f.seek(500000)
            f.write(bytes([b[0] ^ 1]))
        runs = self.verify_fails()
        self.assertEqual(len(runs), 1, runs)
        lo, hi = runs[0][0] * 512, (runs[0][1] + 1) * 512
        pat = b"BAD" + bytes(29)
        block = lo // MiB * MiB
        cases = [
            # name, operands, bad_bytes, expected output
            ("zero_fill", ["bs=1M"], MiB, self.data[:block] + bytes(MiB) + self.data[block + MiB:]),
            # small reads meet the chunk again from the library's cache
            ("small_reads", ["bs=4k"], hi - lo, self.data[:lo] + bytes(hi - lo) + self.data[hi:]),
            ("bad_read", ["bs=1M", "conv=bad_read", "bad_skip_sectors=64", "bad_fill_str=BAD"], hi - lo,
             self.data[:lo] + pat * ((hi - lo) // 32) + self.data[hi:]),
        ]
        out = self.path("out.raw")
        for name, extra, bad, want in cases:
            with self.subTest(name):
                r = run("if=" + self.e01, "of=" + out, *extra)
                self.assertEqual(r.returncode, 0, r.stderr[-2000:])
                self.assertIn(b"errno=-254 error: Device i/o: CRC error.", strip_ansi(r.stderr))
                final = [l for l in r.stderr.split(b"\n") if b"bad_bytes: %d " % bad in l]
                self.assertEqual(len(final), 1, r.stderr[-2000:])
                self.assertTrue(final[0].startswith(ERR_COLOUR), final[0])
                self.assertTrue(read_file(out) == want)
        # the copy's digest differs from the image's for the bytes filled:
        # the line says so, and the run ends as a copy with filled bytes does
        r = run("if=" + self.e01, "of=" + out, "bs=1M", "status=md5")
        self.assertEqual(r.returncode, 0, r.stderr[-2000:])
        line = [l for l in r.stderr.split(b"\n") if b"EWF image [" in l]
        self.assertEqual(len(line), 1, r.stderr[-2000:])
        self.assertTrue(line[0].startswith(ERR_COLOUR), line[0])
        self.assertEqual(strip_ansi(line[0]).decode(), "EWF image [%s]: the data read do not match its stored MD5 %s, "
                         "read %s, with its %d bad bytes filled" % (self.e01, hashlib.md5(self.data).hexdigest(),
                                                                   hashlib.md5(cases[0][3]).hexdigest(), MiB))
        # a digest of the image fails as for any read error
        r = run("if=" + self.e01, "hash_mode=md5")
        self.assertNotEqual(r.returncode, 0, r.stderr[-2000:])
        self.assertIn(b"Device i/o: CRC error.", r.stderr)
        self.assertNotIn(hashlib.md5(self.data[:lo] + bytes(hi - lo) + self.data[hi:]).hexdigest().encode(),
                         r.stdout + r.stderr)

    def kill_writer(self, name):
        """An image whose writing zvdd was killed at: its input a pipe that
        stays open, killed once it has written 2 MiB."""
        fifo = self.path("in.fifo")
        os.mkfifo(fifo)
        e01 = self.path(name)
        p = subprocess.Popen([zvtest.ZVDD, "if=" + fifo, "of=" + e01], stdout=subprocess.DEVNULL,
                             stderr=subprocess.DEVNULL)
        try:
            with open(fifo, "wb") as f:
                f.write(self.data[:3 * MiB])
                f.flush()
                for _ in range(1200):
                    if os.path.exists(e01) and os.path.getsize(e01) >= 2 * MiB:
                        break
                    time.sleep(0.05)
                p.kill()
                p.wait(timeout=30)
        finally:
            if p.poll() is None:
                p.kill()
                p.wait()
        return e01

    def test_unfinished_cut_or_incomplete_sets_fail_at_open(self):
        """Each refusal names the segment file at fault: the library's own
        texts name none."""
        def cut(name, size):
            with open(self.path(name), "r+b") as f:
                f.truncate(size)

        unfinished = "EWF image [%s] is unfinished or damaged: " % self.e01
        cases = [
            # name, damage, the refusal
            ("segment cut", lambda: cut("img.E02", 500000),
             unfinished + "EWF segment [%s] is cut at 500000 bytes" % self.path("img.E02")),
            ("last segment cut", lambda: cut("img.E05", 50000),
             unfinished + "EWF segment [%s] is cut at 50000 bytes" % self.path("img.E05")),
            ("segment missing", lambda: os.rename(self.path("img.E03"), self.path("gone.E03")),
             unfinished + "EWF segment [%s] ends without the closing section of its set" % self.path("img.E02")),
            ("writer killed", None, "EWF image [%s] is unfinished or damaged: EWF segment [%s] has an unfinished "
             "sectors section" % ((self.path("kill.E01"),) * 2)),
            ("first segment cut in its file header", lambda: cut("img.E01", 10),
             "EWF segment [%s] is cut at 10 bytes, within its file header" % self.e01),
            ("first segment cut in its volume section", lambda: cut("img.E01", 700),
             "EWF segment [%s] is cut at 700 bytes: it ends before the section descriptor at offset" % self.e01),
            ("first segment cut in its data", lambda: cut("img.E01", 600000),
             unfinished + "EWF segment [%s] is cut at 600000 bytes" % self.e01),
            ("first segment copied over the second", lambda: shutil.copy(self.e01, self.path("img.E02")),
             "EWF segment [%s] is segment number 1, where the set needs segment 2" % self.path("img.E02")),
        ]
        for name, damage, text in cases:
            with self.subTest(name):
                for f in os.listdir(self.tmp):
                    if f.startswith(("img.E", "gone.", "kill.", "in.")):
                        os.unlink(self.path(f))
                if damage is None:
                    self.e01 = self.kill_writer("kill.E01")
                else:
                    sh("ewfacquire -u -q -t img -c deflate:fast -S 1.0MiB src.raw", cwd=self.tmp)
                    self.e01 = self.path("img.E01")
                    damage()
                p = subprocess.run(["ewfverify", "-q", self.e01], capture_output=True, timeout=60)
                self.assertNotEqual(p.returncode, 0, p.stdout)
                # a copy and a digest alike; the refusals of the library's
                # open come before either begins: a copy shows them
                runs = (["of=" + self.path("out.raw")], ["hash_mode=md5"])
                for extra in runs if text.startswith("EWF image") else runs[:1]:
                    r = run("if=" + self.e01, *extra)
                    self.assertEqual(r.returncode, 2, r.stderr[-2000:])
                    self.assertIn(text.encode(), r.stderr)
                    self.assertNotIn(b"unable to open handle using a file IO pool.", strip_ansi(r.stderr))


class EwfSetTest(TmpDirCase):
    """Two acquisitions of the same size and layout, a and b (4 MiB each, in
    1 MiB segments, with their MD5 and SHA-1 stored), and the set that mixes
    them: a.E02 replaced by b.E02."""

    @classmethod
    def setUpClass(cls):
        cls._fix = fixture_dir()
        cls.dir = cls._fix.name
        cls.data = {}
        for name, seed in (("a", 41), ("b", 42)):
            cls.data[name] = pattern(4 * MiB, seed=seed)
            write_file(os.path.join(cls.dir, name + ".raw"), cls.data[name])
            sh("ewfacquire -u -q -t %s -c deflate:fast -S 1.0MiB -d sha1 %s.raw" % (name, name), cwd=cls.dir)

    @classmethod
    def tearDownClass(cls):
        cls._fix.cleanup()

    def set_copy(self, name, replace=None, ident=None):
        """The segment files of set name in the test's folder (ident as their
        set identifier when given), a.E02 taken from set replace."""
        for seg in range(1, 6):
            src = os.path.join(self.dir, "%s.E%02d" % (name, seg))
            if seg == 2 and replace:
                src = os.path.join(self.dir, "%s.E02" % replace)
            data = read_file(src)
            if ident:
                data = ewf_parse.with_set_identifier(data, ident[replace] if seg == 2 and replace else ident[name])
            write_file(self.path("%s.E%02d" % (name, seg)), data)
        return self.path("%s.E01" % name)

    def test_mixed_set_fails_any_run_that_digests_the_whole_image(self):
        e01 = self.set_copy("a", replace="b")
        p = subprocess.run(["ewfverify", "-q", "-d", "sha1", e01], capture_output=True, timeout=60)
        self.assertIn(b"ewfverify: FAILURE", p.stdout)
        # what the set reads as, and so what zvdd reads and digests
        sh("ewfexport -u -q -f raw -t mix '%s'" % e01, cwd=self.tmp)
        mix = read_file(self.path("mix.raw"))
        self.assertNotEqual(mix, self.data["a"])
        stored = {"MD5": hashlib.md5(self.data["a"]).hexdigest(), "SHA1": hashlib.sha1(self.data["a"]).hexdigest()}
        read = {"MD5": hashlib.md5(mix).hexdigest(), "SHA1": hashlib.sha1(mix).hexdigest()}
        out = self.path("out.raw")
        key = "?alg=aes&key=" + "ab" * 32
        cases = [
            # operands, exit status, kinds compared
            (["hash_mode=md5"], 3, ["MD5"]),
            (["hash_mode=sha1,sha256"], 3, ["SHA1"]),
            (["of=" + out, "status=md5"], 3, ["MD5"]),
            (["of=" + out, "status=sha1", "bs=64k"], 3, ["SHA1"]),
            # a plain copy computes no digest: nothing to compare
            (["of=" + out], 0, []),
            # a part of the image cannot be compared
            (["hash_mode=md5", "bs=1M", "skip=1"], 0, []),
            (["of=" + out, "status=md5", "bs=1M", "count=3"], 0, []),
            # nor other bytes than the image's: deciphered, or swapped
            ([key, "hash_mode=md5"], 0, []),
            (["of=" + out, "status=md5", "conv=swab"], 0, []),
        ]
        for args, status, kinds in cases:
            with self.subTest(args=args):
                query = args[0] if args[0].startswith("?") else ""
                args = args[1:] if query else args
                r = run("if=" + e01 + query, *args)
                self.assertEqual(r.returncode, status, r.stderr[-2000:])
                lines = [l for l in r.stderr.split(b"\n") if b"EWF image [" in l]
                want = ["EWF image [%s]: the data read do not match its stored %s %s, read %s"
                        % (e01, k, stored[k], read[k]) for k in kinds]
                self.assertEqual([strip_ansi(l).decode() for l in lines], want)
                for l in lines:
                    self.assertTrue(l.startswith(ERR_COLOUR), l)
                if args[0].startswith("of=") and "conv=swab" not in args:
                    # the data read stay written
                    self.assertTrue(read_file(out) == (mix if "count=3" not in args else mix[:3 * MiB]))
                if os.path.exists(out):
                    os.unlink(out)

    def test_whole_set_matches_its_stored_digests(self):
        e01 = self.set_copy("b")
        for args, kinds in ((["hash_mode=md5,sha1"], ["MD5", "SHA1"]),
                            (["of=" + self.path("out.raw"), "status=md5"], ["MD5"])):
            with self.subTest(args=args):
                r = run("if=" + e01, *args)
                self.assertEqual(r.returncode, 0, r.stderr[-2000:])
                for k in kinds:
                    self.assertIn(("EWF image [%s]: the data read match its stored %s\n" % (e01, k)).encode(),
                                  r.stderr)
                self.assertNotIn(b"do not match", r.stderr)

    def test_segment_of_another_set_is_refused_by_name(self):
        # the sets as a writer that gives each set an identifier of its own
        # makes them: the library refuses the mix, zvdd names the segment
        ident = {"a": bytes(range(1, 17)), "b": bytes(range(101, 117))}
        e01 = self.set_copy("a", ident=ident)
        r = run("if=" + e01, "hash_mode=md5")
        self.assertEqual(r.returncode, 0, r.stderr[-2000:])
        self.assertIn(b"the data read match its stored MD5", r.stderr)
        e01 = self.set_copy("a", replace="b", ident=ident)
        p = subprocess.run(["ewfverify", "-q", e01], capture_output=True, timeout=60)
        self.assertNotEqual(p.returncode, 0, p.stdout)
        for extra in (["of=" + self.path("out.raw")], ["hash_mode=md5"]):
            r = run("if=" + e01, *extra)
            self.assertEqual(r.returncode, 2, r.stderr[-2000:])
            self.assertIn(("open [%s] error: EWF segment [%s] belongs to another set\n"
                           % (e01, self.path("a.E02"))).encode(), strip_ansi(r.stderr))


if __name__ == "__main__":
    unittest.main()
