"""URL input over ftp and implicit ftps against a loopback FTP server."""
import os
import unittest

from zvtest import TmpDirCase, pattern, read_file, run, tmp_dir, write_file
from standin_proc import Standin, make_test_ca

SIZE = 3 * 65536 + 777


class FtpTest(TmpDirCase):
    @classmethod
    def setUpClass(cls):
        cls._ca_dir = tmp_dir()
        cls.ca, cls.cert, cls.key = make_test_ca(cls._ca_dir.name, "f")

    @classmethod
    def tearDownClass(cls):
        cls._ca_dir.cleanup()

    def setUp(self):
        super().setUp()
        self.root = self.path("root")
        os.mkdir(self.root)
        self.src = os.path.join(self.root, "disk.img")
        write_file(self.src, pattern(SIZE, seed=11))
        self.log = self.path("ftp.log")

    def serve(self, *mode):
        s = Standin("ftp_standin.py", self.root, "u", "p9ssw0rd", "--log", self.log, *mode)
        self.addCleanup(s.stop)
        return s

    def commands(self):
        with open(self.log) as f:
            return f.read().splitlines()

    def test_copies(self):
        cases = [
            ("ftp", (), "ftp://u:p9ssw0rd@127.0.0.1:%d/disk.img?read_timeout=20&v=1"),
            ("ftps", ("--implicit-tls", self.cert, self.key), "ftps://u:p9ssw0rd@localhost:%d/disk.img"),
        ]
        for name, mode, url in cases:
            with self.subTest(name):
                s = self.serve(*mode)
                out = self.path(name + ".img")
                r = run("if=" + url % s.port, "of=" + out, "bs=64k", env={"ZV_CA_FILE": self.ca})
                self.assertEqual(r.returncode, 0, r.stderr[-2000:])
                self.assertEqual(read_file(out), read_file(self.src))
                cmds = self.commands()
                self.assertIn("PASS p9ssw0rd", cmds)
                self.assertTrue(any(c.startswith("RETR ") for c in cmds))
                for c in cmds:  # no query reaches an FTP server
                    self.assertNotIn("?", c)
                    self.assertNotIn("timeout", c)

    def test_debug_output_shows_no_password(self):
        s = self.serve()
        r = run("level=dbg", "if=ftp://u:p9ssw0rd@127.0.0.1:%d/disk.img?debug=1" % s.port,
                "of=" + self.path("o.img"), "bs=64k", env={"ZV_SH_DBG": "1"})
        self.assertEqual(r.returncode, 0, r.stderr[-2000:])
        both = r.stdout + r.stderr
        self.assertIn(b"> PASS _", both)
        self.assertNotIn(b"p9ssw0rd", both)


if __name__ == "__main__":
    unittest.main()
