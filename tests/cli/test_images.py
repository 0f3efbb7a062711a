"""Reading disk images: every format qemu-img writes and split raw pieces
come back as the disk they were made from; damaged VHD and VHDX records and
cut QCOW files are refused, with qemu-img's verdict beside each case."""
import hashlib
import json
import os
import shutil
import subprocess
import unittest

from imgfix import DISK_SIZE, disk_bytes, fixture_dir, sh
from zvtest import TmpDirCase, read_file, run, strip_ansi, write_file

# image name, command that makes it from disk.raw
IMAGES = [
    ("d.qcow2", "qemu-img convert -O qcow2 disk.raw d.qcow2"),
    ("d.vhd", "qemu-img convert -O vpc -o force_size=on disk.raw d.vhd"),
    ("f.vhd", "qemu-img convert -O vpc -o subformat=fixed,force_size=on disk.raw f.vhd"),
    ("d.vhdx", "qemu-img convert -O vhdx disk.raw d.vhdx"),
    ("d.vmdk", "qemu-img convert -O vmdk disk.raw d.vmdk"),
    ("s.vmdk", "qemu-img convert -O vmdk -o subformat=streamOptimized disk.raw s.vmdk"),
    ("d.vdi", "qemu-img convert -O vdi disk.raw d.vdi"),
    ("st.vdi", "qemu-img convert -O vdi -o static=on disk.raw st.vdi"),
    ("disk.000", "split -d -a 3 -b 10M disk.raw disk."),
]


def md5_file(path):
    return hashlib.md5(read_file(path)).hexdigest()


class ImageReadTest(TmpDirCase):
    @classmethod
    def setUpClass(cls):
        cls._fix = fixture_dir()
        cls.dir = cls._fix.name
        cls.disk = disk_bytes()
        write_file(os.path.join(cls.dir, "disk.raw"), cls.disk)
        cls.disk_md5 = hashlib.md5(cls.disk).hexdigest()
        for _, cmd in IMAGES:
            sh(cmd, cwd=cls.dir)

    @classmethod
    def tearDownClass(cls):
        cls._fix.cleanup()

    def img(self, name):
        return os.path.join(self.dir, name)

    def test_every_image_reads_back_as_the_disk(self):
        for name, _ in IMAGES:
            with self.subTest(image=name):
                before = md5_file(self.img(name))
                out = self.path("back.raw")
                r = run("if=" + self.img(name), "of=" + out)
                self.assertEqual(r.returncode, 0, r.stderr[-2000:])
                self.assertEqual(os.path.getsize(out), DISK_SIZE)
                self.assertTrue(read_file(out) == self.disk)
                os.unlink(out)
                r = run("if=" + self.img(name), "hash_mode=md5")
                self.assertEqual(r.returncode, 0, r.stderr[-2000:])
                self.assertIn(self.disk_md5.encode(), r.stdout + r.stderr)
                # reading leaves the image as it was
                self.assertEqual(md5_file(self.img(name)), before)

    def test_a_set_without_its_first_piece_names_it(self):
        # later pieces or segments beside the missing first one
        write_file(self.path("t.002"), self.disk[:1 << 20])
        write_file(self.path("t.003"), self.disk[1 << 20:2 << 20])
        shutil.copy(self.img("disk.001"), self.path("v.001"))
        write_file(self.path("u.E02"), read_file(self.img("disk.001"))[:4096])
        for operand, extra, text in (
                ("t.001", "of=" + self.path("out.raw"), "split raw set lacks its first piece [%s]"),
                ("v.000", "hash_mode=md5", "split raw set lacks its first piece [%s]"),
                ("u.E01", "of=" + self.path("out.raw"), "EWF image lacks its first segment [%s]")):
            with self.subTest(operand=operand):
                r = run("if=" + self.path(operand), extra)
                # an input that does not exist
                self.assertEqual(r.returncode, 1, r.stderr[-2000:])
                self.assertIn(("error: " + text % self.path(operand)).encode(), strip_ansi(r.stderr))
                self.assertNotIn(b"invalid filenames.", r.stderr)
                self.assertNotIn(b"LeakSanitizer", r.stderr)

    def test_vhdx_is_a_fixed_virtual_device(self):
        r = run("if=" + self.img("d.vhdx"), "of=/dev/null")
        self.assertEqual(r.returncode, 0, r.stderr[-2000:])
        self.assertIn(b"in type=[vhdi]", r.stderr)

    def test_iflag_file_copies_the_image_file_itself(self):
        out = self.path("own.bin")
        r = run("if=" + self.img("d.qcow2"), "of=" + out, "iflag=file")
        self.assertEqual(r.returncode, 0, r.stderr[-2000:])
        self.assertTrue(read_file(out) == read_file(self.img("d.qcow2")))

    def test_read_only_formats_refuse_output(self):
        src = self.img("disk.raw")
        for name, text in (("x.vhdx", b"Only read-only operations are supported"),
                           ("x.qcow2", b"Only read-only operations are supported"),
                           ("y.vdi", b"Only read-only open files are supported")):
            with self.subTest(output=name):
                r = run("if=" + src, "of=" + self.path(name))
                self.assertEqual(r.returncode, 2, r.stderr[-2000:])
                self.assertIn(text, r.stderr)

    def test_partition_inside_a_qcow2_image(self):
        raw = self.path("mbr.img")
        write_file(raw, self.disk[:16 * (1 << 20)])
        sh("printf 'label: dos\\nstart=2048,size=2048,type=83\\nstart=4096,size=12000,type=5\\n"
           "start=6144,size=2048,type=83\\nstart=10240,size=4096,type=82\\n' | sfdisk '%s'" % raw)
        sh("qemu-img convert -O qcow2 '%s' '%s'" % (raw, self.path("mbr.qcow2")))
        out = self.path("p3.bin")
        r = run("if=%s?vol_idx=3" % self.path("mbr.qcow2"), "of=" + out)
        self.assertEqual(r.returncode, 0, r.stderr[-2000:])
        self.assertTrue(read_file(out) == read_file(raw)[10240 * 512:14336 * 512])

    def test_cut_vdi_fails_where_its_blocks_are_missing(self):
        # VDI blocks are stored whole: a cut file fails at the first block it
        # does not hold, and what was copied before it is the disk's
        disk = self.disk[:1 << 20] + self.disk[2 << 20:3 << 20]  # two random MiBs
        write_file(self.path("two.raw"), disk)
        for kind in ("", "-o static=on"):
            img = self.path("two.vdi")
            sh("qemu-img convert -O vdi %s two.raw two.vdi" % kind, cwd=self.tmp)
            full = read_file(img)
            for cut, block in ((1000000, 0), (len(full) - 1, 1)):
                write_file(img, full[:cut])
                # a local image fails hard in every mode
                for mode, status in ((["of=" + self.path("out"), "bs=64k"], 1), (["hash_mode=md5", "bs=64k"], 1)):
                    with self.subTest(kind=kind or "dynamic", cut=cut, mode=mode[0]):
                        r = run("if=" + img, *mode)
                        self.assertEqual(r.returncode, status, r.stderr[-2000:])
                        self.assertIn(b"VDI block %d lies beyond the end of the file" % block, r.stderr)
                        if mode[0].startswith("of="):
                            out = read_file(self.path("out"))
                            self.assertEqual(len(out), block << 20)
                            self.assertTrue(out == disk[:len(out)])


    def test_vhd_and_vhdx_records_with_a_wrong_checksum_are_refused(self):
        dyn = read_file(self.img("d.vhd"))
        dyn_header = int.from_bytes(dyn[-512 + 16:-512 + 24], "big")
        cases = [
            # image, flipped bytes (negative: from the end), whether qemu-img refuses it too
            ("f.vhd", [-512 + 48], True),  # the footer of a fixed disk, its only copy
            ("d.vhd", [20], True),  # the footer copy at the start of a dynamic disk, which qemu-img reads
            ("d.vhd", [-512 + 70], False),  # the footer at the end, which qemu-img does not read
            ("d.vhd", [dyn_header + 40], False),  # the dynamic header, whose checksum qemu-img does not check
            ("d.vhdx", [65536 + 64, 131072 + 4], True),  # both VHDX headers
        ]
        out = self.path("out.raw")
        for name, flips, qemu_refuses in cases:
            with self.subTest(image=name, bytes=flips):
                bad = self.path("bad." + name.split(".")[1])
                b = bytearray(read_file(self.img(name)))
                for at in flips:
                    b[at] ^= 1
                write_file(bad, b)
                fmt = "vhdx" if name.endswith("x") else "vpc"
                q = subprocess.run(["qemu-img", "info", "-f", fmt, bad], capture_output=True, timeout=60)
                self.assertEqual(q.returncode != 0, qemu_refuses, q.stderr)
                for extra in (["of=" + out], ["hash_mode=md5"]):
                    r = run("if=" + bad, *extra)
                    self.assertNotEqual(r.returncode, 0, r.stderr[-2000:])
                    self.assertIn(b"checksum", r.stderr)
                    self.assertIn(b"open [" + bad.encode() + b"] error: [" + bad.encode() + b"]: VHD",
                                  strip_ansi(r.stderr))
                self.assertEqual(os.path.getsize(out) if os.path.exists(out) else 0, 0)

    def test_cut_qcow2_fails_at_the_first_cluster_lost(self):
        whole = read_file(self.img("d.qcow2"))
        cs = 65536
        spans = json.loads(sh("qemu-img map --output=json d.qcow2", cwd=self.dir).stdout)
        clusters = [(e["start"] + k, e["offset"] + k) for e in spans if e["data"]
                    for k in range(0, e["length"], cs)]
        l1 = int.from_bytes(whole[40:48], "big")
        cut_file = self.path("t.qcow2")
        out = self.path("out.raw")
        cases = [
            # cut, whether qemu-img check finds the damage
            (len(whole) // 2 + 1000, True),
            (min(h for _, h in clusters) + cs + 17, True),
            # qemu-img takes a last cluster cut by less than a cluster and
            # reads its missing bytes as zeros
            (len(whole) - 1, False),
            (l1 + 4, True),
            (50, True),
        ]
        for cut, qemu_finds in cases:
            with self.subTest(cut=cut):
                write_file(cut_file, whole[:cut])
                q = subprocess.run(["qemu-img", "check", cut_file], capture_output=True, timeout=60)
                self.assertEqual(q.returncode != 0, qemu_finds, q.stdout)
                lost = [v for v, h in clusters if h + cs > cut]
                r = run("if=" + cut_file, "of=" + out, "bs=64k")
                self.assertNotIn(r.returncode, (0, 254), r.stderr[-2000:])
                if cut > l1 + 8:
                    self.assertIn(b"errno=-148 error: QCOW cluster at offset %d lies beyond the end of the file"
                                  % min(lost), strip_ansi(r.stderr))
                    self.assertTrue(read_file(out) == self.disk[:min(lost)])
                else:
                    self.assertIn(b"open [" + cut_file.encode() + b"] error: [" + cut_file.encode() + b"]: QCOW ",
                                  strip_ansi(r.stderr))
                r = run("if=" + cut_file, "hash_mode=md5")
                self.assertNotIn(r.returncode, (0, 254), r.stderr[-2000:])
                self.assertIn(b"QCOW", r.stderr)

if __name__ == "__main__":
    unittest.main()
