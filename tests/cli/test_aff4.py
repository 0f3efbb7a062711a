"""AFF4 images through an external library module named libaff4.dll beside
the executable (a stand-in module here)."""
import os
import shutil
import unittest

from zvtest import ZVDD, TmpDirCase, pattern, read_file, write_file
import subprocess

MODULE = os.environ.get("ZV_AFF4_MODULE")


@unittest.skipUnless(MODULE, "ZV_AFF4_MODULE names the stand-in module")
class Aff4Test(TmpDirCase):
    def setUp(self):
        super().setUp()
        self.data = pattern(3 * 1048576 + 1234, seed=11)
        self.img = self.path("x.aff4")
        write_file(self.img, b"ZVAFF4S1" + self.data)

    def zvdd_in(self, name, with_module):
        d = self.path(name)
        os.mkdir(d)
        exe = os.path.join(d, "zvdd")
        shutil.copy(ZVDD, exe)
        if with_module:
            shutil.copy(MODULE, os.path.join(d, "libaff4.dll"))
        return exe

    def run_exe(self, exe, *args, env=None):
        e = dict(os.environ)
        e.update(env or {})
        return subprocess.run([exe, *args], capture_output=True, env=e, timeout=60)

    def test_image_through_the_module(self):
        exe = self.zvdd_in("with", True)
        out = self.path("b.raw")
        r = self.run_exe(exe, "if=" + self.img, "of=" + out)
        self.assertEqual(r.returncode, 0, r.stderr[-2000:])
        self.assertTrue(read_file(out) == self.data)

    def test_no_module_beside_the_executable(self):
        exe = self.zvdd_in("without", False)
        # a module on the loader's search path is not used
        lib = self.path("lib")
        os.mkdir(lib)
        shutil.copy(MODULE, os.path.join(lib, "libaff4.dll"))
        for env in ({}, {"LD_LIBRARY_PATH": lib}):
            with self.subTest(env=env):
                r = self.run_exe(exe, "if=" + self.img, "of=" + self.path("b.raw"), env=env)
                self.assertEqual(r.returncode, 2, r.stderr[-2000:])
                self.assertIn(b"libaff4 init failed", r.stderr)

    def test_output_is_refused(self):
        exe = self.zvdd_in("with", True)
        r = self.run_exe(exe, "if=" + self.img, "of=" + self.path("y.aff4"))
        self.assertEqual(r.returncode, 2, r.stderr[-2000:])
        self.assertIn(b"Only read-only operations are supported", r.stderr)


if __name__ == "__main__":
    unittest.main()
