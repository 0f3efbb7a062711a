"""Remote ends over TLS, through proxies, and with the transfer chunk
sized by the measured round trip."""
import os
import subprocess
import sys
import unittest

from zvtest import run
from test_remote_copy import PASSWORD, USER, RemoteCase

SUPPORT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support")


class RemoteNetTest(RemoteCase):
    size = 3 << 20

    def certs(self, prefix):
        out = subprocess.run([sys.executable, os.path.join(SUPPORT, "tls_test_ca.py"), self.tmp, prefix],
                             capture_output=True, check=True, text=True).stdout.split()
        return dict(zip(("ca", "ca_key", "cert", "key"), out))

    def test_tls_checks_the_server_certificate(self):
        good = self.certs("good")
        other = self.certs("other")
        sd = self.start("--tls", good["cert"], good["key"])
        data = self.disk()
        url = "zvps://%s:%s@localhost:%d/disk.img" % (USER, PASSWORD, sd.port)
        r = run("if=" + url, "of=" + self.path("c.img"), env={"ZV_CA_FILE": good["ca"]})
        self.assertEqual(r.returncode, 0, r.stderr[-2000:])
        with open(self.path("c.img"), "rb") as f:
            self.assertEqual(f.read(), data)
        r = run("if=" + url, "of=" + self.path("d.img"), env={"ZV_CA_FILE": other["ca"]})
        self.assertNotEqual(r.returncode, 0)
        self.assertFalse(os.path.exists(self.path("d.img")) and os.path.getsize(self.path("d.img")))

    def proxy(self, mode, upstream):
        log = self.path("proxy-%s.log" % mode)
        p = subprocess.Popen([sys.executable, os.path.join(SUPPORT, "proxy_standin.py"), "--" + mode,
                              "--upstream", "127.0.0.1:%d" % upstream, "--log", log],
                             stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        self.addCleanup(p.wait, 10)
        self.addCleanup(p.stdout.close)
        self.addCleanup(p.stdin.close)
        return int(p.stdout.readline()), log

    def test_through_http_and_socks5_proxies(self):
        sd = self.start()
        data = self.disk()
        for mode in ("http", "socks5"):
            with self.subTest(mode=mode):
                port, log = self.proxy(mode, sd.port)
                out = self.path("c-%s.img" % mode)
                if mode == "http":
                    r = run("if=" + self.url(sd, "disk.img"), "of=" + out,
                            env={"http_proxy": "http://127.0.0.1:%d" % port})
                else:
                    r = run("if=" + self.url(sd, "disk.img"), "of=" + out,
                            "proxy_url=socks5://127.0.0.1:%d" % port)
                self.assertEqual(r.returncode, 0, r.stderr[-2000:])
                with open(out, "rb") as f:
                    self.assertEqual(f.read(), data)
                with open(log, "rb") as f:
                    tunnel = f.read()
                if mode == "http":
                    self.assertIn(b"CONNECT 127.0.0.1:%d" % sd.port, tunnel)
                else:
                    self.assertTrue(tunnel.startswith(b"\x05"), tunnel[:16])

    def test_slow_round_trip_gives_64k_requests(self):
        sd = self.start("--ping-delay-ms", "20")
        self.disk()
        r = run("if=" + self.url(sd, "disk.img"), "of=" + self.path("c.img"), "bs=1M", "count=1")
        self.assertEqual(r.returncode, 0, r.stderr[-2000:])
        lens = {q["len"] for q in sd.requests() if q["code"] == 29}
        # 64 KiB; a machine so loaded that the round trip passes 100 ms gets 16 KiB
        self.assertTrue(lens and lens <= {64 << 10, 16 << 10}, lens)


if __name__ == "__main__":
    unittest.main()
