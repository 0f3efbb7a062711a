"""Query keys of an end's path that no layer of its open takes: named once
each in a warning line, the run goes on; keys that a later layer reads (the
cipher, a partition, a write cache, an image's own keys) are never named,
and a URL's query stays its server's."""
import os
import re
import subprocess
import unittest

from zvtest import TmpDirCase, pattern, read_file, run, strip_ansi, write_file
from standin_proc import Standin
from zvsd_standin import Running

MiB = 1 << 20
KEY = "00112233445566778899aabbccddeeff" * 2
WARNING = re.compile(rb"^(if|of) \[(.*)\]: query key \[(.*)\] is not used$", re.M)


def warnings(r):
    return [tuple(m.decode() for m in w) for w in WARNING.findall(strip_ansi(r.stderr))]


class UnusedKeysTest(TmpDirCase):
    def setUp(self):
        super().setUp()
        self.src = self.path("src.img")
        self.data = pattern(MiB, seed=31)
        write_file(self.src, self.data)

    def partitioned(self):
        disk = self.path("mbr.img")
        write_file(disk, pattern(4 * MiB, seed=32))
        subprocess.run("printf 'label: dos\\nstart=2048,size=2048,type=83\\n' | sfdisk %s" % disk, shell=True,
                       check=True, capture_output=True, timeout=60)
        return disk

    def test_keys_nobody_takes_are_named(self):
        p = self.path
        disk = self.partitioned()
        rows = [
            # name, operands, the warnings (end, shown path, key) in order
            ("typos of EWF keys", ["if=" + self.src, "of=" + p("t.E01") + "?case_numbr=42&pack_levl=2&case_numbr=4"],
             [("of", p("t.E01"), "case_numbr"), ("of", p("t.E01"), "pack_levl")]),
            ("local input", ["if=" + self.src + "?x=1", "of=" + p("a.img")], [("if", self.src, "x")]),
            ("an item without a value", ["if=" + self.src + "?x", "of=" + p("b.img")], [("if", self.src, "x")]),
            ("EWF keys", ["if=" + self.src, "of=" + p("k.E01") + "?case_number=7&evidence_number=e1&description=d"
                          "&examiner=ann&ewf_notes=n&acquiry_os_ver=os&pack_level=1"], []),
            ("cipher, flags, sector size and time-outs",
             ["if=" + self.src, "of=" + p("c.img") + "?alg=aes&key=%s&flags=sync&sector_size=4096&read_timeout=30"
              % KEY], []),
            ("partition", ["if=" + disk + "?vol_idx=1&sector_off=8&vol_ixd=1", "of=" + p("v.img")],
             [("if", disk, "vol_ixd")]),
            ("write cache", ["if=" + self.src, "of=" + p("w.raw") + "?wcache=%s&wcache_read=1&wcache_max_size=1M"
                             "&wcahce_read=1" % p("w.cache")], [("of", p("w.raw"), "wcahce_read")]),
            ("write cache descriptor", ["if=" + p("w.zvi") + "?vol_idx=0&y=2", "of=" + p("z.img")],
             [("if", p("w.zvi"), "y")]),
            ("VMDK output", ["if=" + self.src, "of=" + p("m.vmdk") + "?pack_level=1&pack_lvl=1"],
             [("of", p("m.vmdk"), "pack_lvl")]),
            ("container output", ["if=" + self.src, "of=" + p("o.zvz") + "?pack_level=1"],
             [("of", p("o.zvz"), "pack_level")]),
            ("memory disk", ["if=dev://umem_disk?size=1M&szie=2M", "of=" + p("u.img"), "count=1", "bs=64k"],
             [("if", "dev://host/", "szie")]),
        ]
        write_file(p("w.raw"), self.data)
        for name, operands, want in rows:
            with self.subTest(name):
                r = run(*operands)
                self.assertEqual(r.returncode, 0, r.stderr[-2000:])
                self.assertEqual(warnings(r), want)
        # the runs went on as asked
        self.assertEqual(read_file(p("a.img")), self.data)
        info = subprocess.run(["ewfinfo", p("k.E01")], capture_output=True, timeout=60).stdout
        self.assertIn(b"ann", info)

    def test_url_query_is_the_servers(self):
        log = self.path("access.log")
        s = Standin("http_range_standin.py", self.src, "--log", log)
        self.addCleanup(s.stop)
        r = run("if=http://127.0.0.1:%d/src.img?fmt=raw&read_timeout=30" % s.port, "of=" + self.path("h.img"),
                "bs=256k")
        self.assertEqual(r.returncode, 0, r.stderr[-2000:])
        self.assertEqual(warnings(r), [])
        with open(log) as f:
            self.assertIn("GET /src.img?fmt=raw HTTP", f.read())

    def test_remote_end(self):
        root = self.path("root")
        os.makedirs(root)
        sd = Running(root, "--login", "key", "--proto-byte", "2", "--user", "alice", "--password", "s3cret")
        self.addCleanup(sd.close)
        r = run("if=" + self.src, "of=zvp://alice:s3cret@127.0.0.1:%d/up.img?pack=none&pakc=lz4" % sd.port, "bs=256k")
        self.assertEqual(r.returncode, 0, r.stderr[-2000:])
        self.assertEqual(warnings(r), [("of", "zvp://user:pwd@host:port/up.img", "pakc")])
        self.assertEqual(read_file(os.path.join(root, "up.img")), self.data)


if __name__ == "__main__":
    unittest.main()
