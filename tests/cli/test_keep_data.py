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



class FullDeviceTest(TmpDirCase):
    """A copy onto a full file system: the system error is named, the report
    counts the bytes written, and the status is the same for every block
    size."""

    def run_in_small_tmpfs(self, ops):
        mnt = self.path("mnt")
        os.makedirs(mnt, exist_ok=True)
        src = self.path("src")
        if not os.path.exists(src):
            write_file(src, pattern(4 * MiB, seed=6))  # no zeros: nothing becomes a hole
        script = ('mount -t tmpfs -o size=1m tmpfs %s || exit 99; %s if=%s of=%s/out %s; rc=$?; '
                  'stat -c %%s %s/out >&2; exit $rc' % (mnt, zvtest.ZVDD, src, mnt, " ".join(ops), mnt))
        return subprocess.run(["unshare", "-rm", "sh", "-c", script], capture_output=True, timeout=60)

    def test_enospc_is_named_for_every_block_size(self):
        probe = subprocess.run(["unshare", "-rm", "sh", "-c", "mount -t tmpfs -o size=1m tmpfs %s" % self.tmp],
                               capture_output=True, timeout=30)
        if probe.returncode != 0:
            self.skipTest("cannot mount a small tmpfs here: %s" % probe.stderr.decode(errors="replace").strip())
        codes = set()
        for bs in ("512", "4096", "100000", "3M"):
            with self.subTest(bs=bs):
                r = self.run_in_small_tmpfs(["bs=" + bs])
                err = strip_ansi(r.stderr)
                self.assertNotEqual(r.returncode, 0, err[-2000:])
                self.assertIn(b"error: No space left on device", err)
                size = int(err.strip().split(b"\n")[-1])
                self.assertIn(b"%d bytes" % size, err)
                codes.add(r.returncode)
        self.assertEqual(len(codes), 1, codes)

    def test_broken_pipe_is_named(self):
        r = subprocess.run(["bash", "-c", "%s if=/dev/zero bs=64k count=100 | head -c 1 >/dev/null; "
                            "exit ${PIPESTATUS[0]}" % zvtest.ZVDD], capture_output=True, timeout=60)
        self.assertNotEqual(r.returncode, 0)
        self.assertIn(b"error: Broken pipe", strip_ansi(r.stderr))
        self.assertIn(b"records out", r.stderr)


if __name__ == "__main__":
    unittest.main()
