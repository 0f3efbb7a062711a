"""Hashing, counting and clearing of remote ends: the server does the work
unless conv=cal_force_local is given, and the results are the same."""
import hashlib
import os
import re
import subprocess
import unittest

from zvtest import run
from p_kind import p_digest
from test_remote_copy import RemoteCase

ANSI = re.compile(rb"\x1b\[[0-9;]*m")


def report(r):
    return ANSI.sub(b"", r.stdout + r.stderr).decode(errors="replace")


class RemoteModesTest(RemoteCase):
    size = 5 << 20

    def test_hash_on_the_server_equals_local_and_the_oracles(self):
        sd = self.start()
        data = self.disk()
        src = os.path.join(self.root, "disk.img")
        bs = 2 << 20
        blocks = [data[i:i + bs] for i in range(0, len(data), bs)]
        xxh = subprocess.run(["xxhsum", "-H2", src], capture_output=True, check=True).stdout.split()[0].decode()
        want = {"MD5": hashlib.md5(data).hexdigest(), "SHA256": hashlib.sha256(data).hexdigest(),
                "PMD5": p_digest([hashlib.md5(b).digest() for b in blocks]), "XXH3": xxh}
        seen = {}
        for local in (False, True):
            n0 = len(sd.requests())
            args = ["if=" + self.url(sd, "disk.img"), "hash_mode=md5,sha256,pmd5,xxh3", "bs=2M"]
            if local:
                args.append("conv=cal_force_local")
            r = run(*args)
            self.assertEqual(r.returncode, 0, r.stderr[-2000:])
            text = report(r)
            for kind, value in want.items():
                self.assertRegex(text, r"(?m)^%s: %s$" % (kind, value), kind)
            seen[local] = {q.get("cmd") for q in sd.requests()[n0:] if q["code"] == 8}
        self.assertTrue({10103, 10104, 10105} <= seen[False], seen)
        self.assertFalse({10103, 10104, 10105} & seen[True], seen)

    def test_byte_count_on_the_server_equals_local(self):
        sd = self.start()
        self.disk()
        out = {}
        for local in (False, True):
            args = ["if=" + self.url(sd, "disk.img"), "bcount_mode=u8"]
            if local:
                args.append("conv=cal_force_local")
            r = run(*args)
            self.assertEqual(r.returncode, 0, r.stderr[-2000:])
            out[local] = [line for line in report(r).splitlines() if "second" not in line and "MB/S" not in line]
        self.assertEqual(out[False], out[True])
        self.assertIn(10107, [q.get("cmd") for q in sd.requests()])

    def test_clear_on_a_window_writes_only_inside_it(self):
        sd = self.start()
        path = os.path.join(self.root, "w.img")
        with open(path, "wb") as f:
            f.write(b"\xaa" * (4 << 20))
        r = run("of=" + self.url(sd, "w.img?sector_off=2048"), "clear_mode=0", "bs=1M", "count=1")
        self.assertEqual(r.returncode, 0, r.stderr[-2000:])
        with open(path, "rb") as f:
            got = f.read()
        mib = 1 << 20
        self.assertEqual(len(got), 4 * mib)
        self.assertEqual(got[:mib], b"\xaa" * mib)
        self.assertEqual(got[mib:2 * mib], b"\0" * mib)
        self.assertEqual(got[2 * mib:], b"\xaa" * (2 * mib))
        writes = [q for q in sd.requests() if q.get("cmd") == 10108]
        self.assertEqual([q["text"] for q in writes], ["1048576\t1048576"])
        self.assertIn(10109, [q.get("cmd") for q in sd.requests()])

    def test_sync_and_diff_against_a_remote_copy(self):
        # sync rewrites only the changed items of the remote copy (hashed on
        # the server, moved in chained batches); diff then finds no change
        sd = self.start()
        data = bytearray(self.disk())
        local = os.path.join(self.root, "..", "local.img")
        for off in (100, len(data) // 2 + 5, len(data) - 1):
            data[off] ^= 0x5A
        with open(local, "wb") as f:
            f.write(bytes(data))
        r = run("if=" + local, "of=" + self.url(sd, "disk.img"), "sync_mode=auto")
        self.assertEqual(r.returncode, 0, r.stderr[-2000:])
        with open(os.path.join(self.root, "disk.img"), "rb") as f:
            self.assertEqual(f.read(), bytes(data))
        cmds = {q.get("cmd") for q in sd.requests() if q["code"] == 8}
        self.assertIn(10113, cmds)  # the item lists came from the server
        r = run("if=" + local, "of=" + self.url(sd, "disk.img"), "diff_mode=bs")
        self.assertEqual(r.returncode, 0, r.stderr[-2000:])
        self.assertIn("diff_same=[YES]", report(r))
        data[7] ^= 1
        with open(local, "wb") as f:
            f.write(bytes(data))
        r = run("if=" + local, "of=" + self.url(sd, "disk.img"), "diff_mode=bs")
        self.assertEqual(r.returncode, 5, r.stderr[-2000:])


if __name__ == "__main__":
    unittest.main()
