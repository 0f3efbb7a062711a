"""zvdd with remote ends on the remote file service stand-in: copies in both
directions, the session's requests, and no password on the console."""
import hashlib
import os
import subprocess
import unittest

from zvtest import ZVDD, TmpDirCase, run
from zvsd_standin import Running

os.environ.pop("http_proxy", None)

USER, PASSWORD = "alice", "s3cret"
KEY_LOGIN = ["--login", "key", "--proto-byte", "2", "--user", USER, "--password", PASSWORD]


class RemoteCase(TmpDirCase):
    size = 10 << 20

    def start(self, *args):
        self.root = self.path("root")
        os.makedirs(self.root, exist_ok=True)
        sd = Running(self.root, *KEY_LOGIN, *args)
        self.addCleanup(sd.close)
        return sd

    def url(self, sd, name):
        return "zvp://%s:%s@127.0.0.1:%d/%s" % (USER, PASSWORD, sd.port, name)

    def disk(self):
        data = os.urandom(self.size)
        with open(os.path.join(self.root, "disk.img"), "wb") as f:
            f.write(data)
        return data


class RemoteCopyTest(RemoteCase):
    def test_copy_in_with_md5_and_session_requests(self):
        for ver, data_code in (("1.8.5", 29), ("1.6.3", 12)):
            with self.subTest(ver=ver):
                sd = self.start("--ver", ver)
                data = self.disk()
                out = self.path("c-%s.img" % ver)
                r = run("if=" + self.url(sd, "disk.img"), "of=" + out, "bs=1M", "status=md5")
                self.assertEqual(r.returncode, 0, r.stderr[-2000:])
                self.assertEqual(subprocess.run(["cmp", out, os.path.join(self.root, "disk.img")]).returncode, 0)
                self.assertIn(hashlib.md5(data).hexdigest().encode(), r.stdout + r.stderr)
                reqs = sd.requests()
                head = [(q["code"], q.get("cmd")) for q in reqs[:9]]
                self.assertEqual(head, [(1, None), (90, None), (91, None), (20, 10001), (4, None),
                                        (20, 10002), (20, 10002), (20, 10002), (10, None)])
                self.assertEqual([q["code"] for q in reqs[-2:]], [11, 2])
                data_reqs = [q for q in reqs if q["code"] in (12, 29)]
                self.assertEqual({q["code"] for q in data_reqs}, {data_code})
                self.assertEqual(sum(q["len"] for q in data_reqs), self.size)
                if data_code == 29:
                    # advancing offsets; the chunk follows the measured round trip
                    offsets = [q["offset"] for q in data_reqs]
                    self.assertEqual(offsets, [sum(q["len"] for q in data_reqs[:i]) for i in range(len(data_reqs))])
                else:
                    self.assertIn(15, [q["code"] for q in reqs])
                sd.close()

    def test_copy_out_and_remote_to_remote(self):
        sd = self.start()
        data = self.disk()
        src = self.path("src.img")
        with open(src, "wb") as f:
            f.write(data)
        for q in ("?pack=none", ""):
            with self.subTest(query=q):
                r = run("if=" + src, "of=" + self.url(sd, "up.img" + q), "bs=1M")
                self.assertEqual(r.returncode, 0, r.stderr[-2000:])
                with open(os.path.join(self.root, "up.img"), "rb") as f:
                    self.assertEqual(f.read(), data)
        r = run("if=" + self.url(sd, "disk.img"), "of=" + self.url(sd, "copy.img"), "bs=1M")
        self.assertEqual(r.returncode, 0, r.stderr[-2000:])
        with open(os.path.join(self.root, "copy.img"), "rb") as f:
            self.assertEqual(f.read(), data)

    def test_packed_blocks_pass_between_two_remote_ends(self):
        sd = self.start()
        # compressible: the client's own packing would be far smaller than
        # the stand-in's literal-only blocks
        data = (b"\0" * 300000 + os.urandom(1000)) * 10
        with open(os.path.join(self.root, "disk.img"), "wb") as f:
            f.write(data)
        r = run("if=" + self.url(sd, "disk.img"), "of=" + self.url(sd, "copy.img"), "bs=1M")
        self.assertEqual(r.returncode, 0, r.stderr[-2000:])
        with open(os.path.join(self.root, "copy.img"), "rb") as f:
            self.assertEqual(f.read(), data)
        recs = sd.records()
        served = [q["packed_len"] for q in recs if q.get("reply") == 29]
        written = [q["data_len"] for q in recs if q.get("code") == 30]
        self.assertEqual(len(served), 3)
        self.assertEqual(written, served)

    def test_missing_file_and_wrong_password_fail(self):
        sd = self.start()
        for src, text in ((self.url(sd, "none.img"), b"No such file"),
                          ("zvp://%s:badpw9@127.0.0.1:%d/disk.img" % (USER, sd.port), b"login failed")):
            r = run("if=" + src, "of=" + self.path("x"))
            self.assertNotEqual(r.returncode, 0)
            self.assertIn(text, r.stderr)
            self.assertNotIn(b"badpw9", r.stdout + r.stderr)

    def test_size_below_zero_fails_with_its_cause(self):
        # a server that gives a negative length: refused at open, never
        # reported as a failure without a cause
        cases = [("if", "-5"), ("if", "-1"), ("if", str(-(1 << 63))), ("of", "-5")]
        for end, size in cases:
            with self.subTest(end=end, size=size):
                sd = self.start("--size", size)
                with open(os.path.join(self.root, "a.bin"), "wb") as f:
                    f.write(b"x" * 4096)
                local = self.path("local.bin")
                with open(local, "wb") as f:
                    f.write(b"y" * 4096)
                remote = self.url(sd, "a.bin")
                args = ("if=" + remote, "of=" + local) if end == "if" else ("if=" + local, "of=" + remote)
                r = run(*args)
                self.assertNotEqual(r.returncode, 0)
                both = r.stdout + r.stderr
                self.assertIn(b"Invalid file head data.", both)
                self.assertNotIn(b"Success.", both)

    def test_no_password_on_the_console_at_debug_level(self):
        sd = self.start()
        self.disk()
        r = run("level=dbg", "if=" + self.url(sd, "disk.img"), "of=" + self.path("c.img"),
                env={"ZV_SH_DBG": "1"})
        self.assertEqual(r.returncode, 0, r.stderr[-2000:])
        self.assertIn(b"records out", r.stderr)
        self.assertNotIn(PASSWORD.encode(), r.stdout + r.stderr)

    def test_default_port(self):
        import socket
        probe = socket.socket()
        try:
            probe.bind(("127.0.0.1", 6688))
        except OSError:
            self.skipTest("port 6688 is taken")
        finally:
            probe.close()
        sd = self.start("--port", "6688")
        self.disk()
        r = run("if=zvp://%s:%s@127.0.0.1/disk.img" % (USER, PASSWORD), "of=" + self.path("c.img"))
        self.assertEqual(r.returncode, 0, r.stderr[-2000:])
        self.assertEqual(os.path.getsize(self.path("c.img")), self.size)


if __name__ == "__main__":
    unittest.main()
