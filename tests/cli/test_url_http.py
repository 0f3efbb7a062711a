"""URL input over http and https: ranged reads against a loopback stand-in,
the failures a server can cause, the query keys the server never sees, and
the peer check of TLS servers."""
import base64
import os
import unittest

from zvtest import TmpDirCase, pattern, read_file, run, tmp_dir, write_file
from standin_proc import Standin, make_test_ca

SIZE = 200000 + 123  # several 64 KiB blocks and a short tail


class HttpCase(TmpDirCase):
    def setUp(self):
        super().setUp()
        self.src = self.path("disk.img")
        write_file(self.src, pattern(SIZE, seed=7))
        self.log = self.path("access.log")

    def serve(self, *mode):
        s = Standin("http_range_standin.py", self.src, "--log", self.log, *mode)
        self.addCleanup(s.stop)
        return s

    def access_log(self):
        if not os.path.exists(self.log):
            return ""
        with open(self.log) as f:
            return f.read()


class HttpCopyTest(HttpCase):
    def test_copy_by_ranges(self):
        s = self.serve()
        out = self.path("h.img")
        r = run("if=http://127.0.0.1:%d/disk.img" % s.port, "of=" + out, "bs=64k")
        self.assertEqual(r.returncode, 0, r.stderr[-2000:])
        self.assertEqual(read_file(out), read_file(self.src))
        log = self.access_log()
        for start in range(0, SIZE, 65536):
            end = min(SIZE, start + 65536) - 1
            self.assertIn("Range: bytes=%d-%d\n" % (start, end), log)

    def test_server_failures(self):
        cases = [
            (("--no-length",), b"Unknown file size or zero-length file"),
            (("--empty",), b"Unknown file size or zero-length file"),
            (("--ignore-range",), b"server ignored the range request (HTTP 200)"),
            (("--status", "404"), b"HTTP response code said error"),
        ]
        for mode, text in cases:
            with self.subTest(mode=mode):
                s = self.serve(*mode)
                out = self.path("o.img")
                write_file(out, b"")
                r = run("if=http://127.0.0.1:%d/disk.img" % s.port, "of=" + out, "bs=64k")
                self.assertNotEqual(r.returncode, 0)
                self.assertIn(text, r.stdout + r.stderr)
                # nothing lands at a wrong offset: whatever was written is the source's prefix
                got = read_file(out)
                self.assertEqual(got, read_file(self.src)[:len(got)])
                self.assertLess(len(got), SIZE)

    def test_cipher_over_odd_size_fails_at_once(self):
        # The device cipher takes whole 512-byte units: the tail of a source
        # whose size is not a multiple of 512 can never be decrypted.  A URL
        # input ends as the same local input does, at the first refusal,
        # never by reopening and asking the tail again until the retry
        # window closes.
        key = "?alg=aes&key=" + "00112233445566778899aabbccddeeff" * 2
        s = self.serve()
        tail = SIZE - SIZE % 65536  # the last block, short and not whole units
        outs = {}
        for name, src in (("local", self.src), ("url", "http://127.0.0.1:%d/disk.img" % s.port)):
            with self.subTest(name):
                out = outs[name] = self.path(name + ".img")
                r = run("if=" + src + key, "of=" + out, "bs=64k", "retry_delay_seconds=1", timeout=30)
                self.assertEqual(r.returncode, 1, r.stderr[-2000:])
                err = r.stdout + r.stderr
                self.assertEqual(err.count(b"len=%d crypt must 512 alignment" % (SIZE - tail)), 1, err[-2000:])
                self.assertEqual(os.path.getsize(out), tail)
        self.assertEqual(read_file(outs["url"]), read_file(outs["local"]))
        self.assertEqual(self.access_log().count("Range: bytes=%d-%d\n" % (tail, SIZE - 1)), 1)

    def test_url_output_refused(self):
        s = self.serve()
        r = run("if=" + self.src, "of=http://127.0.0.1:%d/disk.img" % s.port)
        self.assertNotEqual(r.returncode, 0)
        self.assertIn(b"Only read-only operations are supported", r.stdout + r.stderr)


class HttpSecretsTest(HttpCase):
    def test_own_query_keys_never_reach_the_server(self):
        write_file(self.src, pattern(4 * 65536, seed=3))  # whole sectors, as a cipher layer needs
        s = self.serve()
        url = ("http://127.0.0.1:%d/disk.img?v=1&alg=aes&key=00112233445566778899aabbccddeeff&password=x&cookie=c1"
               % s.port)
        run("if=" + url, "of=" + self.path("o.img"), "bs=64k")
        lines = [l for l in self.access_log().splitlines() if l.startswith("GET ")]
        self.assertTrue(lines)
        for line in lines:
            self.assertIn("v=1", line)
            for key in ("key=", "alg=", "password=", "cookie=", "read_timeout=", "write_timeout=",
                        "connect_timeout="):
                self.assertNotIn(key, line)

    def test_debug_output_shows_no_secret(self):
        s = self.serve()
        url = "http://zuser:pw5ecret@127.0.0.1:%d/disk.img?debug=1&cookie=cook1e5ecret" % s.port
        r = run("level=dbg", "if=" + url, "of=" + self.path("o.img"), "bs=64k", env={"ZV_SH_DBG": "1"})
        self.assertEqual(r.returncode, 0, r.stderr[-2000:])
        both = r.stdout + r.stderr
        self.assertIn(b"GET /disk.img", both)  # the library's verbose lines are shown
        self.assertIn(b"Authorization: _", both)
        basic = base64.b64encode(b"zuser:pw5ecret")
        for secret in (b"pw5ecret", basic, b"cook1e5ecret"):
            self.assertNotIn(secret, both)
        log = self.access_log()
        self.assertIn("Authorization: Basic " + basic.decode(), log)  # it was really sent
        self.assertIn("Cookie: cook1e5ecret", log)


class HttpsCase(HttpCase):
    """With a throwaway CA and a certificate for localhost."""

    @classmethod
    def setUpClass(cls):
        cls._ca_dir = tmp_dir()
        cls.ca, cls.cert, cls.key = make_test_ca(cls._ca_dir.name, "h")

    @classmethod
    def tearDownClass(cls):
        cls._ca_dir.cleanup()


class HttpsTest(HttpsCase):
    def test_peer_check(self):
        s = self.serve("--tls", self.cert, self.key)
        url = "https://localhost:%d/disk.img" % s.port
        conf = self.path("conf")
        os.mkdir(conf)
        write_file(os.path.join(conf, "zv_client.ini"), ("[conf]\nca_file=%s\n" % self.ca).encode())
        cases = [
            ("ZV_CA_FILE", {"ZV_CA_FILE": self.ca}, 0),
            ("conf ca_file", {"ZV_ENV_CONF_DIR": conf}, 0),
            ("no CA", {}, None),
        ]
        for name, env, want in cases:
            with self.subTest(name):
                out = self.path("s.img")
                if os.path.exists(out):
                    os.unlink(out)
                e = {"ZV_CA_FILE": ""}
                e.update(env)
                # The length probe has 300 ms per try, the TLS handshake included: a
                # loaded machine (sanitizer build, system CA bundle) can run out of it
                # and end with the unknown-size text instead; that is not what is
                # tested here, so such a run is repeated.
                for _ in range(3):
                    r = run("if=" + url, "of=" + out, "bs=64k", env=e)
                    if b"Unknown file size" not in r.stdout + r.stderr:
                        break
                if want == 0:
                    self.assertEqual(r.returncode, 0, r.stderr[-2000:])
                    self.assertEqual(read_file(out), read_file(self.src))
                else:
                    self.assertNotEqual(r.returncode, 0)
                    self.assertIn(b"SSL peer certificate or SSH remote key was not OK", r.stdout + r.stderr)


if __name__ == "__main__":
    unittest.main()
