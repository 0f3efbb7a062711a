"""No password or key given in an operand reaches the console, even at the
debug level with every log line shown."""
import subprocess
import unittest

from zvtest import ZVDD, TmpDirCase, run, write_file  # puts tests/support on the path
from log_peer import LogTargets  # noqa: E402


class SecretMaskingTest(TmpDirCase):
    def test_debug_run_shows_no_secret(self):
        r = run("level=dbg", "of=" + self.path("o") + "?key=00112233",
                "proxy_url=http://u:pw1@p:8080", "if=zvp://user:sec2@h/x",
                env={"ZV_SH_DBG": "1"}, timeout=120)
        both = r.stdout + r.stderr
        self.assertIn(b"cmd=[", r.stderr)  # the debug lines are really shown
        for secret in (b"00112233", b"pw1", b"sec2"):
            self.assertNotIn(secret, both)

    def test_log_targets_carry_no_key(self):
        t = LogTargets(ZVDD, self.tmp)
        self.addCleanup(t.close)
        src = self.path("i")
        write_file(src, b"x" * 8192)
        r = subprocess.run([t.binary, "if=" + src, "of=" + self.path("o") + "?key=00112233", "bs=4k"],
                           capture_output=True, timeout=120)
        syslog, packets = t.datagrams()
        self.assertTrue(packets)  # the targets really received something
        with open(t.log_path, "rb") as f:
            self.assertNotIn(b"00112233", f.read())
        for d in syslog:
            self.assertNotIn(b"00112233", d)
        for p in packets:
            self.assertNotIn("00112233", str(p))
        self.assertNotIn(b"00112233", r.stdout + r.stderr)


if __name__ == "__main__":
    unittest.main()
