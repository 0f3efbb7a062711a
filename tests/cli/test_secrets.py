"""No password or key given in an operand reaches the console, even at the
debug level with every log line shown."""
import os
import unittest

from zvtest import TmpDirCase, run

os.environ.pop("http_proxy", None)


class SecretMaskingTest(TmpDirCase):
    def test_debug_run_shows_no_secret(self):
        r = run("level=dbg", "of=" + self.path("o") + "?key=00112233",
                "proxy_url=http://u:pw1@127.0.0.1:1", "if=zvp://user:sec2@127.0.0.1:1/x",
                env={"ZV_SH_DBG": "1"}, timeout=120)
        both = r.stdout + r.stderr
        self.assertIn(b"cmd=[", r.stderr)  # the debug lines are really shown
        for secret in (b"00112233", b"pw1", b"sec2"):
            self.assertNotIn(secret, both)

    def test_cipher_keys_never_shown(self):
        key = "0123456789abcdefghijklmnopqrstuv"
        src = self.path("p")
        with open(src, "wb") as f:
            f.write(bytes(range(256)) * 64)
        r = run("level=dbg", "if=" + src, "of=" + self.path("c") + "?alg=aes&key=" + key.encode().hex(),
                env={"ZV_SH_DBG": "1", "ZV_CRYPT_NAME": "aes", "ZV_CRYPT_KEY": key}, timeout=120)
        self.assertEqual(r.returncode, 0, r.stderr[-2000:])
        self.assertIn(b"cmd=[", r.stderr)
        both = r.stdout + r.stderr
        for secret in (key.encode(), key.encode().hex().encode(), key[:16].encode().hex().encode()):
            self.assertNotIn(secret, both)


if __name__ == "__main__":
    unittest.main()
