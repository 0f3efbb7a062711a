"""Shared helpers for the end-to-end tests of the zvdd binary."""
import os
import subprocess
import tempfile
import unittest

ZVDD = os.environ.get("ZVDD") or os.path.join(
    os.path.dirname(__file__), "..", "..", "build", "zvdd")


def run(*args, stdin=None, env=None, timeout=60):
    """Run zvdd with operands; returns the CompletedProcess (bytes)."""
    e = dict(os.environ)
    if env:
        e.update(env)
    return subprocess.run([ZVDD, *args], input=stdin, capture_output=True,
                          env=e, timeout=timeout)


class TmpDirCase(unittest.TestCase):
    """A test case with a fresh temporary directory in self.tmp."""

    def setUp(self):
        base = os.environ.get("ZV_TEST_TMP")
        if base:
            os.makedirs(base, exist_ok=True)
        self._td = tempfile.TemporaryDirectory(dir=base)
        self.tmp = self._td.name

    def tearDown(self):
        self._td.cleanup()

    def path(self, name):
        return os.path.join(self.tmp, name)
