"""EWF images: written with the case keys and the digests of their data,
checked by the EWF tools; read back, also when another tool made them."""
import hashlib
import os
import unittest

from imgfix import disk_bytes, fixture_dir, sh
from zvtest import TmpDirCase, pattern, read_file, run, write_file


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
        self.assertEqual(r.returncode, 1)
        self.assertIn(b"url param pack_level=3 invalid", r.stderr)
        self.assertFalse(os.path.exists(self.path("t3.E01")))
        r = run("if=" + src, "of=" + self.path("t0.E01"), "conv=notrunc")
        self.assertEqual(r.returncode, 1)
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

    def test_reads_an_image_of_the_ewf_tools(self):
        sh("ewfacquire -u -q -c fast -t img '%s'" % self.disk_path, cwd=self.tmp)
        r = run("if=" + self.path("img.E01"), "of=" + self.path("b.raw"))
        self.assertEqual(r.returncode, 0, r.stderr[-2000:])
        self.assertTrue(read_file(self.path("b.raw")) == self.disk)


if __name__ == "__main__":
    unittest.main()
