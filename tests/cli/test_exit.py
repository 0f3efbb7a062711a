"""Exit statuses of runs that the engine refuses or ends early."""
import hashlib
import os
import signal
import socket
import subprocess
import time
import unittest

import zvtest
from zvtest import TmpDirCase, pattern, read_file, run, strip_ansi, write_file
from standin_proc import Standin

MiB = 1 << 20
ZVDD = zvtest.ZVDD
ZVDD_FAULT = os.environ.get("ZVDD_FAULT") or os.path.join(os.path.dirname(ZVDD), "zvdd_fault")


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


class StatusTableTest(TmpDirCase):
    """One status for one kind of failure, whichever end meets it and in
    every mode: 1 refused operands, a missing end and failures of local ends,
    2 an end that exists but does not open, 3 and 4 read and write errors of
    the other ends, 5 and 6 differences, 7 nothing to do, 0 success."""

    def setUp(self):
        super().setUp()
        self.data = pattern(100000, seed=8)
        self.src = self.path("src")
        write_file(self.src, self.data)
        self.dir = self.path("dir")
        os.mkdir(self.dir)
        # a socket exists but no file open reaches it
        self.sock = socket.socket(socket.AF_UNIX)
        self.addCleanup(self.sock.close)
        self.sock.bind(self.path("sock"))
        self.zvz = self.path("c.zvz")
        self.assertEqual(run("if=" + self.src, "of=" + self.zvz, "bs=16k").returncode, 0)
        write_file(self.path("cut.zvz"), read_file(self.zvz)[:30000])

    def test_one_status_per_kind(self):
        src, out, cut = self.src, self.path("out"), self.path("cut.zvz")
        shorter = self.path("short")
        write_file(shorter, self.data[:50000])
        other = self.path("other")
        write_file(other, self.data[:4096] + b"x" + self.data[4097:])
        refused = "zvp://u:p@127.0.0.1:1/x?connect_timeout=1"
        fault = "dev://fault_disk?file=%s&end=65536" % src
        cases = [
            # (what, argv, status, text on standard error)
            ("copy", [ZVDD, "if=" + src, "of=" + out], 0, None),
            ("refused operand", [ZVDD, "if=" + src, "of=" + out, "sync_mode=off"], 1, "invalid value"),
            ("missing input", [ZVDD, "if=" + self.path("none"), "of=" + out], 1, "open ["),
            ("missing output of a wipe", [ZVDD, "of=" + self.path("none"), "clear_mode=0"], 1, "open ["),
            ("cut container, copy", [ZVDD, "if=" + cut, "of=" + out], 1, "Invalid file baby data."),
            ("cut container, hash", [ZVDD, "if=" + cut, "hash_mode=md5"], 1, "Invalid file baby data."),
            ("cut container, count", [ZVDD, "if=" + cut, "bcount_mode=u8"], 1, "Invalid file baby data."),
            ("socket input", [ZVDD, "if=" + self.path("sock"), "of=" + out], 2, "open ["),
            ("socket output", [ZVDD, "if=" + src, "of=" + self.path("sock")], 2, "open ["),
            ("directory output", [ZVDD, "if=" + src, "of=" + self.dir], 2, "Is a directory"),
            ("refused remote input", [ZVDD, "if=" + refused, "of=" + out], 2, "connection refused"),
            ("refused remote output", [ZVDD, "if=" + src, "of=" + refused], 2, "connection refused"),
            ("device ending before its size", [ZVDD_FAULT, "if=" + fault, "of=" + out, "bs=16k"], 3,
             "Unread completed"),
            ("device too small", [ZVDD, "if=" + src, "of=dev://umem_disk?size=64K"], 4, "smaller"),
            ("diff", [ZVDD, "if=" + src, "of=" + other, "diff_mode=byte"], 5, None),
            ("diff of lengths", [ZVDD, "if=" + src, "of=" + shorter, "diff_mode=bin"], 6, None),
            ("skip beyond", [ZVDD, "if=" + src, "of=" + out, "bs=4096", "skip=100"], 7, "offset is larger"),
            # a wipe from one byte past the end has nothing to do, as from
            # any offset further past
            ("wipe one byte past the end",
             [ZVDD, "of=" + shorter, "clear_mode=ff", "oflag=seek_bytes", "seek=50001"], 0, None),
            ("wipe two bytes past the end",
             [ZVDD, "of=" + shorter, "clear_mode=ff", "oflag=seek_bytes", "seek=50002"], 0, None),
        ]
        if os.geteuid() != 0:
            locked = self.path("locked")
            write_file(locked, b"x")
            os.chmod(locked, 0)
            cases += [("input without permission", [ZVDD, "if=" + locked, "of=" + out], 2, "Permission denied"),
                      ("output without permission", [ZVDD, "if=" + src, "of=" + locked], 2, "Permission denied")]
        for what, argv, status, text in cases:
            with self.subTest(what):
                r = subprocess.run(argv, capture_output=True, timeout=60)
                err = strip_ansi(r.stderr)
                self.assertEqual(r.returncode, status, err[-2000:])
                if text:
                    self.assertIn(text.encode(), err)
        self.assertEqual(read_file(shorter), self.data[:50000])

    def test_count_beyond_an_input_of_unknown_size(self):
        # over a pipe, or from an empty file, count= larger than the data
        # ends with the data's result, as over a file or without count=
        for mode, result in (("hash_mode=md5", b"MD5: " + hashlib.md5(self.data).hexdigest().encode()),
                             ("bcount_mode=u8", None)):
            with self.subTest(mode):
                over_file = run("if=" + self.src, mode, "bs=4096", "count=100")
                over_pipe = run(mode, "bs=4096", "count=100", stdin=self.data)
                for r in (over_file, over_pipe):
                    self.assertEqual(r.returncode, 0, r.stderr[-2000:])
                self.assertEqual(strip_ansi(over_pipe.stdout), strip_ansi(over_file.stdout))
                if result:
                    self.assertIn(result, strip_ansi(over_pipe.stdout))
        empty = self.path("empty")
        write_file(empty, b"")
        for args in (["hash_mode=md5"], ["bcount_mode=u8"], ["of=" + self.path("o")]):
            with self.subTest(empty=args):
                r = run("if=" + empty, "count=3", *args)
                self.assertEqual(r.returncode, 0, r.stderr[-2000:])
        r = run("if=" + empty, "count=3", "hash_mode=md5")
        self.assertIn(b"MD5: " + hashlib.md5(b"").hexdigest().encode(), strip_ansi(r.stdout))

    def test_url_that_shrinks_during_the_copy(self):
        # the server's file is cut once the copy has begun: a read error of
        # the URL end, never a hard failure or a success
        root = self.path("root")
        os.mkdir(root)
        served = os.path.join(root, "disk.img")
        data = pattern(MiB, seed=9)
        write_file(served, data)
        s = Standin("ftp_standin.py", root, "u", "pw")
        self.addCleanup(s.stop)
        out = self.path("o")
        p = subprocess.Popen([ZVDD, "if=ftp://u:pw@127.0.0.1:%d/disk.img" % s.port, "of=" + out,
                              "bs=16k", "retry_open=1", "retry_delay_seconds=1"],
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        try:
            deadline = time.monotonic() + 30
            while (not os.path.exists(out) or os.path.getsize(out) < 16384) and time.monotonic() < deadline:
                time.sleep(0.005)
            os.truncate(served, 100000)
            _, err = p.communicate(timeout=60)
        finally:
            if p.poll() is None:
                p.kill()
                p.wait()
        err = strip_ansi(err)
        self.assertEqual(p.returncode, 3, err[-2000:])
        self.assertIn(b"error: Unread completed", err)
        got = read_file(out)
        self.assertLess(len(got), len(data))
        self.assertEqual(got, data[:len(got)])


if __name__ == "__main__":
    unittest.main()
