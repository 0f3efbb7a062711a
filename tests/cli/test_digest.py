"""status=md5,sha1: the digest lines of a copy against md5sum and sha1sum,
with the output in a file or on standard output, and the interim report of
SIGUSR1."""
import hashlib
import os
import resource
import re
import signal
import subprocess
import time
import unittest

import zvtest
from zvtest import TmpDirCase, pattern, read_file, run, strip_ansi, write_file

MD5 = re.compile(rb"^MD5: ([0-9a-f]{32})$", re.M)
SHA1 = re.compile(rb"^SHA1: ([0-9a-f]{40})$", re.M)


def sums(path):
    md5 = subprocess.run(["md5sum", path], capture_output=True, check=True).stdout.split()[0]
    sha1 = subprocess.run(["sha1sum", path], capture_output=True, check=True).stdout.split()[0]
    return md5, sha1


def digests(stream):
    text = strip_ansi(stream).replace(b"\r", b"\n")
    return MD5.findall(text), SHA1.findall(text)


class DigestTest(TmpDirCase):
    def test_digests_of_a_file_copy(self):
        for size, ops in ((0, []), (1, []), (10000001, []), (10000, ["bs=4096", "conv=sync"])):
            with self.subTest(size=size, ops=ops):
                src, out = self.path("in"), self.path("out")
                write_file(src, pattern(size, seed=size))
                r = run("if=" + src, "of=" + out, "status=md5,sha1", *ops)
                self.assertEqual(r.returncode, 0, r.stderr[-2000:])
                md5, sha1 = sums(out)  # the bytes written, padding included
                self.assertEqual(digests(r.stdout), ([md5], [sha1]))
                self.assertIn(b"\x1b[07;37mMD5: ", r.stdout)

    def test_output_on_stdout_keeps_digests_out_of_the_data(self):
        src = self.path("in")
        data = pattern(3 << 20, seed=4)
        write_file(src, data)
        for ops in ([], ["of=/dev/stdout"]):
            with self.subTest(ops=ops):
                r = run("if=" + src, "status=md5,sha1", *ops)
                self.assertEqual(r.returncode, 0, r.stderr[-2000:])
                self.assertTrue(r.stdout == data)
                md5, sha1 = sums(src)
                self.assertEqual(digests(r.stderr), ([md5], [sha1]))
                self.assertEqual(digests(r.stdout), ([], []))

    def test_sigusr1_prints_interim_report(self):
        out = self.path("out")
        p = subprocess.Popen([zvtest.ZVDD, "of=" + out, "bs=4096", "status=md5,sha1"],
                             stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        sent = bytearray()
        try:
            def feed(n):
                chunk = pattern(n, seed=len(sent))
                p.stdin.write(chunk)
                p.stdin.flush()
                sent.extend(chunk)

            feed(65536)
            deadline = time.monotonic() + 20
            while (not os.path.exists(out) or os.path.getsize(out) < 65536) and time.monotonic() < deadline:
                time.sleep(0.02)
            p.send_signal(signal.SIGUSR1)
            time.sleep(0.3)
            for _ in range(4):
                feed(40000)
                time.sleep(0.02)
            stdout, stderr = p.communicate(timeout=30)
        finally:
            if p.poll() is None:
                p.kill()
                p.wait()
        self.assertEqual(p.returncode, 0, stderr[-2000:])
        self.assertTrue(read_file(out) == bytes(sent))
        md5, sha1 = sums(out)
        m, s = digests(stdout)
        # the interim report shows the digests so far; the final ones cover
        # every byte
        self.assertEqual(len(m), 2, stdout)
        self.assertEqual(len(s), 2, stdout)
        self.assertEqual((m[-1], s[-1]), (md5, sha1))
        # every byte written when the signal came, the last block too
        first = bytes(sent[:65536])
        self.assertEqual((m[0], s[0]), (hashlib.md5(first).hexdigest().encode(),
                                        hashlib.sha1(first).hexdigest().encode()))
        self.assertEqual(strip_ansi(stderr).count(b" copied, "), 2, stderr[-2000:])

    def test_failed_write_leaves_digests_of_the_bytes_written(self):
        # The output may not grow beyond 40 blocks: the 41st write fails.
        src, out = self.path("in"), self.path("out")
        write_file(src, pattern(100 << 16, seed=7))

        def limit():
            signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
            resource.setrlimit(resource.RLIMIT_FSIZE, (40 << 16, 40 << 16))

        for bs in ("64K", "32K"):
            with self.subTest(bs=bs):
                r = subprocess.run([zvtest.ZVDD, "if=" + src, "of=" + out, "bs=" + bs, "status=md5,sha1"],
                                   capture_output=True, preexec_fn=limit, timeout=60)
                self.assertNotEqual(r.returncode, 0, r.stderr[-2000:])
                self.assertEqual(os.path.getsize(out), 40 << 16)
                self.assertEqual(digests(r.stdout), tuple([x] for x in sums(out)))


if __name__ == "__main__":
    unittest.main()
