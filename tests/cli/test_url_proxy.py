"""URL input through proxies: a plain HTTP proxy (absolute-form requests),
CONNECT for https, SOCKS5 for both; the proxy named by proxy_url= (the
engine's base64 form and a plain URL) or by a proxy-file section."""
import os
import unittest
import urllib.parse

from zvtest import TmpDirCase, pattern, read_file, run, tmp_dir, write_file
from standin_proc import Standin, make_test_ca

SIZE = 2 * 65536 + 321


class ProxyTest(TmpDirCase):
    @classmethod
    def setUpClass(cls):
        cls._ca_dir = tmp_dir()
        cls.ca, cls.cert, cls.key = make_test_ca(cls._ca_dir.name, "p")

    @classmethod
    def tearDownClass(cls):
        cls._ca_dir.cleanup()

    def setUp(self):
        super().setUp()
        self.src = self.path("disk.img")
        write_file(self.src, pattern(SIZE, seed=9))

    def start(self, script, *args):
        s = Standin(script, *args)
        self.addCleanup(s.stop)
        return s

    def logs(self, *names):
        out = b""
        for n in names:
            if os.path.exists(self.path(n)):
                out += read_file(self.path(n))
        return out

    def copy_through(self, tls, proxy_mode, how):
        """Serves the file, starts a proxy in proxy_mode and copies through
        it; returns (zvdd result, server port, proxy log)."""
        for n in ("srv.log", "proxy.log", "o.img"):
            if os.path.exists(self.path(n)):
                os.unlink(self.path(n))
        extra = ("--tls", self.cert, self.key) if tls else ()
        srv = self.start("http_range_standin.py", self.src, "--log", self.path("srv.log"), *extra)
        proxy = self.start("proxy_standin.py", proxy_mode, "--upstream", "127.0.0.1:%d" % srv.port,
                           "--log", self.path("proxy.log"))
        scheme = "socks5" if proxy_mode == "--socks5" else "http"
        proxy_url = "%s://127.0.0.1:%d" % (scheme, proxy.port)
        url = "%s://%s:%d/disk.img" % ("https" if tls else "http", "localhost" if tls else "127.0.0.1", srv.port)
        args, env = [], {"ZV_CA_FILE": self.ca}
        if how == "operand":  # the engine adds it to the path in base64
            args.append("proxy_url=" + proxy_url)
        elif how == "plain":
            url += "?proxy_url=" + urllib.parse.quote(proxy_url, safe="")
        elif how == "section":
            ini = self.path("zv_proxy.ini")
            write_file(ini, ("[office]\nproto=%s\nip=127.0.0.1\nport=%d\n" % (scheme, proxy.port)).encode())
            env["ZV_PROXY_FILE"] = ini
            url += "?proxy=office"
        r = run("if=" + url, "of=" + self.path("o.img"), "bs=64k", *args, env=env)
        return r, srv.port, self.logs("proxy.log")

    def test_routes(self):
        cases = [
            (False, "--http", "operand", lambda p: b"GET http://127.0.0.1:%d/disk.img" % p),
            (False, "--http", "plain", lambda p: b"GET http://127.0.0.1:%d/disk.img" % p),
            (False, "--http", "section", lambda p: b"GET http://127.0.0.1:%d/disk.img" % p),
            (True, "--http", "operand", lambda p: b"CONNECT localhost:%d" % p),
            (False, "--socks5", "operand", lambda p: p.to_bytes(2, "big")),
            (True, "--socks5", "plain", lambda p: p.to_bytes(2, "big")),
        ]
        for tls, mode, how, seen in cases:
            with self.subTest(tls=tls, mode=mode, how=how):
                r, port, plog = self.copy_through(tls, mode, how)
                self.assertEqual(r.returncode, 0, r.stderr[-2000:])
                self.assertEqual(read_file(self.path("o.img")), read_file(self.src))
                self.assertIn(seen(port), plog)
                if mode == "--socks5":
                    self.assertTrue(plog.startswith(b"\x05"))
                self.assertIn(b"Range: bytes=", self.logs("srv.log"))
                self.assertNotIn(b"proxy_url", plog + self.logs("srv.log"))
                self.assertNotIn(b"proxy=", plog + self.logs("srv.log"))

    def test_bad_proxy_url_fails(self):
        srv = self.start("http_range_standin.py", self.src, "--log", self.path("srv.log"))
        r = run("if=http://127.0.0.1:%d/disk.img?proxy_url=bm90LWEtdXJs" % srv.port, "of=" + self.path("o.img"))
        self.assertNotEqual(r.returncode, 0)
        self.assertIn(b"proxy url", r.stdout + r.stderr)
        self.assertEqual(self.logs("srv.log"), b"")


if __name__ == "__main__":
    unittest.main()
