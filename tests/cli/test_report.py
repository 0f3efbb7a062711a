"""The final report is part of a run's result: when it cannot be written
(standard error closed or full, the digest lines' standard output closed
or full) the run fails and the data written stays.  GNU dd and md5sum are
the oracles."""
import os
import subprocess
import time
import unittest

import zvtest
from zvtest import TmpDirCase, pattern, read_file, write_file


def closing(fd):
    def setup():
        os.close(fd)
    return setup


def spawn(argv, setup=None, stdout=subprocess.PIPE, stderr=subprocess.PIPE):
    return subprocess.run(argv, preexec_fn=setup, stdout=stdout, stderr=stderr, timeout=60)


class ReportTest(TmpDirCase):
    def test_standard_error_closed_or_full_as_gnu_dd(self):
        """status=none writes no report, so nothing is lost.  The data is
        written whole either way: a closed standard error is never the
        output's descriptor."""
        cases = [
            ("closed", closing(2), None, []),
            ("full", None, "/dev/full", []),
            ("closed, status=none", closing(2), None, ["status=none"]),
            ("full, status=none", None, "/dev/full", ["status=none"]),
        ]
        for name, setup, err_path, extra in cases:
            with self.subTest(name):
                results = []
                for tool in (zvtest.ZVDD, "dd"):
                    out = self.path("out")
                    err = open(err_path, "wb") if err_path else None
                    try:
                        r = spawn([tool, "if=/dev/zero", "of=" + out, "bs=1000", "count=3", *extra], setup,
                                  stderr=err)
                    finally:
                        if err:
                            err.close()
                    results.append((r.returncode, read_file(out)))
                    os.unlink(out)
                ours, gnu = results
                self.assertEqual(ours[0], gnu[0])
                self.assertTrue(ours[1] == bytes(3000) == gnu[1])

    def test_digest_lines_on_standard_output_closed_or_full(self):
        src = self.path("in")
        write_file(src, pattern(100000, seed=7))
        for name, setup, out_path in (("closed", closing(1), None), ("full", None, "/dev/full")):
            with self.subTest(name):
                codes = []
                for argv in ([zvtest.ZVDD, "if=" + src, "hash_mode=md5"], ["md5sum", src]):
                    out = open(out_path, "wb") if out_path else None
                    try:
                        codes.append(spawn(argv, setup, stdout=out).returncode)
                    finally:
                        if out:
                            out.close()
                self.assertEqual(codes, [1, 1])

    def test_progress_on_closed_standard_error_does_not_end_the_copy(self):
        """The input comes in pieces over more than a second, so progress
        lines are due while standard error is closed."""
        out = self.path("out")
        pieces = [pattern(300000, seed=s) for s in range(4)]
        p = subprocess.Popen([zvtest.ZVDD, "of=" + out, "bs=64K"], stdin=subprocess.PIPE,
                             preexec_fn=closing(2))
        try:
            for piece in pieces:
                p.stdin.write(piece)
                p.stdin.flush()
                time.sleep(0.4)
            p.stdin.close()
            p.wait(timeout=60)
        finally:
            if p.poll() is None:
                p.kill()
                p.wait()
        self.assertEqual(p.returncode, 1)
        self.assertTrue(read_file(out) == b"".join(pieces))


if __name__ == "__main__":
    unittest.main()
