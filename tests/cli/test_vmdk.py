"""The stream-optimised VMDK writer end to end, with qemu-img and vmdkinfo
as oracles and a reader of the format for the fields qemu-img does not
show: header, descriptor, grain tables and records, resume fields."""
import os
import random
import re
import shutil
import subprocess
import unittest

import zvtest  # first: puts the shared support folder on the path
import vmdk_parse

MIB = 1 << 20
DISK_SIZE = 27292160
HAVE_QEMU = shutil.which("qemu-img") is not None
ZVDD_FAULT = os.environ.get("ZVDD_FAULT") or os.path.join(os.path.dirname(zvtest.ZVDD), "zvdd_fault")


def qemu(*args):
    return subprocess.run(["qemu-img", *args], capture_output=True, text=True, timeout=120)


def mixed_disk(path, size=DISK_SIZE):
    """Random and all-zero MiBs (the first random), the tail random."""
    rnd = random.Random(3)
    out = bytearray()
    while len(out) + MIB <= size:
        out += rnd.randbytes(MIB) if (not out or rnd.random() < 0.5) else bytes(MIB)
    out += rnd.randbytes(size - len(out))
    zvtest.write_file(path, bytes(out))
    return bytes(out)


def text_disk(path, size=3 * MIB):
    """Compressible data without zero grains: numbered lines of text."""
    lines = b"".join(b"line %08d of some text that compresses well\n" % i for i in range(size // 40 + 1))
    zvtest.write_file(path, lines[:size])
    return lines[:size]


@unittest.skipUnless(HAVE_QEMU, "qemu-img is not installed")
class VmdkCase(zvtest.TmpDirCase):
    def zvdd(self, *args, env=None):
        return zvtest.run(*args, env=env)

    def ok(self, r):
        self.assertEqual(r.returncode, 0, r.stderr.decode(errors="replace"))

    def unfinished(self, disk, image):
        """A copy of disk into image whose input ends after 100 blocks of
        1000 bytes although its size says more: the run fails and leaves a
        resumable image."""
        src = "dev://fault_disk?file=%s&end=100000" % disk
        r = subprocess.run([ZVDD_FAULT, "if=" + src, "of=" + image, "bs=1000"], capture_output=True, timeout=60)
        # a device input that ends early: its read error
        self.assertEqual(r.returncode, 3, r.stderr.decode(errors="replace"))

    def identical(self, raw, image):
        r = qemu("compare", raw, image)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertIn("Images are identical.", r.stdout)

    def test_mixed_disk(self):
        disk = self.path("disk.raw")
        data = mixed_disk(disk)
        image = self.path("o.vmdk")
        self.ok(self.zvdd("if=" + disk, "of=" + image))
        r = qemu("check", image)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertIn("No errors were found", r.stdout)
        info = qemu("info", "--output=json", image).stdout
        self.assertRegex(info, r'"create-type": "streamOptimized"')
        self.assertRegex(info, r'"virtual-size": 27292160')
        self.identical(disk, image)
        if shutil.which("vmdkinfo"):
            self.assertEqual(subprocess.run(["vmdkinfo", image], capture_output=True).returncode, 0)

        blob = zvtest.read_file(image)
        h = vmdk_parse.parse_header(blob)
        want = {"magic": "KDMV", "version": 3, "flags": 0x30001, "capacity": 53305, "grain_size": 128,
                "desc_offset": 1, "desc_size": 20, "gtes_per_gt": 512, "rgd_offset": 0, "gd_offset": 21,
                "over_head": 26, "nl_chars": b"\n \r\n", "compress": 1, "unclean": 0}
        self.assertEqual({k: h[k] for k in want}, want)

        text = vmdk_parse.descriptor(blob, h)
        m = re.fullmatch(
            r'# Disk DescriptorFile\nversion=1\nencoding="UTF-8"\nCID=([0-9a-f]{8})\nparentCID=ffffffff\n'
            r'createType="streamOptimized"\n\n# Extent description\nRW 53305 SPARSE "o.vmdk"\n\n'
            r'# The Disk Data Base\n#DDB\n\nddb.longContentID = "([0-9a-f]{32})"\nddb.virtualHWVersion = "4"\n'
            r'ddb.geometry.cylinders = "4"\nddb.geometry.heads = "255"\nddb.geometry.sectors = "63"\n'
            r'ddb.adapterType = "lsilogic"\nddb.toolsInstallType = "4"\nddb.toolsVersion = "2147483647"', text)
        self.assertIsNotNone(m, text)
        self.assertNotIn(m.group(1), ("fffffffe", "ffffffff"))
        self.assertTrue(m.group(2).endswith(m.group(1)))

        gd, gt = vmdk_parse.tables(blob, h)
        self.assertEqual(gd, [22])
        grains = [data[i:i + 65536] for i in range(0, len(data), 65536)]
        self.assertEqual([e == 0 for e in gt], [g == bytes(len(g)) for g in grains])
        recs, eos = vmdk_parse.records(blob, h)
        self.assertEqual([r[0] for r in recs], [e for e in gt if e])
        for sector, lba, _, plain in recs:
            self.assertEqual(plain, grains[lba // 128], "grain at sector %d" % sector)
        self.assertIsNotNone(eos)
        self.assertEqual(len(blob), (eos + 1) * 512)

    def test_zero_gigabyte(self):
        raw = self.path("z.raw")
        with open(raw, "wb") as f:
            f.truncate(1 << 30)
        image = self.path("z.vmdk")
        self.ok(self.zvdd("if=" + raw, "of=" + image))
        blob = zvtest.read_file(image)
        self.assertEqual(len(blob), 77312)
        h = vmdk_parse.parse_header(blob)
        self.assertEqual((h["capacity"], h["over_head"]), (2097152, 150))
        gd, gt = vmdk_parse.tables(blob, h)
        self.assertEqual(len(gd), 32)
        self.assertEqual(set(gt), {0})
        self.assertIn('ddb.geometry.cylinders = "131"', vmdk_parse.descriptor(blob, h))
        self.identical(raw, image)

    def test_resume(self):
        disk = self.path("disk.raw")
        mixed_disk(disk)
        image = self.path("r.vmdk")
        self.unfinished(disk, image)
        h = vmdk_parse.parse_header(zvtest.read_file(image))
        # the first grain is random: stored, it takes 129 sectors after the tables
        self.assertEqual((h["magic"], h["w_offset"], h["next_sector"], h["level"]), ("kdmv", 65536, 26 + 129, 0))
        self.ok(self.zvdd("if=" + disk, "of=" + image, "conv=resume"))
        self.assertEqual(vmdk_parse.parse_header(zvtest.read_file(image))["magic"], "KDMV")
        self.identical(disk, image)

    def test_pack_level(self):
        src = self.path("text.raw")
        text_disk(src)
        sizes = {}
        for level in (0, 6):
            image = self.path("l%d.vmdk" % level)
            self.ok(self.zvdd("if=" + src, "of=%s?pack_level=%d" % (image, level)))
            self.identical(src, image)
            sizes[level] = os.path.getsize(image)
        self.assertLess(sizes[6] * 4, sizes[0])

        image = self.path("p.vmdk")
        self.unfinished(src, "%s?pack_level=6" % image)
        self.assertEqual(vmdk_parse.parse_header(zvtest.read_file(image))["level"], 6)
        r = self.zvdd("if=" + src, "of=%s?pack_level=9" % image, "conv=resume", env={"ZV_SH_DBG": "1"})
        self.ok(r)
        self.assertIn(b"zflag=9 !=old_zflag=6", r.stderr)
        self.identical(src, image)
        recs, _ = vmdk_parse.records(zvtest.read_file(image), vmdk_parse.parse_header(zvtest.read_file(image)))
        for _, _, size, plain in recs:
            self.assertLess(size, len(plain) // 4)

    def test_refusals_and_truncation(self):
        disk = self.path("disk.raw")
        data = mixed_disk(disk, 4 * MIB)
        image = self.path("r.vmdk")
        self.unfinished(disk, image)
        other = self.path("other.raw")
        zvtest.write_file(other, data[:3 * MIB])
        r = self.zvdd("if=" + other, "of=" + image, "conv=resume")
        self.assertEqual(r.returncode, 2)  # the image refuses the open
        self.assertRegex(r.stderr, rb"n_fize=3145728 != o_fize=4194304")

        small = self.path("small.vmdk")
        zvtest.write_file(small, b"x" * 300)
        r = self.zvdd("if=" + disk, "of=" + small, "conv=notrunc")
        self.assertEqual(r.returncode, 2)
        self.assertEqual(os.path.getsize(small), 300)

        # a plain copy empties an existing image and makes a new one
        self.ok(self.zvdd("if=" + other, "of=" + image))
        self.identical(other, image)

    def test_output_names(self):
        # the name goes into the descriptor: a control byte is refused before
        # anything is written, a quote is kept and reads back
        disk = self.path("disk.raw")
        mixed_disk(disk, 2 * MIB)
        for name, ok in (("new\nline.vmdk", False), ("del\x7f.vmdk", False), ('q"uote.vmdk', True)):
            with self.subTest(name=name):
                image = self.path(name)
                r = self.zvdd("if=" + disk, "of=" + image)
                if ok:
                    self.ok(r)
                    self.identical(disk, image)
                    continue
                self.assertNotEqual(r.returncode, 0)
                self.assertIn(b"a VMDK file name must not hold control characters", r.stderr)
                self.assertFalse(os.path.exists(image))


if __name__ == "__main__":
    unittest.main()
