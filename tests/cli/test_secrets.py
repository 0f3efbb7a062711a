"""No password or key given in an operand reaches the console, even at the
debug level with every log line shown."""
import unittest

from zvtest import TmpDirCase, run


class SecretMaskingTest(TmpDirCase):
    def test_debug_run_shows_no_secret(self):
        r = run("level=dbg", "of=" + self.path("o") + "?key=00112233",
                "proxy_url=http://u:pw1@p:8080", "if=zvp://user:sec2@h/x",
                env={"ZV_SH_DBG": "1"}, timeout=120)
        both = r.stdout + r.stderr
        self.assertIn(b"cmd=[", r.stderr)  # the debug lines are really shown
        for secret in (b"00112233", b"pw1", b"sec2"):
            self.assertNotIn(secret, both)


if __name__ == "__main__":
    unittest.main()
