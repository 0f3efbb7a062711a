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


if __name__ == "__main__":
    unittest.main()
