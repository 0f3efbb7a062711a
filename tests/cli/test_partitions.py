"""One partition of a disk image through the path key vol_idx: the tables of
the partitioning tools, the window's bytes against dd, out-of-range indexes,
hashing and writing through a window."""
import hashlib
import json
import os
import shutil
import subprocess
import unittest

from zvtest import TmpDirCase, pattern, read_file, run, tmp_dir, write_file

MiB = 1 << 20
SIZE = 8 * MiB


def sh(cmd, **kw):
    return subprocess.run(cmd, shell=True, capture_output=True, check=True, timeout=60, **kw)


# name, command that writes the table ({} is the image), expected (start,
# length) list in 512-byte sectors, in the reader's order
TABLES = [
    ("mbr", "printf 'label: dos\\nstart=2048,size=2048,type=83\\nstart=4096,size=12000,type=5\\n"
            "start=6144,size=2048,type=83\\nstart=10240,size=4096,type=82\\n' | sfdisk {}",
     [(2048, 2048), (6144, 2048), (10240, 4096)]),
    ("gpt", "sgdisk -n 1:2048:+1M -c 1:alpha -n 2:6144:+2M -c 2:beta {}",
     [(2048, 2048), (6144, 4096)]),
    # written for 4096-byte sectors: found at byte 4096, LBAs x 8
    ("gpt4k", "printf 'g\\nn\\n1\\n256\\n+1M\\nn\\n2\\n512\\n+1M\\nw\\n' | fdisk -b 4096 {}",
     [(2048, 2048), (4096, 2048)]),
    # the reader also lists the map's free entries, which parted hides
    ("mac", "parted -s {} mklabel mac mkpart p1 ext2 1MiB 3MiB mkpart p2 ext2 4MiB 6MiB",
     [(1, 63), (2048, 4096), (8192, 4096), (64, 1984), (6144, 2048), (12288, 4096)]),
    ("amiga", "parted -s {} mklabel amiga mkpart p1 ext2 1MiB 3MiB mkpart p2 ext2 4MiB 6MiB",
     [(2048, 4096), (8192, 4096)]),
    # parted numbers the volume header 9; the reader keeps record order
    ("dvh", "parted -s {} mklabel dvh mkpart primary 3MiB 4MiB mkpart primary 5MiB 7MiB",
     [(6144, 2048), (10240, 4096), (0, 4096)]),
    ("blank", "true", [(0, SIZE // 512)]),
]


class PartitionTest(TmpDirCase):
    @classmethod
    def setUpClass(cls):
        cls._fix = tmp_dir()
        cls.images = {}
        for i, (name, cmd, _) in enumerate(TABLES):
            p = os.path.join(cls._fix.name, name + ".img")
            write_file(p, pattern(SIZE, seed=100 + i))
            sh(cmd.format("'" + p + "'") + " >/dev/null 2>&1")
            cls.images[name] = p

    @classmethod
    def tearDownClass(cls):
        cls._fix.cleanup()

    def test_tools_agree_with_the_expected_tables(self):
        exp = dict((n, parts) for n, _, parts in TABLES)
        js = json.loads(sh("sfdisk -J '%s'" % self.images["mbr"]).stdout)
        got = [(p["start"], p["size"]) for p in js["partitiontable"]["partitions"] if p["type"] != "5"]
        self.assertEqual(got, exp["mbr"])
        for n in (1, 2):
            out = sh("sgdisk -i %d '%s'" % (n, self.images["gpt"])).stdout.decode()
            first = int(out.split("First sector: ")[1].split()[0])
            size = int(out.split("Partition size: ")[1].split()[0])
            self.assertEqual((first, size), exp["gpt"][n - 1])
        for name in ("mac", "amiga", "dvh"):
            out = sh("parted -s -m '%s' unit s print" % self.images[name]).stdout.decode()
            for line in out.splitlines()[2:]:
                f = line.split(":")
                self.assertIn((int(f[1].rstrip("s")), int(f[3].rstrip("s"))), exp[name], name)

    def test_every_window_equals_its_dd_range(self):
        for name, _, parts in TABLES:
            data = read_file(self.images[name])
            for idx, (start, length) in enumerate(parts, 1):
                with self.subTest(table=name, vol_idx=idx):
                    out = self.path("p.bin")
                    r = run("if=%s?vol_idx=%d" % (self.images[name], idx), "of=" + out)
                    self.assertEqual(r.returncode, 0, r.stderr[-2000:])
                    self.assertTrue(read_file(out) == data[start * 512:(start + length) * 512])
                    os.unlink(out)

    def test_out_of_range_indexes(self):
        for name, idx, text in (("mbr", 9, b"vol_idx=9 valid values: 1-3"),
                                ("blank", 2, b"vol_idx=2 valid values: 1-1"),
                                ("gpt", 0, None), ("gpt", 3, b"vol_idx=3 valid values: 1-2")):
            with self.subTest(table=name, vol_idx=idx):
                r = run("if=%s?vol_idx=%d" % (self.images[name], idx), "of=" + self.path("x"))
                if text is None:  # 0 asks for no partition: the whole image
                    self.assertEqual(r.returncode, 0, r.stderr[-2000:])
                    self.assertEqual(os.path.getsize(self.path("x")), SIZE)
                    continue
                self.assertEqual(r.returncode, 2, r.stderr[-2000:])
                self.assertIn(text, r.stderr)

    def test_hash_of_a_window(self):
        start, length = TABLES[1][2][1]
        want = hashlib.md5(read_file(self.images["gpt"])[start * 512:(start + length) * 512]).hexdigest()
        r = run("if=%s?vol_idx=2" % self.images["gpt"], "hash_mode=md5")
        self.assertEqual(r.returncode, 0, r.stderr[-2000:])
        self.assertIn(want.encode(), r.stdout + r.stderr)

    def test_writes_stay_inside_the_partition(self):
        parts = TABLES[1][2]
        img = self.path("gpt.img")
        # a fitting write into the last partition; one too large for the
        # first stops at its end and leaves the second alone
        # with bs=512 the write past the end is taken as 0 bytes: a full local
        # end is never retried (the run would otherwise wait a minute)
        for idx, extra, status, bs in ((2, 0, 0, None), (1, 70000, 4, None), (1, 70000, 4, "bs=512")):
            start, length = parts[idx - 1]
            with self.subTest(vol_idx=idx, bs=bs):
                shutil.copyfile(self.images["gpt"], img)
                before = read_file(img)
                src = self.path("p.bin")
                write_file(src, pattern(length * 512 + extra, seed=idx))
                r = run("if=" + src, "of=%s?vol_idx=%d" % (img, idx), *([bs] if bs else []), timeout=30)
                self.assertEqual(r.returncode, status, r.stderr[-2000:])
                after = read_file(img)
                self.assertEqual(len(after), len(before))
                lo, hi = start * 512, (start + length) * 512
                self.assertTrue(after[lo:hi] == read_file(src)[:hi - lo])
                # every other byte: the other partition and both GPT copies
                self.assertEqual(hashlib.md5(after[:lo]).digest(), hashlib.md5(before[:lo]).digest())
                self.assertEqual(hashlib.md5(after[hi:]).digest(), hashlib.md5(before[hi:]).digest())
    def test_damaged_tables_are_refused(self):
        # made on a 64 MiB disk and cut to 8 MiB (16384 sectors): the tables
        # stay, the partitions past the cut no longer fit
        for name, cmd in (("mbr", "printf 'label: dos\\nstart=2048,size=100000,type=83\\n' | sfdisk {}"),
                          ("gpt", "sgdisk -a 1 -n 1:14000:+100000 {}")):
            img = self.path(name + ".img")
            write_file(img, pattern(SIZE, seed=7))
            os.truncate(img, 64 * MiB)
            sh(cmd.format("'" + img + "'") + " >/dev/null 2>&1")
            os.truncate(img, SIZE)
        # an extended chain whose second record links back to the first
        loop = bytearray(SIZE)
        for sec, entries in ((0, [(0x05, 100, 1000)]), (100, [(0x83, 1, 1), (0x05, 2, 2)]),
                             (102, [(0x83, 1, 1), (0x05, 0, 2)])):
            for i, (kind, start, count) in enumerate(entries):
                at = sec * 512 + 446 + 16 * i
                loop[at + 4] = kind
                loop[at + 8:at + 16] = start.to_bytes(4, "little") + count.to_bytes(4, "little")
            loop[sec * 512 + 510:sec * 512 + 512] = b"\x55\xaa"
        write_file(self.path("loop.img"), bytes(loop))
        for name, text in (
                ("mbr", b"vol_idx=1: partition from sector 2048, 100000 sectors long, runs past the end of the disk "
                        b"(16384 sectors)"),
                ("gpt", b"vol_idx=1: partition from sector 14000, 100000 sectors long, runs past the end of the "
                        b"disk (16384 sectors)"),
                ("loop", b"extended partition chain loops at sector 100")):
            for mode in (["of=" + self.path("out")], ["hash_mode=md5"]):
                with self.subTest(table=name, mode=mode[0]):
                    r = run("if=%s?vol_idx=1" % self.path(name + ".img"), *mode)
                    self.assertEqual(r.returncode, 2, r.stderr[-2000:])
                    self.assertIn(text, r.stderr)


if __name__ == "__main__":
    unittest.main()
