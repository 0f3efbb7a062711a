"""The URL, image and TLS libraries are loaded at the first open that needs
them: a library that cannot be loaded fails only those opens, with a message
that names it, and every other copy of the same run setting still works; a
run that needs none of them maps none.  The test build takes the sonames in
ZV_TEST_MISSING_LIBS for missing."""
import os
import subprocess
import unittest

from imgfix import sh
from test_remote_copy import PASSWORD, USER, RemoteCase
from zvtest import ZVDD, TmpDirCase, needs_test_build, pattern, read_file, run, strip_ansi, write_file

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
# mbed TLS (Debian 12's sonames), which only zvps:// needs
TLS_LIBS = ["libmbedtls.so.14", "libmbedx509.so.1", "libmbedcrypto.so.7"]
MISSING_HOOK = "its hook ZV_TEST_MISSING_LIBS makes a library missing"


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

    @needs_test_build(MISSING_HOOK)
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

    def traced(self, name, *operands):
        """Runs zvdd under strace; (result, the files it opened)."""
        log = self.path(name + ".trace")
        # the leak checker of the test build cannot run under a tracer
        env = dict(os.environ, ASAN_OPTIONS=os.environ.get("ASAN_OPTIONS", "") + ":detect_leaks=0")
        r = subprocess.run(["strace", "-f", "-qq", "-e", "trace=open,openat", "-o", log, ZVDD,
                            *(self.end(o) if o[:3] in ("if=", "of=") else o for o in operands)],
                           capture_output=True, timeout=120, env=env)
        return r, read_file(log)

    def test_runs_without_tls_map_no_tls_library(self):
        for name, operands in (("copy", ["if=disk.raw", "of=copy", "bs=64k"]),
                               ("hash", ["if=disk.raw", "hash_mode=md5,xxh3"]),
                               ("conversion", ["if=d.qcow2", "of=conv.vmdk"])):
            with self.subTest(run=name):
                r, opened = self.traced(name, *operands)
                self.assertEqual(r.returncode, 0, r.stderr[-2000:])
                self.assertEqual([l for l in opened.splitlines() if b"libmbed" in l], [])
        # the trace would show one: a zvps:// open loads them, before it connects
        r, opened = self.traced("tls", "if=zvps://%s:%s@127.0.0.1:9/disk.img" % (USER, PASSWORD), "of=tls")
        self.assertNotEqual(r.returncode, 0)
        for lib in TLS_LIBS:
            self.assertIn(lib.encode(), opened)

    def test_the_binary_links_no_tls_library(self):
        for args in (["nm", ZVDD], ["nm", "-D", ZVDD]):
            r = subprocess.run(args, capture_output=True)
            self.assertEqual(r.returncode, 0, r.stderr)
            self.assertEqual([l for l in r.stdout.splitlines() if b"mbedtls_" in l], [], args)
        r = subprocess.run(["ldd", ZVDD], capture_output=True)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual([l for l in r.stdout.splitlines() if b"libmbed" in l], [])


class LateTlsTest(RemoteCase):
    size = 1 << 20

    @needs_test_build(MISSING_HOOK)
    def test_a_missing_tls_library_fails_only_zvps_opens(self):
        sd = self.start()
        data = self.disk()
        write_file(self.path("src.img"), data)
        tls = "zvps://%s:%s@127.0.0.1:%d/" % (USER, PASSWORD, sd.port)
        for lib in TLS_LIBS:
            env = {"ZV_TEST_MISSING_LIBS": lib}
            for operands in (["if=" + tls + "disk.img", "of=" + self.path("x")],
                             ["if=" + self.path("src.img"), "of=" + tls + "up.img"]):
                with self.subTest(lib=lib, end=operands[0][:3]):
                    r = run(*operands, env=env)
                    self.assertNotEqual(r.returncode, 0)
                    self.assertIn(b"cannot load " + lib.encode(), strip_ansi(r.stderr))
            with self.subTest(lib=lib, end="zvp://"):
                out = self.path("plain.img")
                r = run("if=" + self.url(sd, "disk.img"), "of=" + out, env=env)
                self.assertEqual(r.returncode, 0, r.stderr[-2000:])
                self.assertEqual(read_file(out), data)
                os.remove(out)


if __name__ == "__main__":
    unittest.main()
