"""The end of a run is part of its result: an output that cannot be given
its final length, flushed or closed fails the run, and the report counts
only the bytes that reached the output.  GNU dd is the oracle where it has
the same case."""
import os
import re
import resource
import shutil
import signal
import subprocess
import unittest

import zvtest
from zvtest import TmpDirCase, pattern, read_file, strip_ansi, write_file

MiB = 1 << 20
STRACE = shutil.which("strace")


def size_limited(limit):
    """A child set-up: files may not grow beyond limit bytes (soft and hard
    limit alike, so the raise at start cannot lift it), and going beyond
    is an error of the call instead of a signal."""
    def setup():
        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
        resource.setrlimit(resource.RLIMIT_FSIZE, (limit, limit))
    return setup


def spawn(argv, setup=None, stdout=subprocess.PIPE, stderr=subprocess.PIPE):
    return subprocess.run(argv, preexec_fn=setup, stdout=stdout, stderr=stderr, timeout=60)


def reported_bytes(stderr):
    counts = re.findall(rb"^(\d+) bytes \(", strip_ansi(stderr), re.M)
    return int(counts[-1]) if counts else None


def injection_works():
    if STRACE is None:
        return False
    r = subprocess.run([STRACE, "-f", "-o", "/dev/null", "-e", "inject=ftruncate:error=EIO", "true"],
                       capture_output=True)
    return r.returncode == 0


class FinishTest(TmpDirCase):
    def test_file_size_limit_as_gnu_dd(self):
        """All-zero blocks are left as holes and the file gets its length
        at the end; that growth beyond the limit keeps what fits, as
        writing the zeros does."""
        data = self.path("data")
        write_file(data, pattern(3 * MiB // 2, seed=4))
        cases = [
            ("zero blocks", ["if=/dev/zero", "bs=768K", "count=2"]),
            ("data blocks", ["if=" + data, "bs=768K"]),
        ]
        for name, ops in cases:
            with self.subTest(name):
                ours, theirs = self.path("ours"), self.path("theirs")
                r = spawn([zvtest.ZVDD, "of=" + ours, *ops], size_limited(MiB))
                g = spawn(["dd", "of=" + theirs, *ops], size_limited(MiB))
                self.assertEqual(g.returncode, 1, g.stderr)
                self.assertEqual(r.returncode, 1, r.stderr[-2000:])
                self.assertEqual(os.path.getsize(ours), MiB)
                self.assertTrue(read_file(ours) == read_file(theirs))
                self.assertEqual(reported_bytes(r.stderr), MiB, r.stderr[-2000:])
                self.assertIn(b"File too large", strip_ansi(r.stderr))

    @unittest.skipUnless(injection_works(), "strace cannot inject faults here")
    def test_injected_failures_of_the_finish_and_the_close(self):
        """The copy runs on a worker thread: strace follows threads (-f)."""
        zeros, data = self.path("zeros"), self.path("data")
        write_file(zeros, bytes(3 * MiB))
        write_file(data, pattern(3 * MiB, seed=5))
        red = b"\x1b[01;31m"
        cases = [
            # zero blocks are holes: the length set at the end is the data;
            # the engine's own line, in the error colour
            ("ftruncate", zeros, red + b"finish [%s?token=_] error: Input/output error"),
            # the close syncs what it wrote; the platform's log line
            ("fsync", data, b"fsync [%s] error: Input/output error"),
        ]
        for call, src, line in cases:
            with self.subTest(call):
                out = self.path("out_" + call)
                r = spawn([STRACE, "-f", "-o", "/dev/null", "-e", "inject=%s:error=EIO" % call, zvtest.ZVDD,
                           "if=" + src, "of=file://%s?token=sekrit" % out])
                self.assertEqual(r.returncode, 1, r.stderr[-2000:])
                self.assertIn(line % out.encode(), r.stderr)
                self.assertIn(red + b"close file " + out.encode(), r.stderr)
                self.assertNotIn(b"sekrit", r.stderr)
                self.assertEqual(reported_bytes(r.stderr), os.path.getsize(out))
                self.assertTrue(read_file(out) == read_file(src)[:os.path.getsize(out)])

    def test_remote_output_whose_close_is_refused(self):
        """The service's close of a written file settles its data; an error
        answer fails the run, after the reopens a write error gets."""
        from zvsd_standin import Running
        root = self.path("root")
        os.mkdir(root)
        src = self.path("in")
        write_file(src, pattern(MiB, seed=8))
        sd = Running(root, "--login", "key", "--user", "u", "--password", "p", "--refuse-close")
        self.addCleanup(sd.close)
        r = spawn([zvtest.ZVDD, "if=" + src, "of=zvp://u:p@127.0.0.1:%d/out.img" % sd.port,
                   "retry_open=1", "retry_delay_seconds=1"])
        self.assertEqual(r.returncode, 4, r.stderr[-2000:])
        self.assertIn(b"close file zvp://", strip_ansi(r.stderr))

    def test_image_writer_that_cannot_finish(self):
        """The containers and images write their tables and trailers last:
        a little less room than the image needs fails the run there (an
        EWF image's size varies by a few bytes from run to run)."""
        src = self.path("in")
        write_file(src, pattern(MiB, seed=6))
        for ext in ("vmdk", "zvz", "E01"):
            with self.subTest(ext):
                out = self.path("o." + ext)
                r = spawn([zvtest.ZVDD, "if=" + src, "of=" + out])
                self.assertEqual(r.returncode, 0, r.stderr[-2000:])
                full = os.path.getsize(out)
                for name in os.listdir(self.tmp):
                    if name.startswith("o."):
                        os.unlink(self.path(name))
                r = spawn([zvtest.ZVDD, "if=" + src, "of=" + out], size_limited(full - 32))
                self.assertEqual(r.returncode, 1, r.stderr[-2000:])
                text = strip_ansi(r.stderr)
                self.assertIn(b"close file " + out.encode() + b" error", text)
                self.assertNotIn(b"writing '", text)


if __name__ == "__main__":
    unittest.main()
