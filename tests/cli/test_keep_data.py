"""Runs that would lose data: the input named again as the output without
conv=notrunc is refused before anything is truncated, and a wipe with zeros
overwrites the old blocks instead of deallocating them."""
import os
import subprocess
import unittest

import zvtest
from zvtest import TmpDirCase, pattern, read_file, run, strip_ansi, write_file

MiB = 1 << 20


class SameFileTest(TmpDirCase):
    def test_same_file_is_refused_without_notrunc(self):
        data = pattern(50000, seed=4)
        f = self.path("f")
        write_file(f, data)
        os.symlink(f, self.path("sym"))
        os.link(f, self.path("hard"))
        cases = [
            (["if=" + f, "of=" + f], None, f, f),
            (["if=" + f, "of=" + self.path("sym")], None, f, self.path("sym")),
            (["if=" + self.path("hard"), "of=" + f, "bs=4096", "seek=2"], None, self.path("hard"), f),
            (["of=" + f], f, "/dev/stdin", f),
            (["if=" + f, "of=file://" + f], None, f, f),
        ]
        for args, stdin_path, shown_in, shown_out in cases:
            with self.subTest(args=args, stdin=stdin_path):
                if stdin_path:
                    with open(stdin_path, "rb") as sin:
                        r = subprocess.run([zvtest.ZVDD, *args], stdin=sin, capture_output=True, timeout=60)
                else:
                    r = run(*args)
                self.assertEqual(r.returncode, 1, r.stderr[-2000:])
                self.assertIn(("if [%s] and of [%s] are the same file: refused without conv=notrunc"
                               % (shown_in, shown_out)).encode(), strip_ansi(r.stderr))
                self.assertEqual(read_file(f), data)
        # with conv=notrunc the copy onto itself is what was asked
        r = run("if=" + f, "of=" + self.path("sym"), "conv=notrunc", "bs=4096")
        self.assertEqual(r.returncode, 0, r.stderr[-2000:])
        self.assertEqual(read_file(f), data)


class WipeTest(TmpDirCase):
    def test_zero_wipe_overwrites_the_old_blocks(self):
        for fill in ("0", "5a"):
            with self.subTest(fill=fill):
                f = self.path("disk_" + fill)
                write_file(f, pattern(2 * MiB, seed=5))
                r = run("of=" + f, "clear_mode=" + fill, "bs=64K")
                self.assertEqual(r.returncode, 0, r.stderr[-2000:])
                self.assertEqual(read_file(f), bytes([int(fill, 16)]) * (2 * MiB))
                st = os.stat(f)
                self.assertGreaterEqual(st.st_blocks * 512, st.st_size, "blocks were deallocated")


if __name__ == "__main__":
    unittest.main()
