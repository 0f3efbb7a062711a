"""Stop signals are never lost: a SIGTERM early in the start, during a
blocked read of an idle pipe and during a blocked write to a full pipe ends
the run with the stopped status 8 (a run that is not woken would block until
the test gives up on it); SIGUSR1 still prints an interim report and the run
goes on."""
import os
import signal
import subprocess
import time
import unittest

import zvtest
from zvtest import TmpDirCase, records, strip_ansi

STOPPED = 8


def holds_stop_signals(pid):
    """True once the process blocks SIGTERM (its first action), or has
    ended."""
    try:
        with open("/proc/%d/status" % pid) as f:
            for line in f:
                if line.startswith("SigBlk:"):
                    return (int(line.split()[1], 16) >> (signal.SIGTERM - 1)) & 1 == 1
    except FileNotFoundError:
        return True
    return False


class StopSignalTest(TmpDirCase):
    def start(self, args, **kw):
        """Starts zvdd; returns once it holds its stop signals (a signal
        before its first instruction ends it the system's way)."""
        p = subprocess.Popen([zvtest.ZVDD, *args], stderr=subprocess.PIPE, **kw)
        self.addCleanup(self.reap, p)
        deadline = time.monotonic() + 30
        while not holds_stop_signals(p.pid) and time.monotonic() < deadline:
            pass
        return p

    def reap(self, p):
        if p.poll() is None:
            p.kill()
        p.communicate(timeout=30)

    def stop_and_wait(self, p, sig=signal.SIGTERM):
        """Sends sig; the exit status, None when the run did not end."""
        p.send_signal(sig)
        try:
            p.wait(timeout=20)
        except subprocess.TimeoutExpired:
            return None
        return p.returncode

    def idle_pipe(self):
        r, w = os.pipe()
        self.addCleanup(os.close, w)
        return r

    def test_early_stop(self):
        # 0-20 ms after the process holds its stop signals: before the
        # platform start, before the run has a context, or in its first
        # blocked read; always the stopped status, nothing opened before it
        # is honoured
        for delay_ms in (0, 1, 2, 5, 10, 20):
            with self.subTest(delay_ms=delay_ms):
                r = self.idle_pipe()
                p = self.start(["of=" + self.path("o%d" % delay_ms)], stdin=r)
                os.close(r)
                time.sleep(delay_ms / 1000)
                self.assertEqual(self.stop_and_wait(p), STOPPED)

    def test_blocked_read_of_an_idle_pipe(self):
        for args in (["of=" + self.path("o"), "bs=4k"], ["hash_mode=md5"], ["of=/dev/null", "iflag=direct"]):
            with self.subTest(args=args):
                r = self.idle_pipe()
                p = self.start(args, stdin=r, stdout=subprocess.DEVNULL)
                os.close(r)
                time.sleep(0.5)
                self.assertEqual(self.stop_and_wait(p), STOPPED)

    def test_blocked_write_to_a_full_pipe(self):
        r, w = os.pipe()
        self.addCleanup(os.close, r)
        p = self.start(["if=/dev/zero", "bs=64k"], stdout=w)
        os.close(w)
        time.sleep(0.5)
        self.assertEqual(self.stop_and_wait(p), STOPPED)

    def test_blocked_open_of_a_fifo(self):
        fifo = self.path("fifo")
        os.mkfifo(fifo)
        p = self.start(["if=" + fifo, "of=" + self.path("o")])
        time.sleep(0.5)
        self.assertEqual(self.stop_and_wait(p, signal.SIGINT), STOPPED)

    def test_sigusr1_reports_and_the_run_goes_on(self):
        out = self.path("o")
        p = self.start(["of=" + out, "bs=1000"], stdin=subprocess.PIPE)
        p.stdin.write(b"x" * 3000)
        p.stdin.flush()
        deadline = time.monotonic() + 10
        while (not os.path.exists(out) or os.path.getsize(out) < 3000) and time.monotonic() < deadline:
            time.sleep(0.02)
        p.send_signal(signal.SIGUSR1)
        time.sleep(0.3)
        self.assertIsNone(p.poll())
        p.stdin.write(b"y" * 500)
        _, err = p.communicate(timeout=30)
        self.assertEqual(p.returncode, 0, err[-2000:])
        self.assertEqual(records(err), ["3+0 records in", "3+0 records out", "3+1 records in", "3+1 records out"])
        with open(out, "rb") as f:
            self.assertEqual(f.read(), b"x" * 3000 + b"y" * 500)


if __name__ == "__main__":
    unittest.main()
