"""zvdd against GNU dd: the same operands on the same input give the same
output bytes and the same "N+M records in/out" lines."""
import hashlib
import os
import re
import resource
import shlex
import subprocess
import unittest

import zvtest
from zvtest import TmpDirCase, pattern, pipe_pieces, read_file, records, run, write_file

MiB = 1 << 20


def gnu_dd(*args, stdin=None):
    return subprocess.run(["dd", *args], input=stdin, capture_output=True, timeout=60)


class DdParityTest(TmpDirCase):
    def setUp(self):
        super().setUp()
        self.src = {}

    def input(self, size):
        if size not in self.src:
            p = self.path("in_%d" % size)
            write_file(p, pattern(size, seed=size))
            self.src[size] = p
        return self.src[size]

    def compare(self, ours, theirs, prepare=None, check_records=True):
        """Runs both with {out} filled in, each onto a new output unless
        prepare(path) makes one; returns the two outputs."""
        outs = []
        for tool, ops in (("zvdd", ours), ("dd", theirs)):
            out = self.path("out_" + tool)
            if os.path.exists(out):
                os.unlink(out)
            if prepare:
                prepare(out)
            args = [a.format(out=out) for a in ops]
            r = run(*args) if tool == "zvdd" else gnu_dd(*args)
            self.assertEqual(r.returncode, 0, "%s %s: %s" % (tool, args, r.stderr[-2000:]))
            outs.append((read_file(out), records(r.stderr)))
        (zo, zr), (do, dr) = outs
        self.assertEqual(len(zo), len(do), ours)
        self.assertTrue(zo == do, "output differs: %s" % (ours,))
        if check_records:
            self.assertEqual(len(dr), 2, dr)
            self.assertEqual(zr, dr, ours)
        return zo, do

    def test_sizes_default_and_1m(self):
        for size in (0, 1, 511, 512, 2 * MiB - 1, 2 * MiB + 1, 10000001):
            src = self.input(size)
            with self.subTest(size=size, bs="default"):
                self.compare(["if=" + src, "of={out}"], ["if=" + src, "of={out}", "bs=2M"])
            with self.subTest(size=size, bs="1M"):
                self.compare(["if=" + src, "of={out}", "bs=1M"], ["if=" + src, "of={out}", "bs=1M"])

    def test_operand_table(self):
        big = self.input(MiB + 10000)
        cases = [
            (["bs=4096", "skip=3", "count=10"], None),
            (["ibs=1M", "obs=4K"], ["1+1 records in", "258+1 records out"]),
            (["bs=4096", "skip=10000", "iflag=skip_bytes"], None),
            (["bs=4096", "seek=10000", "oflag=seek_bytes"], None),
            (["bs=4096", "seek=3"], None),
            # block buffers of 1 MiB and more are rounded up to whole 2 MiB:
            # sizes off that grid, read and write buffers apart, a padded tail
            (["ibs=1536K", "obs=3M"], None),
            (["bs=1536K", "conv=sync"], None),
        ]
        for ops, want in cases:
            with self.subTest(ops=ops):
                args = ["if=" + big, "of={out}", *ops]
                self.compare(args, args)
                if want:
                    r = run(*[a.format(out=self.path("o2")) for a in args])
                    self.assertEqual(records(r.stderr), want)

    def test_offset_is_skip_and_seek_in_bytes(self):
        src = self.input(300000)
        self.compare(["if=" + src, "of={out}", "bs=4096", "offset=10000"],
                     ["if=" + src, "of={out}", "bs=4096", "skip=10000", "seek=10000",
                      "iflag=skip_bytes", "oflag=seek_bytes"])

    def test_notrunc_keeps_length_and_tail(self):
        old = pattern(MiB, seed=7)
        src = self.input(4000)
        zo, _ = self.compare(["if=" + src, "of={out}", "bs=512", "seek=5", "conv=notrunc"],
                             ["if=" + src, "of={out}", "bs=512", "seek=5", "conv=notrunc"],
                             prepare=lambda p: write_file(p, old))
        self.assertEqual(len(zo), MiB)
        self.assertEqual(zo[:2560], old[:2560])
        self.assertEqual(zo[2560:6560], read_file(src))
        self.assertEqual(zo[6560:], old[6560:])

    def test_count_zero_notrunc_leaves_output(self):
        old = pattern(100000, seed=8)
        src = self.input(4000)
        zo, _ = self.compare(["if=" + src, "of={out}", "count=0", "conv=notrunc"],
                             ["if=" + src, "of={out}", "count=0", "conv=notrunc"],
                             prepare=lambda p: write_file(p, old))
        self.assertEqual(zo, old)

    def test_sync_pads_last_block(self):
        src = self.input(10000)
        zo, _ = self.compare(["if=" + src, "of={out}", "bs=4096", "conv=sync"],
                             ["if=" + src, "of={out}", "bs=4096", "conv=sync"])
        self.assertEqual(len(zo), 12288)

    def test_pipe_in(self):
        size = 3 * MiB + 17
        data = pattern(size, seed=9)
        out = self.path("o")
        r = run("of=" + out, stdin=data)
        self.assertEqual(r.returncode, 0, r.stderr[-2000:])
        self.assertTrue(read_file(out) == data)
        # a pipe hands out short reads at will, so only the bytes and the
        # total of the records are compared with dd
        r2 = gnu_dd("of=" + self.path("o2"), "bs=2M", stdin=data)
        self.assertEqual(read_file(self.path("o2")), read_file(out))
        self.assertEqual(len(records(r.stderr)), 2)
        self.assertEqual(len(records(r2.stderr)), 2)

    def test_seek_without_notrunc_keeps_the_bytes_before_it(self):
        src = self.input(4096)
        # None: no output before the run
        for old_size in (100000, 5000, 0, None):
            old = pattern(old_size or 0, seed=10)
            prepare = None if old_size is None else (lambda p: write_file(p, old))
            for ops in (["bs=4096", "seek=3"], ["bs=4096", "seek=3", "count=0"],
                        ["bs=1000", "seek=7", "count=2"], ["bs=512", "seek=100000", "oflag=seek_bytes"]):
                with self.subTest(old_size=old_size, ops=ops):
                    zo, _ = self.compare(["if=" + src, "of={out}", *ops], ["if=" + src, "of={out}", *ops],
                                         prepare=prepare)
                    if "count=0" in ops:
                        self.assertEqual(zo, (old + bytes(12288))[:12288])

    def test_empty_disk_image_idiom(self):
        # a run that copies nothing still gives a new output the seek
        # offset's length: the usual way to make a sparse disk image
        for ops in (["if=/dev/zero", "bs=1M", "count=0", "seek=16"], ["if=/dev/null", "bs=1", "seek=100"],
                    ["if=/dev/zero", "bs=1", "count=0", "seek=5000000"]):
            with self.subTest(ops=ops):
                zo, _ = self.compare([*ops, "of={out}"], [*ops, "of={out}"])
                self.assertEqual(zo.count(0), len(zo))
                self.assertLess(os.stat(self.path("out_zvdd")).st_blocks, 64)

    def test_swab(self):
        cases = [(7, ["bs=3"]), (7, ["bs=4"]), (10, ["bs=3"]), (10, ["bs=2"]), (1, ["bs=1"]),
                 (100001, ["ibs=4097", "obs=1000"]), (100000, ["bs=4096"]), (3 * MiB + 1, []),
                 (3 * MiB + 1, ["bs=1M"])]
        for size, ops in cases:
            src = self.input(size)
            with self.subTest(size=size, ops=ops):
                self.compare(["if=" + src, "of={out}", "conv=swab", *ops],
                             ["if=" + src, "of={out}", "conv=swab", *(ops or ["bs=2M"])])
        # pairs run across the short reads of a pipe as well
        for ops in (["bs=3"], ["bs=4", "conv=sync"]):
            with self.subTest(pipe=ops):
                zc, zo, ze = pipe_pieces([zvtest.ZVDD, "conv=swab", *ops], [b"abc", b"defg"])
                dc, do, de = pipe_pieces(["dd", "conv=swab", *ops], [b"abc", b"defg"])
                self.assertEqual((zc, dc), (0, 0), ze[-2000:])
                self.assertEqual(zo, do)
                self.assertEqual(records(ze), records(de))

    def test_direct_io_with_an_unaligned_size(self):
        probe = self.path("direct_probe")
        write_file(probe, b"")
        try:
            fd = os.open(probe, os.O_RDONLY | os.O_DIRECT)
            os.close(fd)
        except OSError as e:
            self.skipTest("the test directory refuses O_DIRECT: %s" % e)
        src = self.input(100000)
        for ops in (["iflag=direct"], ["oflag=direct"], ["iflag=direct", "oflag=direct"]):
            with self.subTest(ops=ops):
                self.compare(["if=" + src, "of={out}", "bs=4096", *ops], ["if=" + src, "of={out}", "bs=4096", *ops])


def readme_dd_section():
    """The README's "Compatibility with dd" section, blanks folded."""
    text = read_file(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "README.md")).decode()
    section = text.split("## Compatibility with dd", 1)[1].split("\n## ", 1)[0]
    return re.sub(r"\s+", " ", section)


class ReadmeDdSectionTest(TmpDirCase):
    """Each difference from GNU dd that the README states, and each example it
    gives there, holds for the binary."""

    def test_stated_differences_hold(self):
        section = readme_dd_section()
        src = self.path("in")
        write_file(src, pattern(3 * MiB, seed=40))
        out = self.path("out")

        def size_of(*ops):
            if os.path.exists(out):
                os.unlink(out)
            r = run("if=" + src, "of=" + out, *ops)
            self.assertEqual(r.returncode, 0, r.stderr[-2000:])
            return os.path.getsize(out)

        def refused(*ops):
            return all(run("if=" + src, "of=" + out, op).returncode == 1 for op in ops)

        def quiet_lines():
            r = run("if=" + src, "of=" + out, "status=none")
            return [line.split("=")[0].split(" ")[0] for line in zvtest.strip_ansi(r.stderr).decode().splitlines()]

        def hashed():
            r = run("if=" + src, "hash_mode=md5", "bs=4096", "count=1")
            return hashlib.md5(read_file(src)[:128 << 10]).hexdigest().encode() in r.stdout + r.stderr

        def patched():
            f = self.path("file")
            write_file(f, b"hello world\n")
            subprocess.run(["bash", "-c", "printf 'I WANT' | %s conv=notrunc 1<>%s"
                            % (shlex.quote(zvtest.ZVDD), shlex.quote(f))], check=True, capture_output=True)
            return read_file(f)

        def unbound():
            soft = lambda: resource.setrlimit(resource.RLIMIT_FSIZE, (MiB, resource.RLIM_INFINITY))
            r = subprocess.run([zvtest.ZVDD, "if=" + src, "of=" + out], preexec_fn=soft, capture_output=True)
            return r.returncode, os.path.getsize(out)

        def resumed_full():
            write_file(out, read_file(src))
            return run("if=" + src, "of=" + out, "conv=resume").returncode

        cases = [
            ("`zvdd if=in of=out count=1` copies 2 MiB", lambda: size_of("count=1"), 2 * MiB),
            ("`bs=1000 ibs=512` reads 512-byte blocks and writes 1000-byte blocks",
             lambda: size_of("bs=1000", "ibs=512", "count=3"), 1536),
            ("`0x10` is hexadecimal 16", lambda: size_of("bs=0x10", "count=1"), 16),
            ("Products such as `2x512` and blanks inside or around a number are refused",
             lambda: refused("bs=2x512", "bs=1 k", "bs= 1k"), True),
            ("a copy still writes six lines to standard error", quiet_lines,
             ["in_file", "out_file", "block_size", "is_contiue", "in", "out"]),
            ("`zvdd if=disk hash_mode=md5 bs=4096 count=1` hashes 128 KiB", hashed, True),
            ("`printf 'I WANT' | zvdd conv=notrunc 1<>file` patches the file's first bytes", patched,
             b"I WANTworld\n"),
            ("a `ulimit -S -f` or `ulimit -S -n` does not bind a run", unbound, (0, 3 * MiB)),
            ("Exit status 7 after it means the output already held the whole input", resumed_full, 7),
        ]
        for claim, check, want in cases:
            with self.subTest(claim):
                self.assertIn(claim, section)
                self.assertEqual(check(), want)


if __name__ == "__main__":
    unittest.main()
