"""Exit statuses of runs that the engine refuses or ends early."""
import os
import signal
import subprocess
import time
import unittest

import zvtest
from zvtest import TmpDirCase, pattern, read_file, run, strip_ansi, write_file

MiB = 1 << 20


class ExitStatusTest(TmpDirCase):
    def test_engine_refusals(self):
        cases = [
            (["bs=0"], 1, b"ibs=0 error range: [1-2147483647]"),
            (["hash_mode=md5", "bs=128M"], 1, b"bs_count=32 x ibs=134217728 = 4294967296 error range: [1-2147483647]"),
            (["if=/nonexistent"], 1, b"open [/nonexistent] error:"),
        ]
        for args, code, text in cases:
            with self.subTest(args=args):
                r = run("of=" + self.path("o"), *args)
                self.assertEqual(r.returncode, code, r.stderr[-2000:])
                self.assertIn(text, strip_ansi(r.stderr))

    def test_resume_then_nothing_left(self):
        data = pattern(3 * MiB + 5, seed=3)
        src, out = self.path("in"), self.path("out")
        write_file(src, data)
        write_file(out, data[:MiB])
        r = run("if=" + src, "of=" + out, "conv=resume")
        self.assertEqual(r.returncode, 0, r.stderr[-2000:])
        self.assertTrue(read_file(out) == data)
        r = run("if=" + src, "of=" + out, "conv=resume")
        self.assertEqual(r.returncode, 7, r.stderr[-2000:])
        self.assertIn(b"no data to copy", strip_ansi(r.stderr))

    def test_skip_beyond_input(self):
        src = self.path("in")
        write_file(src, pattern(10000))
        r = run("if=" + src, "of=" + self.path("o"), "bs=4096", "skip=5")
        self.assertEqual(r.returncode, 7, r.stderr[-2000:])
        self.assertIn(b"offset is larger than file size", strip_ansi(r.stderr))

    def test_output_smaller_than_input(self):
        src = self.path("in")
        write_file(src, pattern(2 * MiB))
        r = run("if=" + src, "of=dev://umem_disk?size=1M")
        self.assertEqual(r.returncode, 4, r.stderr[-2000:])
        self.assertIn(b"smaller", strip_ansi(r.stderr))

    def test_sigterm_stops_with_8(self):
        out = self.path("o")
        p = subprocess.Popen([zvtest.ZVDD, "of=" + out, "bs=4096"], stdin=subprocess.PIPE,
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        try:
            p.stdin.write(pattern(65536))
            p.stdin.flush()
            deadline = time.monotonic() + 20
            while (not os.path.exists(out) or os.path.getsize(out) < 65536) and time.monotonic() < deadline:
                time.sleep(0.02)
            p.send_signal(signal.SIGTERM)
            # the worker may sit in a read of the pipe: keep feeding it until
            # it sees the stop at the top of its loop
            deadline = time.monotonic() + 20
            while p.poll() is None and time.monotonic() < deadline:
                try:
                    p.stdin.write(pattern(4096))
                    p.stdin.flush()
                except BrokenPipeError:
                    break
                time.sleep(0.05)
            _, err = p.communicate(timeout=20)
        finally:
            if p.poll() is None:
                p.kill()
                p.wait()
        self.assertEqual(p.returncode, 8, err[-2000:])


if __name__ == "__main__":
    unittest.main()
