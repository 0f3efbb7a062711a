"""The deepest nested open, a write cache over one partition of a file on
the remote file service, runs on half the default stack of the worker
threads: the stacks users get keep a margin of at least one half."""
import os
import shutil
import subprocess
import unittest

import zvtest
from zvtest import TmpDirCase, pattern, read_file, write_file
from zvsd_standin import Running

os.environ.pop("http_proxy", None)

MiB = 1 << 20
USER, PASSWORD = "alice", "s3cret"
KEY_LOGIN = ["--login", "key", "--proto-byte", "2", "--user", USER, "--password", PASSWORD]
# the thread layer's default stack, times the scale a sanitizer build
# applies to it
DEFAULT_STACK = 262144 * int(os.environ.get("ZV_THREAD_STACK_SCALE", "1"))
# partition 2 of the disk, in bytes
PART = (8192 * 512, 4096 * 512)


@unittest.skipUnless(shutil.which("sfdisk"), "sfdisk is not installed")
class StackMarginTest(TmpDirCase):
    def test_write_cache_over_a_remote_partition_on_half_the_stack(self):
        root = self.path("root")
        os.mkdir(root)
        disk = os.path.join(root, "disk.img")
        write_file(disk, pattern(8 * MiB, seed=11))
        subprocess.run("printf 'label: dos\\nstart=2048,size=4096,type=83\\nstart=8192,size=4096,type=83\\n'"
                       " | sfdisk '%s'" % disk, shell=True, check=True, capture_output=True)
        original = read_file(disk)
        sd = Running(root, *KEY_LOGIN)
        self.addCleanup(sd.close)
        source = "zvp://%s:%s@127.0.0.1:%d/disk.img?vol_idx=2" % (USER, PASSWORD, sd.port)
        patch = self.path("patch")
        write_file(patch, pattern(1024, seed=12))
        cache = self.path("w.cache")
        env = {"ZV_THREAD_STACK_SIZE": str(DEFAULT_STACK // 2)}

        r = zvtest.run("if=" + patch, "of=%s&wcache=%s" % (source, cache), "bs=512", "seek=3", "conv=notrunc",
                       env=env)
        self.assertEqual(r.returncode, 0, r.stderr[-2000:])
        # the descriptor names the whole source; the window is the reader's
        view = self.path("view")
        r = zvtest.run("if=%s?vol_idx=2" % self.path("w.zvi"), "of=" + view, env=env)
        self.assertEqual(r.returncode, 0, r.stderr[-2000:])

        want = bytearray(original[PART[0]:PART[0] + PART[1]])
        want[3 * 512:5 * 512] = read_file(patch)
        self.assertTrue(read_file(view) == bytes(want))
        # the source stays as it was
        self.assertTrue(read_file(disk) == original)


if __name__ == "__main__":
    unittest.main()
