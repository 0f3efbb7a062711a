"""Shared helpers for the end-to-end tests of the zvdd binary."""
import os
import random
import re
import subprocess
import tempfile
import sys
import unittest

# stand-ins, parsers and oracles shared with the unit tests
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))

ZVDD = os.environ.get("ZVDD") or os.path.join(
    os.path.dirname(__file__), "..", "..", "build", "zvdd")

# ZVDD_RELEASE=1: ZVDD is the release build, which has none of the test
# build's hooks (ZV_TEST_MISSING_LIBS).  The fault-injecting binary
# (ZVDD_FAULT) and the stand-in modules come from the test build in both
# runs.
RELEASE = os.environ.get("ZVDD_RELEASE") == "1"
# why a case that runs nothing but the fault-injecting binary is left to the
# test build's run
FAULT_ONLY = "runs only the fault-injecting binary, which the test build's run covers"


def needs_test_build(why):
    """Skips a test case or class in the run against the release binary,
    saying why."""
    return unittest.skipIf(RELEASE, "needs the test build: " + why)


def run(*args, stdin=None, env=None, timeout=60, cwd=None):
    """Run zvdd with operands; returns the CompletedProcess (bytes)."""
    e = dict(os.environ)
    if env:
        e.update(env)
    return subprocess.run([ZVDD, *args], input=stdin, capture_output=True,
                          env=e, timeout=timeout, cwd=cwd)


def tmp_dir():
    """A fresh temporary directory below ZV_TEST_TMP (made when missing, as
    when a test file runs alone)."""
    base = os.environ.get("ZV_TEST_TMP")
    if base:
        os.makedirs(base, exist_ok=True)
    return tempfile.TemporaryDirectory(dir=base)


class TmpDirCase(unittest.TestCase):
    """A test case with a fresh temporary directory in self.tmp."""

    def setUp(self):
        self._td = tmp_dir()
        self.tmp = self._td.name

    def tearDown(self):
        self._td.cleanup()

    def path(self, name):
        return os.path.join(self.tmp, name)


ANSI = re.compile(rb"\x1b\[[0-9;]*m")


def strip_ansi(data):
    """The bytes without ANSI colour sequences."""
    return ANSI.sub(b"", data)


RECORDS = re.compile(rb"^(\d+\+\d+ records (?:in|out))$", re.M)


def records(stderr):
    """The "N+M records in/out" lines of a report, in order."""
    return [m.decode() for m in RECORDS.findall(strip_ansi(stderr).replace(b"\r", b"\n"))]


def write_file(path, data):
    with open(path, "wb") as f:
        f.write(data)


def read_file(path):
    with open(path, "rb") as f:
        return f.read()


def pattern(size, seed=1):
    """size bytes of reproducible, non-repeating data."""
    rnd = random.Random(seed)
    return rnd.randbytes(size)


def pipe_pieces(argv, pieces, timeout=60):
    """Runs argv with a pipe on standard input and writes the pieces one by
    one, each only after the reader has taken everything before it, so the
    reader sees one short read per piece.  (returncode, stdout, stderr)."""
    import fcntl
    import struct
    import termios
    import time
    p = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    try:
        for piece in pieces:
            deadline = time.monotonic() + timeout
            while time.monotonic() < deadline and p.poll() is None:
                left = struct.unpack("i", fcntl.ioctl(p.stdin.fileno(), termios.FIONREAD, b"\0\0\0\0"))[0]
                if left == 0:
                    break
                time.sleep(0.005)
            # the reader may have ended already (count= reached)
            try:
                p.stdin.write(piece)
                p.stdin.flush()
            except BrokenPipeError:
                break
            time.sleep(0.05)
        out, err = p.communicate(timeout=timeout)
    finally:
        if p.poll() is None:
            p.kill()
            p.wait()
    return p.returncode, out, err


def wait_for_lock(path, proc, limit=60):
    """True once another process holds a lock on path that a writer's lock
    would meet (asked with F_GETLK, which takes none); False when proc ends
    first or nothing takes one within limit seconds (a bound against a
    hang, not a measure)."""
    import fcntl
    import struct
    import time
    deadline = time.monotonic() + limit
    while proc.poll() is None and time.monotonic() < deadline:
        if os.path.exists(path):
            fd = os.open(path, os.O_RDONLY)
            try:
                got = fcntl.fcntl(fd, fcntl.F_GETLK, struct.pack("hhqqi", fcntl.F_WRLCK, 0, 0, 0, 0))
            finally:
                os.close(fd)
            if struct.unpack("hhqqi", got)[0] != fcntl.F_UNLCK:
                return True
        time.sleep(0.01)
    return False
