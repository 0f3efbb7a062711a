"""Damaged and dropping media end to end, through zvdd_fault and its
fault-injecting driver (dev://fault_disk).  python3 computes every expected
output."""
import os
import subprocess
import unittest

import zvtest
from zvtest import TmpDirCase, pattern, read_file, records, strip_ansi, write_file

ZVDD_FAULT = os.environ.get("ZVDD_FAULT") or os.path.join(
    os.path.dirname(zvtest.ZVDD), "zvdd_fault")
ERR_COLOUR = b"\x1b[01;31m"
MiB = 1 << 20


def run_fault(*args, timeout=60):
    return subprocess.run([ZVDD_FAULT, *args], capture_output=True, timeout=timeout)


@zvtest.needs_test_build(zvtest.FAULT_ONLY)
class FaultCase(TmpDirCase):
    def setUp(self):
        super().setUp()
        self.src = self.path("src.bin")
        self.data = pattern(3 * MiB, seed=20)
        write_file(self.src, self.data)
        self.out = self.path("out.bin")
        self.trace = self.path("trace.txt")

    def dev(self, **faults):
        q = "&".join(f"{k}={v}" for k, v in faults.items())
        return f"dev://fault_disk?file={self.src}&trace={self.trace}" + ("&" + q if q else "")

    def trace_lines(self):
        if not os.path.exists(self.trace):
            return []
        return [line.split() for line in read_file(self.trace).decode().splitlines()]

    def opens(self):
        return [t for t in self.trace_lines() if t[0] == "open"]


class Fill(FaultCase):
    """One CRC error in the sector at 1 MiB + 512."""

    def test_fill_table(self):
        bad = f"{MiB + 512}:512:-254"
        chunk = (b"BAD" + bytes(29)) * 2048
        cases = [
            # name, extra operands, status, expected output, bad_bytes text
            ("bad_read", ["conv=bad_read", "bad_fill_str=BAD"], 0,
             self.data[:MiB] + chunk + self.data[MiB + 65536:], b"bad_bytes: 65536 (64.0K)"),
            ("zero_fill", [], 0,
             self.data[:MiB] + bytes(MiB) + self.data[2 * MiB:], b"bad_bytes: 1048576 (1.0M)"),
            ("noerror", ["conv=noerror"], 3, self.data[:MiB], None),
        ]
        for name, extra, status, want, bad_text in cases:
            with self.subTest(name):
                for f in (self.out, self.trace):
                    if os.path.exists(f):
                        os.unlink(f)
                p = run_fault(f"if={self.dev(rerr=bad)}", f"of={self.out}", "bs=1M", *extra)
                self.assertEqual(p.returncode, status, p.stderr)
                self.assertEqual(read_file(self.out), want)
                if bad_text is None:
                    self.assertNotIn(b"bad_bytes", p.stderr)
                    self.assertEqual(len(self.opens()), 1)  # no retry
                else:
                    final = [l for l in p.stderr.split(b"\n") if bad_text in l]
                    self.assertEqual(len(final), 1, p.stderr)
                    self.assertTrue(final[0].startswith(ERR_COLOUR), final[0])
                    self.assertIn(b"copied", final[0])

    def test_pattern_remainder_and_short_chunk(self):
        pat = b"BAD" + bytes(29)
        # a last block of 100 bytes with an error: 3 patterns and the
        # pattern's first 4 bytes
        tail = pattern(MiB + 100, seed=21)
        write_file(self.src, tail)
        p = run_fault(f"if={self.dev(rerr=f'{MiB + 50}:10:-254')}", f"of={self.out}", "bs=1M",
                      "conv=bad_read", "bad_fill_str=BAD")
        self.assertEqual(p.returncode, 0, p.stderr)
        self.assertEqual(read_file(self.out), tail[:MiB] + pat * 3 + pat[:4])
        self.assertIn(b"bad_bytes: 100 (100)", strip_ansi(p.stderr))
        # a chunk re-read that comes back short: its tail is zeros, counted
        write_file(self.src, self.data)
        p = run_fault(f"if={self.dev(rerr='100:10:-250', short=f'{65536 + 1000}')}", f"of={self.out}", "bs=1M",
                      "conv=bad_read", "bad_fill_str=BAD")
        self.assertEqual(p.returncode, 0, p.stderr)
        want = pat * 2048 + self.data[65536:65536 + 1000] + bytes(65536 - 1000) + self.data[2 * 65536:]
        self.assertEqual(read_file(self.out), want)
        self.assertIn(f"bad_bytes: {65536 + 65536 - 1000} ".encode(), strip_ansi(p.stderr))

    def test_short_read_once_goes_on(self):
        p = run_fault(f"if={self.dev(short=f'{MiB + MiB // 2}:1')}", f"of={self.out}", "bs=1M")
        self.assertEqual(p.returncode, 0, p.stderr)
        self.assertEqual(read_file(self.out), self.data)
        # reads of 1M from 0, 1M (cut at 1.5M), then 1.5M and 2.5M
        self.assertEqual(records(p.stderr), ["2+2 records in", "2+2 records out"])

    def test_device_ending_before_its_size(self):
        end = 2 * MiB + 4096
        p = run_fault(f"if={self.dev(end=end)}", f"of={self.out}", "bs=1M")
        self.assertEqual(p.returncode, 3, p.stderr)  # a read error of the device
        self.assertIn(f"need_bytes={3 * MiB - end} error: Unread completed".encode(), strip_ansi(p.stderr))
        self.assertEqual(read_file(self.out), self.data[:end])

    def test_bad_read_needs_sector_aligned_ibs(self):
        p = run_fault(f"if={self.dev()}&sector_size=4096", f"of={self.out}", "ibs=6144", "conv=bad_read")
        self.assertEqual(p.returncode, 1, p.stderr)
        self.assertIn(b"ibs=6144 ibs must be sector_size (4096) aligned", strip_ansi(p.stderr))


class Retries(FaultCase):
    """Read errors of class -3 after the first block, so that bytes were done."""

    ERR = f"{MiB + 4096}:512:-252"

    def test_error_on_first_open_only(self):
        p = run_fault(f"if={self.dev(rerr=self.ERR + ':1')}", f"of={self.out}", "bs=1M",
                      "retry_open=1", "retry_delay_seconds=1")
        self.assertEqual(p.returncode, 0, p.stderr)
        self.assertEqual(read_file(self.out), self.data)
        opens = self.opens()
        self.assertEqual([o[2:] for o in opens], [["1", "ok"], ["2", "ok"]])
        reads2 = [t for t in self.trace_lines() if t[0] == "read" and t[2] == "2"]
        self.assertEqual(reads2[0][3], str(MiB))  # resumed at the reached offset

    def test_reopen_failures_are_retried(self):
        p = run_fault(f"if={self.dev(rerr=self.ERR + ':1', fail_open='2,3')}", f"of={self.out}", "bs=1M",
                      "retry_open=3", "retry_delay_seconds=1")
        self.assertEqual(p.returncode, 0, p.stderr)
        self.assertEqual(read_file(self.out), self.data)
        self.assertEqual([o[3] for o in self.opens()], ["ok", "fail", "fail", "ok"])

    def test_persisting_error_gives_up(self):
        p = run_fault(f"if={self.dev(rerr=self.ERR)}", f"of={self.out}", "bs=1M",
                      "retry_open=1", "retry_delay_seconds=1")
        self.assertEqual(p.returncode, 3, p.stderr)
        self.assertEqual(len(self.opens()), 3)  # two reopens
        self.assertEqual(read_file(self.out), self.data[:MiB])


if __name__ == "__main__":
    unittest.main()
