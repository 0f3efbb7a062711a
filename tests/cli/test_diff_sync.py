"""Diff and sync end to end over python-made files; offsets are checked
against cmp -l, outputs with cmp.  Passes are made small with bs_count after
the mode operand, so that several passes and a tail run on small fixtures."""
import os
import re
import subprocess
import unittest

import zvtest
from zvtest import TmpDirCase, pattern, read_file, run, strip_ansi, write_file

ZVDD_FAULT = os.environ.get("ZVDD_FAULT") or os.path.join(
    os.path.dirname(zvtest.ZVDD), "zvdd_fault")
MiB = 1 << 20
ITEM = 65536
ERR_COLOUR = b"\x1b[01;31m"


def run_fault(*args):
    return subprocess.run([ZVDD_FAULT, *args], capture_output=True, timeout=60)


def cmp_l(a, b):
    """(offset, byte of a, byte of b) for every differing byte, from cmp -l."""
    p = subprocess.run(["cmp", "-l", a, b], capture_output=True)
    out = []
    for line in p.stdout.decode().splitlines():
        off, x, y = line.split()
        out.append((int(off) - 1, int(x, 8), int(y, 8)))
    return out


def same(a, b):
    return subprocess.run(["cmp", "-s", a, b]).returncode == 0


class Diff(TmpDirCase):
    def setUp(self):
        super().setUp()
        self.data = pattern(4 * MiB, seed=7)
        self.a = self.path("a")
        write_file(self.a, self.data)

    def variant(self, name, change):
        d = bytearray(self.data)
        change(d)
        p = self.path(name)
        write_file(p, bytes(d))
        return p

    def test_diff_table(self):
        def byte_at(d):
            d[0x1234] = 0x42

        src = bytearray(self.data)
        src[0x1234] = 0x41
        write_file(self.a, bytes(src))
        self.data = bytes(src)
        eq = self.variant("eq", lambda d: None)
        one = self.variant("one", byte_at)
        for mode in ("byte", "bin"):
            with self.subTest(mode=mode, case="equal"):
                p = run(f"if={self.a}", f"of={eq}", f"diff_mode={mode}")
                self.assertEqual(p.returncode, 0, p.stderr)
                self.assertIn(b"diff_same=[YES]\n", strip_ansi(p.stdout))
            with self.subTest(mode=mode, case="one byte"):
                p = run(f"if={self.a}", f"of={one}", f"diff_mode={mode}")
                self.assertEqual(p.returncode, 5, p.stderr)
                out = strip_ansi(p.stdout).decode()
                self.assertEqual(cmp_l(self.a, one), [(0x1234, 0x41, 0x42)])
                self.assertIn("diff_same=[NO not same!!!]\nOffsets:\n0x1234:\t 41 42\n", out)
                self.assertIn("1 Show, 1 (1) difference(s) found, ", out)
                self.assertNotIn("diff_same=[YES]", out)

    def test_block_granularity_limit_and_percentage(self):
        items = sorted({(i * 37) % 64 for i in range(20)})
        self.assertEqual(len(items), 20)

        def change(d):
            for i in items:
                d[i * ITEM + 100] ^= 0xFF

        b = self.variant("b", change)
        self.assertEqual(sorted({off // ITEM for off, _, _ in cmp_l(self.a, b)}), items)
        for extra, shown in (([], 8), (["diff_max_count=100"], 20)):
            with self.subTest(shown=shown):
                p = run(f"if={self.a}", f"of={b}", "diff_mode=bs", *extra)
                self.assertEqual(p.returncode, 5, p.stderr)
                out = strip_ansi(p.stdout).decode()
                offs = [int(x, 16) for x in re.findall(r"^0x([0-9a-f]+)$", out, re.M)]
                self.assertEqual(offs, [i * ITEM for i in items[:shown]])
                self.assertIn(f"{shown} Show, 20 (20) difference(s) found, {20 * 100 / 64:0.3f}%", out)

    def test_items_that_changed_places(self):
        def swap(d):
            x, y = 3 * ITEM, 9 * ITEM
            d[x:x + ITEM], d[y:y + ITEM] = d[y:y + ITEM], d[x:x + ITEM]

        b = self.variant("swapped", swap)
        p = run(f"if={self.a}", f"of={b}", "diff_mode=bs")
        self.assertEqual(p.returncode, 5, p.stderr)
        out = strip_ansi(p.stdout).decode()
        self.assertEqual(re.findall(r"^0x[0-9a-f]+$", out, re.M), [hex(3 * ITEM), hex(9 * ITEM)])

    def test_unequal_lengths(self):
        longer = self.path("longer")
        write_file(longer, self.data + pattern(2 * MiB, seed=8))
        p = run(f"if={self.a}", f"of={longer}", "diff_mode=byte")
        self.assertEqual(p.returncode, 6, p.stderr)
        self.assertIn(b"diff_same=[Unequal length]", strip_ansi(p.stdout))
        d = bytearray(self.data + pattern(2 * MiB, seed=8))
        d[2 * MiB + 5] ^= 1
        write_file(longer, bytes(d))
        for mode in ("byte", "bin"):
            with self.subTest(mode):
                p = run(f"if={self.a}", f"of={longer}", f"diff_mode={mode}")
                self.assertEqual(p.returncode, 5, p.stderr)
                self.assertIn(f"{hex(2 * MiB + 5)}:".encode(), strip_ansi(p.stdout))

    @zvtest.needs_test_build(zvtest.FAULT_ONLY)
    def test_read_error_on_a_fault_end(self):
        # 1 MiB passes; the error lies in the fourth
        src = self.path("src4")
        write_file(src, self.data)
        cases = [
            ("noerror", 3 * MiB, ["conv=noerror"], 1),
            ("retries", 3 * MiB, ["retry_open=1", "retry_delay_seconds=1"], 3),
            ("first pass", 4096, ["retry_open=1", "retry_delay_seconds=1"], 1),
        ]
        for name, at, extra, opens in cases:
            with self.subTest(name):
                trace = self.path(f"trace_{name.replace(' ', '_')}")
                dev = f"dev://fault_disk?file={src}&rerr={at}:512:-252&trace={trace}"
                p = run_fault(f"if={dev}", f"of={src}", "diff_mode=byte", "bs_count=16", *extra)
                self.assertEqual(p.returncode, 3, p.stderr)
                self.assertNotIn(b"diff_same=[YES]", strip_ansi(p.stdout))
                self.assertEqual(read_file(trace).decode().count("open "), opens)


class Sync(TmpDirCase):
    def test_changed_items_and_tail(self):
        src = pattern(24 * MiB, seed=11)
        a, b = self.path("a"), self.path("b")
        write_file(a, src)
        copy = bytearray(src[:20 * MiB])
        changed = [1, 2, 70, 200, 319]  # items 1 and 2 are neighbours
        for i in changed:
            copy[i * ITEM + 7] ^= 0x5A
        write_file(b, bytes(copy))
        p = run(f"if={a}", f"of={b}", "sync_mode=auto", "bs_count=64")
        self.assertEqual(p.returncode, 0, p.stderr)
        self.assertTrue(same(a, b))
        synced = len(changed) * ITEM + 4 * MiB
        self.assertIn(f"Check {24 * MiB} (24.0M) Sync {synced} ".encode(), strip_ansi(p.stderr))

    def test_longer_output_is_cut(self):
        src = pattern(3 * MiB, seed=12)
        a, b = self.path("a"), self.path("b")
        write_file(a, src)
        write_file(b, src + pattern(MiB, seed=13))
        p = run(f"if={a}", f"of={b}", "sync_mode=auto")
        self.assertEqual(p.returncode, 0, p.stderr)
        self.assertTrue(same(a, b))

    def test_given_hash_kinds(self):
        src = pattern(6 * MiB, seed=14)
        a = self.path("a")
        write_file(a, src)
        for kind in ("md5", "sha256"):
            with self.subTest(kind):
                b = self.path("b_" + kind)
                d = bytearray(src)
                d[4 * MiB + 3] ^= 1
                write_file(b, bytes(d))
                p = run(f"if={a}", f"of={b}", f"hash_mode={kind}", "sync_mode=auto", "bs_count=32")
                self.assertEqual(p.returncode, 0, p.stderr)
                self.assertIn(f"sync_hash_mode=[{kind}]".encode(), p.stderr)
                self.assertTrue(same(a, b))

    @zvtest.needs_test_build(zvtest.FAULT_ONLY)
    def test_unreadable_sector_is_zero_filled(self):
        src = pattern(6 * MiB, seed=15)
        a, b = self.path("a"), self.path("b")
        write_file(a, src)
        write_file(b, bytes(6 * MiB))
        bad = 3 * MiB + 4096
        p = run_fault(f"if=dev://fault_disk?file={a}&rerr={bad}:512:-254", f"of={b}", "sync_mode=auto")
        self.assertEqual(p.returncode, 0, p.stderr)
        piece = 2 * MiB  # the option ibs: one range piece is filled
        start = bad // piece * piece
        self.assertEqual(read_file(b), src[:start] + bytes(piece) + src[start + piece:])
        line = [l for l in p.stderr.split(b"\n") if b"Check " in l][0]
        self.assertIn(ERR_COLOUR + b"Check ", line)
        self.assertIn(f"bad_bytes: {piece} (2.0M)".encode(), line)

    @zvtest.needs_test_build(zvtest.FAULT_ONLY)
    def test_input_shorter_than_it_said(self):
        src = pattern(4 * MiB, seed=17)
        a, b = self.path("a"), self.path("b")
        write_file(a, src)
        write_file(b, b"\xEE" * (4 * MiB))
        p = run_fault(f"if=dev://fault_disk?file={a}&end={3 * MiB + 12345}", f"of={b}", "sync_mode=auto")
        self.assertNotEqual(p.returncode, 0, p.stderr)
        got = read_file(b)
        for i, (x, y) in enumerate(zip(got, src)):
            if x != y and x != 0xEE:
                self.fail(f"byte {i} is neither source nor sentinel")

    @zvtest.needs_test_build(zvtest.FAULT_ONLY)
    def test_short_write_fails_the_run(self):
        src = pattern(4 * MiB, seed=16)
        a, b = self.path("a"), self.path("b")
        write_file(a, src)
        old = bytearray(src)
        for i in (5, 40):
            old[i * ITEM] ^= 1
        write_file(b, bytes(old))
        dev = f"dev://fault_disk?file={b}&wshort={40 * ITEM + 100}"
        p = run_fault(f"if={a}", f"of={dev}", "sync_mode=auto", "conv=noerror")
        self.assertEqual(p.returncode, 4, p.stderr)
        self.assertIn(b"pwrite", strip_ansi(p.stderr))
        # nothing but source bytes or the old bytes was written
        got = read_file(b)
        for i, (x, y, z) in enumerate(zip(got, src, old)):
            if x != y and x != z:
                self.fail(f"byte {i} is neither source nor old")


class Window(TmpDirCase):
    """skip=, seek= and count= (blocks of bs) choose what diff compares and
    sync rewrites: nothing outside the window is read into the finding or
    written, and sync cuts the output only for a window without count= (it
    runs to the input's end)."""

    def setUp(self):
        super().setUp()
        self.src = pattern(10 * MiB, seed=21)
        self.a = self.path("a")
        write_file(self.a, self.src)

    def test_sync_window(self):
        b = self.path("b")
        # the output: the input with bytes changed inside and outside the
        # windows below
        old = bytearray(self.src)
        for off in (MiB + 5, 3 * MiB + 77, 7 * MiB + 9):
            old[off] ^= 0xA5
        old = bytes(old)
        cases = [
            # operands, the bytes of the input synced to the output's offset
            (["bs=1M", "count=4"], [(0, 0, 4 * MiB)], 10 * MiB),
            (["bs=1M", "skip=1", "seek=0", "count=2"], [(MiB, 0, 2 * MiB)], 10 * MiB),
            (["bs=1M", "skip=2", "seek=1", "count=3"], [(2 * MiB, MiB, 3 * MiB)], 10 * MiB),
            # no count=: the window runs to the input's end, where the
            # output is cut
            (["bs=1M", "skip=1"], [(MiB, 0, 9 * MiB)], 9 * MiB),
            (["bs=1M", "seek=1"], [(0, MiB, 10 * MiB)], 11 * MiB),
        ]
        for ops, pieces, length in cases:
            with self.subTest(ops=ops):
                write_file(b, old)
                want = bytearray(old) + bytes(max(0, length - len(old)))
                for i, o, n in pieces:
                    want[o:o + n] = self.src[i:i + n]
                want = bytes(want[:length])
                p = run(f"if={self.a}", f"of={b}", "sync_mode=auto", *ops)
                self.assertEqual(p.returncode, 0, p.stderr)
                self.assertEqual(os.path.getsize(b), length)
                self.assertTrue(read_file(b) == want)

    def test_diff_window(self):
        b = self.path("b")
        d = bytearray(self.src)
        d[7 * MiB + 3] ^= 0x11
        write_file(b, bytes(d))
        shifted = self.path("shifted")
        write_file(shifted, bytes(MiB) + self.src[2 * MiB:])
        longer = self.path("longer")
        write_file(longer, self.src[2 * MiB:] + b"x" * 1000)
        cases = [
            # input window (skip) against output window (seek)
            (b, ["bs=64k", "count=1"], 0, None),
            (b, ["bs=1M", "count=7"], 0, None),
            (b, ["bs=1M", "count=8"], 5, "0x%x:\t" % (7 * MiB + 3)),
            (b, ["bs=1M", "skip=7", "seek=7", "count=1"], 5, "0x%x:\t" % (7 * MiB + 3)),
            (shifted, ["bs=1M", "skip=2", "seek=1"], 0, None),
            (shifted, ["bs=1M", "skip=2", "seek=1", "count=3"], 0, None),
            (shifted, ["bs=1M", "skip=2", "seek=2"], 5, None),
            # the windows' lengths: the output's is longer
            (longer, ["bs=1M", "skip=2"], 6, "diff_same=[Unequal length]"),
            (longer, ["bs=1M", "skip=2", "count=8"], 0, None),
            (longer, ["bs=1M", "skip=2", "count=9"], 6, "diff_same=[Unequal length]"),
        ]
        for out, ops, status, text in cases:
            for mode in ("byte", "bin"):
                with self.subTest(out=os.path.basename(out), ops=ops, mode=mode):
                    p = run(f"if={self.a}", f"of={out}", f"diff_mode={mode}", *ops)
                    self.assertEqual(p.returncode, status, p.stderr)
                    if status == 0:
                        self.assertIn(b"diff_same=[YES]", strip_ansi(p.stdout))
                    if text:
                        self.assertIn(text.encode(), strip_ansi(p.stdout))

    def test_resume_is_refused(self):
        # a resume would move the window to the output's end
        b = self.path("b")
        old = self.src[:3 * MiB]
        for mode in ("sync_mode=auto", "diff_mode=byte", "clear_mode=0"):
            with self.subTest(mode):
                write_file(b, old)
                p = run(f"if={self.a}", f"of={b}", mode, "conv=resume")
                self.assertEqual(p.returncode, 1, p.stderr)
                self.assertIn(f"conv=resume continues a copy: refused with {mode.split('=')[0]}=".encode(),
                              strip_ansi(p.stderr))
                self.assertTrue(read_file(b) == old)

    def test_item_size_refusal_names_the_operands(self):
        for ops, text in ((["diff_mode=byte", "bs=4096"],
                           b"bs=4096 is not a multiple of mbs=65536 (hash_bs, the item diff and sync hash): "
                           b"give bs=65536 (or another multiple of 65536), or mbs=4096"),
                          (["sync_mode=auto", "bs=100000"],
                           b"bs=100000 is not a multiple of mbs=65536 (hash_bs, the item diff and sync hash): "
                           b"give bs=131072 (or another multiple of 65536), or mbs=100000")):
            with self.subTest(ops=ops):
                p = run(f"if={self.a}", f"of={self.a}", *ops)
                self.assertEqual(p.returncode, 1, p.stderr)
                self.assertIn(text, strip_ansi(p.stderr))


if __name__ == "__main__":
    unittest.main()
