"""Failures that a user can act on say what failed and why, in the words of
the operand or file the user gave: a block buffer the system refuses, a full
disk under an image or container output, a damaged container, a compression
level an image does not have."""
import os
import resource
import struct
import subprocess
import unittest

import zvtest
from zvtest import TmpDirCase, pattern, read_file, run, strip_ansi, write_file

MiB = 1 << 20


class BlockBufferTest(TmpDirCase):
    @classmethod
    def setUpClass(cls):
        with open(zvtest.ZVDD, "rb") as f:
            cls.sanitized = b"__asan_init" in f.read()

    def test_buffer_refused_names_the_operand(self):
        src = self.path("src")
        write_file(src, pattern(4096, seed=3))
        out = self.path("out")
        env = dict(os.environ)
        limit = None
        if self.sanitized:
            # the sanitizer reserves more address space than any limit leaves
            env["ASAN_OPTIONS"] = env.get("ASAN_OPTIONS", "") + ":allocator_may_return_null=1:max_allocation_size_mb=512"
        else:
            limit = lambda: resource.setrlimit(resource.RLIMIT_AS, (1 << 30, 1 << 30))  # noqa: E731
        r = subprocess.run([zvtest.ZVDD, "if=" + src, "of=" + out, "bs=1536M"], capture_output=True, env=env,
                           preexec_fn=limit, timeout=60)
        err = strip_ansi(r.stderr)
        self.assertEqual(r.returncode, 1, err[-2000:])
        self.assertIn(b"bs=1610612736: no memory for a block buffer of 1610612736 bytes (1.5G)", err)
        self.assertNotIn(b"pl_dump_stack", err)
        self.assertNotIn(b"malloc failed", err)
        self.assertFalse(os.path.exists(out))


class FullDiskTest(TmpDirCase):
    """Image and container outputs on a full file system name the system's
    reason."""

    def test_full_disk_is_named(self):
        mnt = self.path("mnt")
        os.makedirs(mnt)
        probe = subprocess.run(["unshare", "-rm", "sh", "-c", "mount -t tmpfs -o size=1m tmpfs %s" % mnt],
                               capture_output=True, timeout=30)
        if probe.returncode != 0:
            self.skipTest("cannot mount a small tmpfs here: %s" % probe.stderr.decode(errors="replace").strip())
        src = self.path("src")
        write_file(src, os.urandom(3 * MiB))  # does not pack: the output outgrows the file system
        for name in ("out.zvz", "out.vmdk"):
            with self.subTest(name):
                script = "mount -t tmpfs -o size=1m tmpfs %s && exec %s if=%s of=%s/%s bs=64k" % (
                    mnt, zvtest.ZVDD, src, mnt, name)
                r = subprocess.run(["unshare", "-rm", "sh", "-c", script], capture_output=True, timeout=60)
                err = strip_ansi(r.stderr)
                self.assertEqual(r.returncode, 1, err[-2000:])
                self.assertIn(b"No space left on device", err)
                self.assertNotIn(b"short read or write", err)
                self.assertNotIn(b"No such file or directory", err)


class DamagedContainerTest(TmpDirCase):
    def test_damage_is_named(self):
        src = self.path("src")
        write_file(src, pattern(MiB, seed=4))
        good = self.path("c.zvz")
        r = run("if=" + src, "of=" + good, "bs=64k")
        self.assertEqual(r.returncode, 0, r.stderr[-2000:])
        data = read_file(good)
        index_at = len(data) - 16  # a place the index could start at, holding record bytes
        rows = [
            ("index offset", 40, "<Q", index_at,
             b"Invalid file head data. the offset index at file offset %d is damaged" % index_at),
            ("codec", 8, "<I", 99, b"Invalid parameter. pack_type=99 is no codec of this program"),
        ]
        for name, at, fmt, value, text in rows:
            with self.subTest(name):
                bad = bytearray(data)
                struct.pack_into(fmt, bad, at, value)
                write_file(self.path("d.zvz"), bytes(bad))
                r = run("if=" + self.path("d.zvz"), "of=" + self.path("o.img"), "bs=64k")
                err = strip_ansi(r.stderr)
                self.assertNotEqual(r.returncode, 0)
                self.assertIn(text, err)
                self.assertNotIn(b"Memory allocation failed.", err)


class ImageLevelTest(TmpDirCase):
    def test_ewf_level_out_of_range_names_the_levels(self):
        src = self.path("src")
        write_file(src, pattern(MiB, seed=5))
        out = self.path("l.E01")
        r = run("if=" + src, "of=" + out + "?pack_level=6")
        self.assertNotEqual(r.returncode, 0)
        self.assertIn(b"url param pack_level=6 invalid: the levels are 0, 1 and 2", r.stderr)
        self.assertFalse(os.path.exists(out))


if __name__ == "__main__":
    unittest.main()
