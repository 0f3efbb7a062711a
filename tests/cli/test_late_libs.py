"""The URL and image libraries are loaded at the first open that needs them:
a library that cannot be loaded fails only those opens, with a message that
names it, and every other copy of the same run setting still works.  The
test build takes the sonames in ZV_TEST_MISSING_LIBS for missing."""
import os
import unittest

from imgfix import sh
from zvtest import TmpDirCase, pattern, read_file, run, strip_ansi, write_file

# missing library, the end that needs it (input or output), what the open says
CASES = [
    ("libcurl.so.4", "if=http://127.0.0.1:9/disk.img", b"cannot load libcurl.so.4"),
    ("libcurl.so.4", "if=sftp://127.0.0.1:9/disk.img", b"cannot load libcurl.so.4"),
    ("libvmdk.so.1", "if=d.vmdk", b"libyal init failed: libvmdk.so.1"),
    ("libqcow.so.1", "if=d.qcow2", b"libyal init failed: libqcow.so.1"),
    ("libewf.so.2", "of=o.E01", b"libyal init failed: libewf.so.2"),
]
# an image read in the same setting, through a library that is there
OTHER = {"libvmdk.so.1": "d.qcow2", "libqcow.so.1": "d.vmdk", "libewf.so.2": "d.vmdk",
         "libcurl.so.4": "d.qcow2"}


class LateLibraryTest(TmpDirCase):
    def setUp(self):
        super().setUp()
        self.data = pattern(3 << 20, seed=7)
        write_file(self.path("disk.raw"), self.data)
        sh("qemu-img convert -f raw -O qcow2 disk.raw d.qcow2 && qemu-img convert -f raw -O vmdk disk.raw d.vmdk",
           cwd=self.tmp)

    def end(self, operand):
        key, value = operand.split("=", 1)
        return "%s=%s" % (key, value if "://" in value else self.path(value))

    def test_a_missing_library_fails_only_the_opens_that_need_it(self):
        for lib, operand, said in CASES:
            with self.subTest(lib=lib, end=operand):
                env = {"ZV_TEST_MISSING_LIBS": lib}
                other = "of=" + self.path("x") if operand.startswith("if=") else "if=" + self.path("disk.raw")
                r = run(self.end(operand), other, "bs=64k", env=env)
                self.assertNotEqual(r.returncode, 0)
                self.assertIn(said, strip_ansi(r.stderr))
                for src in ("disk.raw", OTHER[lib]):
                    out = self.path("copy")
                    r = run("if=" + self.path(src), "of=" + out, "bs=64k", env=env)
                    self.assertEqual(r.returncode, 0, r.stderr[-2000:])
                    self.assertEqual(read_file(out), self.data, src)
                    os.remove(out)


if __name__ == "__main__":
    unittest.main()
