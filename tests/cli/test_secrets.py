"""No password or key given in an operand reaches the console, even at the
debug level with every log line shown."""
import subprocess
import os
import time
import unittest

from zvtest import ZVDD, TmpDirCase, run, write_file  # puts tests/support on the path
from log_peer import LogTargets  # noqa: E402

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

    def test_more_forms_are_masked(self):
        # values of secret query keys in any letter case, and the password of
        # the scp and scheme-relative forms, in in_file=, out_file=, cmd=[...]
        # and the open errors
        forms = [
            ("of", self.path("o") + "?pass=S3cr1tA", b"S3cr1tA"),
            ("of", self.path("o") + "?Token=S3cr1tB", b"S3cr1tB"),
            ("of", self.path("o") + "?SECRET=S3cr1tC", b"S3cr1tC"),
            ("of", self.path("o") + "?PassWord=S3cr1tD&x=1", b"S3cr1tD"),
            ("if", "user:S3cr1tE@host:/no/such/file", b"S3cr1tE"),
            ("if", "//user:S3cr1tF@host/no/such/file", b"S3cr1tF"),
            ("of", "scp://user:S3cr1tG@host/x", b"S3cr1tG"),
            ("if", self.path("missing") + "?Key=S3cr1tH", b"S3cr1tH"),
        ]
        for end, path, secret in forms:
            with self.subTest(path=path):
                args = ["level=dbg", "%s=%s" % (end, path)]
                if end == "of":
                    args.append("if=/dev/null")
                r = run(*args, env={"ZV_SH_DBG": "1"}, timeout=120)
                both = r.stdout + r.stderr
                self.assertIn(b"cmd=[", r.stderr)
                self.assertIn(b"%s_file=[" % (b"in" if end == "if" else b"out"), r.stderr)
                self.assertNotIn(secret, both)

    def test_refused_operands_show_no_secret(self):
        # a mistyped operand, a refused value or a refused word of a list is
        # echoed: masked
        for arg, secret, named in (
                ("http://user:PwEcho1@127.0.0.1:1/x", b"PwEcho1", b"unknown operand ["),
                ("if:/x?key=KeyEcho2", b"KeyEcho2", b"unknown operand ["),
                ("sync_mode=zvp://u:PwEcho3@h/x", b"PwEcho3", b"invalid value [sync_mode=zvp://u:"),
                ("conv=zvp://u:SECRET4@h/x", b"SECRET4", b"error: invalid arg [zvp://u:*******@h/x] in [conv]"),
                ("iflag=direct,http://u:SECRET5@h/x", b"SECRET5", b"in [iflag]"),
                ("oflag=x?key=SECRET6", b"SECRET6", b"in [oflag]"),
                ("status=none,//u:SECRET7@h/x", b"SECRET7", b"in [status]")):
            with self.subTest(arg=arg):
                r = run(arg, timeout=60)
                self.assertEqual(r.returncode, 1)
                self.assertIn(named, r.stderr)
                self.assertNotIn(secret, r.stdout + r.stderr)

    def test_log_targets_carry_no_key(self):
        t = LogTargets(ZVDD, self.tmp)
        self.addCleanup(t.close)
        src = self.path("i")
        write_file(src, b"x" * 8192)
        # the UDP sink opens its socket on a thread of its own: a short run
        # on a loaded machine can end before it sends, so run until it did
        syslog, packets = [], []
        for _ in range(5):
            r = subprocess.run([t.binary, "if=" + src, "of=" + self.path("o") + "?key=00112233", "bs=4k"],
                               capture_output=True, timeout=120)
            more_syslog, more_packets = t.datagrams()
            syslog += more_syslog
            packets += more_packets
            for out in (r.stdout, r.stderr):
                self.assertNotIn(b"00112233", out)
            if packets:
                break
        self.assertTrue(packets)  # the targets really received something
        with open(t.log_path, "rb") as f:
            self.assertNotIn(b"00112233", f.read())
        for d in syslog:
            self.assertNotIn(b"00112233", d)
        for p in packets:
            self.assertNotIn("00112233", str(p))
        self.assertNotIn(b"00112233", r.stdout + r.stderr)


class ProcessListTest(TmpDirCase):
    def test_no_secret_in_the_process_list(self):
        # every form of a secret, in operands the run takes; the last if=
        # wins, an idle pipe, so the run blocks while the list is read
        hexkey = "00112233445566778899aabbccddeeff" * 2
        out = self.path("o.img")
        forms = [
            ("if=http://user:%s@127.0.0.1:1/x.img?v=1", "PwHttp1"),
            ("if=https://user:%s@127.0.0.1:1/x.img", "PwHttps2"),
            ("if=zvp://u:%s@127.0.0.1:1/a.bin", "PwZvp3"),
            ("if=sftp://u:%s@127.0.0.1:1/x", "PwSftp4"),
            ("if=ftp://u:%s@127.0.0.1:1/x", "PwFtp5"),
            ("if=scp://u:%s@127.0.0.1:1/x", "PwScp6"),
            ("if=u:%s@host:/path", "PwPlain7"),
            ("proxy_url=http://pu:%s@127.0.0.1:3128", "PwProxy8"),
            ("if=/x?a=1&key=%s&b=2", "Key9"),
            ("if=/x?PassWord=%s", "Pw10"),
            ("if=/x?passwd=%s", "Pw11"),
            ("if=/x?PASS=%s", "Pw12"),
            ("if=/x?Token=%s", "Tok13"),
            ("if=/x?secret=%s", "Sec14"),
            ("if=/x?Cookie=%s", "Cook15"),
            ("if=http://h:1/x?username=u&password=%s", "Pw16"),
            ("of=" + out + "?alg=aes&key=%s", hexkey),
            ("if=/dev/stdin", None),
        ]
        args = [f % secret if secret else f for f, secret in forms]
        want = [f % ("*" * len(secret)) if secret else f for f, secret in forms]
        p = subprocess.Popen([ZVDD, *args], stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        try:
            # the output is opened once the operands are parsed
            deadline = time.monotonic() + 30
            while not os.path.exists(out) and p.poll() is None and time.monotonic() < deadline:
                time.sleep(0.02)
            with open("/proc/%d/cmdline" % p.pid, "rb") as f:
                shown = f.read().split(b"\0")[:-1]
        finally:
            _, err = p.communicate(b"", timeout=60)  # end of input: the run ends
        self.assertEqual(p.returncode, 0, err[-2000:])
        self.assertEqual([a.decode() for a in shown[1:]], want)
        for _, secret in forms:
            if secret:
                self.assertNotIn(secret.encode(), b"\0".join(shown))


if __name__ == "__main__":
    unittest.main()
