"""conv=resume continues the window the interrupted run was given.  A copy
killed (SIGKILL) at several points and then run again with the same operands
and conv=resume leaves what the uninterrupted run leaves, for plain files,
containers, VMDK images, both ciphers and the remote file service; what
cannot be resumed exactly is refused before anything is written."""
import os
import shutil
import signal
import subprocess
import time
import unittest

import zvtest
from zvtest import TmpDirCase, pattern, read_file, run, strip_ansi, write_file
from zvsd_standin import Running

os.environ.pop("http_proxy", None)

ZVDD_FAULT = os.environ.get("ZVDD_FAULT") or os.path.join(os.path.dirname(zvtest.ZVDD), "zvdd_fault")
HAVE_QEMU = shutil.which("qemu-img") is not None
MiB = 1 << 20
BS = 65536
BLOCKS = 16
SIZE = BLOCKS * BS + 12288  # a short last block, whole 512-byte units
KEY = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff"
USER, PASSWORD = "alice", "s3cret"
# outputs whose bytes lie in a file as they are written
CUT_KINDS = ("plain", "engine cipher", "device cipher", "zvp")


def fault(*args, env=None):
    e = dict(os.environ)
    e.update(env or {})
    return subprocess.run([ZVDD_FAULT, *args], capture_output=True, env=e, timeout=60)


def fresh(path):
    """No output of that name (nor its side files) before a run."""
    for f in (path, path + "_off", path + ".back"):
        if os.path.exists(f):
            os.unlink(f)


def same_files(a, b):
    return subprocess.run(["cmp", "-s", a, b]).returncode == 0


class KillResumeTable(TmpDirCase):
    """One row: an output kind and a window.  The uninterrupted run makes
    the reference; each kill point is a read of the input that the fault
    stand-in holds (the copy is killed while it waits there), after which
    the same command with conv=resume must complete the output."""

    # in blocks of BS from the window's first input byte: before anything
    # is read, inside a block, and late in the window
    KILL_AT = (0, 3 * BS + 1000, 7 * BS)

    def setUp(self):
        super().setUp()
        data = bytearray(pattern(SIZE, seed=46))
        data[4 * BS:6 * BS] = bytes(2 * BS)  # zero blocks: images leave them out
        self.src = self.path("in")
        write_file(self.src, bytes(data))
        self.zvp = None

    def remote(self):
        if self.zvp is None:
            root = self.path("root")
            os.makedirs(root)
            self.zvp = Running(root, "--login", "key", "--proto-byte", "2", "--user", USER,
                               "--password", PASSWORD)
            self.addCleanup(self.zvp.close)
        return self.zvp

    def out_of(self, kind, name):
        """(operand of, local file holding the bytes, environment)."""
        if kind == "plain":
            return self.path(name + ".img"), self.path(name + ".img"), None
        if kind == "zvz":
            return self.path(name + ".zvz"), self.path(name + ".zvz"), None
        if kind == "vmdk":
            return self.path(name + ".vmdk"), self.path(name + ".vmdk"), None
        if kind == "vmdk6":
            p = self.path(name + ".vmdk")
            return p + "?pack_level=6", p, None
        if kind == "engine cipher":
            p = self.path(name + ".img")
            return p, p, {"ZV_CRYPT_NAME": "aes", "ZV_CRYPT_KEY": "k2 resume key"}
        if kind == "device cipher":
            p = self.path(name + ".img")
            return "%s?alg=aes&key=%s" % (p, KEY), p, None
        if kind == "zvp":
            sd = self.remote()
            url = "zvp://%s:%s@127.0.0.1:%d/%s.img" % (USER, PASSWORD, sd.port, name)
            return url, os.path.join(sd.root, name + ".img"), None
        raise ValueError(kind)

    def equal(self, kind, want, got):
        if kind.startswith("vmdk"):
            r = subprocess.run(["qemu-img", "compare", want, got], capture_output=True, text=True)
            self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
            r = subprocess.run(["qemu-img", "check", got], capture_output=True, text=True)
            self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        elif kind == "zvz":
            # the container's bytes back, as the reader gives them
            for c in (want, got):
                if c == got or not os.path.exists(c + ".back"):
                    r = run("if=" + c, "of=" + c + ".back")
                    self.assertEqual(r.returncode, 0, r.stderr[-2000:])
            self.assertTrue(same_files(want + ".back", got + ".back"))
        else:
            self.assertTrue(same_files(want, got), "%s differs from %s" % (got, want))

    def kill_at(self, ops, of, hold, env):
        trace = self.path("trace")
        if os.path.exists(trace):
            os.unlink(trace)
        src = "dev://fault_disk?file=%s&hold=%d&trace=%s" % (self.src, hold, trace)
        e = dict(os.environ)
        e.update(env or {})
        with open(self.path("killed.err"), "wb") as err:
            p = subprocess.Popen([ZVDD_FAULT, "if=" + src, "of=" + of, *ops], stdout=subprocess.DEVNULL,
                                 stderr=err, env=e)
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline and p.poll() is None:
            if os.path.exists(trace) and b"hold " in read_file(trace):
                break
            time.sleep(0.005)
        p.send_signal(signal.SIGKILL)
        code = p.wait()
        self.assertEqual(code, -signal.SIGKILL, read_file(self.path("killed.err"))[-2000:])

    def row(self, kind, ops):
        in_start = out_start = 0
        for op in ops:
            if op.startswith("skip="):
                in_start = int(op[5:]) * BS
            if op.startswith("seek="):
                out_start = int(op[5:]) * BS
        ops = ["bs=%d" % BS, *ops]
        src = "dev://fault_disk?file=" + self.src
        of, want, env = self.out_of(kind, "want")
        fresh(want)
        r = fault("if=" + src, "of=" + of, *ops, env=env)
        self.assertEqual(r.returncode, 0, r.stderr[-2000:])
        for at in self.KILL_AT:
            with self.subTest(kind=kind, ops=ops, kill_at=at):
                of, got, env = self.out_of(kind, "got%d" % at)
                fresh(got)
                self.kill_at(ops, of, in_start + at, env)
                size = os.path.getsize(got) if os.path.exists(got) else 0
                if at == self.KILL_AT[1] and kind in CUT_KINDS and size >= out_start + BS:
                    # a write torn by a power loss: the output ends inside
                    # a block (on a 512-byte unit, as a device cipher needs)
                    os.truncate(got, size - 1536)
                r = fault("if=" + src, "of=" + of, *ops, "conv=resume", env=env)
                self.assertEqual(r.returncode, 0, r.stderr[-2000:])
                self.equal(kind, want, got)

    def test_plain(self):
        for ops in ([], ["seek=2"], ["skip=2", "count=8"], ["skip=1", "seek=3", "count=10"]):
            self.row("plain", ops)

    def test_container(self):
        for ops in (["count=9"], ["skip=2", "count=8"]):
            self.row("zvz", ops)

    def test_engine_cipher(self):
        for ops in (["seek=2"], ["skip=2", "count=8"]):
            self.row("engine cipher", ops)

    def test_device_cipher(self):
        for ops in (["count=9"], ["skip=1", "seek=3", "count=10"]):
            self.row("device cipher", ops)

    def test_remote(self):
        for ops in (["skip=3"], ["seek=2", "count=9"]):
            self.row("zvp", ops)

    @unittest.skipUnless(HAVE_QEMU, "qemu-img is not installed")
    def test_vmdk(self):
        self.row("vmdk", ["count=9"])
        self.row("vmdk", ["skip=3"])
        self.row("vmdk6", [])


class ResumeWindow(TmpDirCase):
    """The resumed run of a window, by the cases that went wrong: the bytes
    and statuses against GNU dd's uninterrupted run of the window."""

    def setUp(self):
        super().setUp()
        self.src = self.path("in")
        write_file(self.src, pattern(10 * MiB, seed=47))

    def dd(self, *ops):
        want = self.path("want")
        if os.path.exists(want):
            os.unlink(want)
        subprocess.run(["dd", "if=" + self.src, "of=" + want, *ops], check=True, capture_output=True)
        return read_file(want)

    def test_cut_outputs_resume_the_window(self):
        out = self.path("o")
        cases = [
            # operands, length the output is cut to (None: as the run left it)
            (["bs=1M", "count=4"], None),
            (["bs=1M", "skip=2"], 3 * MiB),
            (["bs=1M", "seek=2"], 5 * MiB),
            (["bs=1M", "seek=2"], 5 * MiB + 12345),
            (["bs=1M", "skip=1", "seek=1", "count=5"], 2 * MiB + 1),
            (["ibs=1M", "obs=64K", "skip=3", "count=4"], 3 * MiB - 65536),
            (["bs=3M", "skip=2", "count=3", "conv=sync"], 3 * MiB + 7),
            (["bs=4000", "skip=5", "iflag=skip_bytes", "count=1000"], 1234567),
            (["bs=1M", "count=4", "conv=swab"], MiB + 65536),
        ]
        for ops, cut in cases:
            with self.subTest(ops=ops, cut=cut):
                want = self.dd(*ops)
                if os.path.exists(out):
                    os.unlink(out)
                r = run("if=" + self.src, "of=" + out, *ops)
                self.assertEqual(r.returncode, 0, r.stderr[-2000:])
                if cut is not None:
                    os.truncate(out, cut)
                    r = run("if=" + self.src, "of=" + out, *ops, "conv=resume")
                    self.assertEqual(r.returncode, 0, r.stderr[-2000:])
                    self.assertTrue(read_file(out) == want)
                # complete: nothing left in the window
                r = run("if=" + self.src, "of=" + out, *ops, "conv=resume")
                self.assertEqual(r.returncode, 7, r.stderr[-2000:])
                self.assertIn(b"no data to copy", strip_ansi(r.stderr))
                self.assertTrue(read_file(out) == want)

    def test_refusals_leave_the_output(self):
        out = self.path("o")
        data = pattern(3 * MiB, seed=48)
        cases = [
            # the output ends before the seek offset
            (["bs=1M", "seek=4"], None, b"is shorter than the seek offset 4194304: conv=resume cannot continue it"),
            # a pipe: count= counts reads that may come short
            (["bs=1M", "count=5"], "pipe", b"conv=resume with skip= or count= needs an input of known size"),
            (["bs=1M", "skip=1"], "pipe", b"conv=resume with skip= or count= needs an input of known size"),
        ]
        for ops, how, text in cases:
            with self.subTest(ops=ops, how=how):
                write_file(out, data)
                if how == "pipe":
                    r = run("of=" + out, *ops, "conv=resume", stdin=read_file(self.src))
                else:
                    r = run("if=" + self.src, "of=" + out, *ops, "conv=resume")
                self.assertEqual(r.returncode, 1, r.stderr[-2000:])
                self.assertIn(text, strip_ansi(r.stderr))
                self.assertTrue(read_file(out) == data)

    def test_pipe_with_a_seek_only(self):
        # without skip= and count= a pipe's bytes map one to one: the bytes
        # the output holds past the seek offset are read and dropped
        out = self.path("o")
        want = self.dd("bs=1M", "seek=2")
        write_file(out, want[:2 * MiB + 777777])
        r = run("of=" + out, "bs=1M", "seek=2", "conv=resume", stdin=read_file(self.src))
        self.assertEqual(r.returncode, 0, r.stderr[-2000:])
        self.assertTrue(read_file(out) == want)

    def test_pipe_with_swab(self):
        # pairs run across the short reads of a pipe: a read of odd length
        # holds its last byte for the next one
        pieces = [b"abc", b"defg", b"hijkl", b"mn", b"opq"]
        code, _, err = zvtest.pipe_pieces([zvtest.ZVDD, "of=" + self.path("want"), "bs=4", "conv=swab"], pieces)
        self.assertEqual(code, 0, err[-2000:])
        want = read_file(self.path("want"))
        self.assertEqual(want, b"badcfehgjilknmpoq")
        out = self.path("o")
        for have in range(1, len(want)):
            with self.subTest(have=have):
                write_file(out, want[:have])
                code, _, err = zvtest.pipe_pieces([zvtest.ZVDD, "of=" + out, "bs=4", "conv=swab,resume"], pieces)
                self.assertEqual(code, 0, err[-2000:])
                self.assertEqual(read_file(out), want)


if __name__ == "__main__":
    unittest.main()
