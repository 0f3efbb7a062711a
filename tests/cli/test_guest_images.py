"""Images as a guest leaves them: after writes, writes of zeros and discards
(qemu-io), every kind reads what qemu-img reads (or ewfexport, for EWF); QCOW2
entries that cannot be valid and features the image libraries cannot read are
refused by name, and a VMDK grain that cannot be read is named."""
import hashlib
import os
import struct
import subprocess
import unittest

from imgfix import fixture_dir, sh
from zvtest import TmpDirCase, read_file, run, strip_ansi, write_file

MiB = 1 << 20
SIZE = 8 * MiB

# what a guest does to its disk: data, zeros (also unaligned to 64 KiB
# clusters and grains), zeros that may unmap, discards
GUEST = [
    "write -P 0x5a 524288 65536",
    "write -z 0 65536",
    "write -z 1048576 196608",
    "write -z 3178496 65536",
    "write -z -u 4194304 131072",
    "discard 5242880 1048576",
    "write -P 0xa5 5308416 4096",
]

# image, command that makes it from disk.raw, whether the guest writes to it
# (qemu writes neither compressed clusters nor stream-optimised grains)
KINDS = [
    ("v2.qcow2", "qemu-img convert -f raw -O qcow2 -o compat=0.10 disk.raw v2.qcow2", True),
    ("v3.qcow2", "qemu-img convert -f raw -O qcow2 disk.raw v3.qcow2", True),
    ("c.qcow2", "qemu-img convert -c -f raw -O qcow2 disk.raw c.qcow2", False),
    ("c512.qcow2", "qemu-img convert -f raw -O qcow2 -o cluster_size=512 disk.raw c512.qcow2", True),
    ("c2m.qcow2", "qemu-img convert -f raw -O qcow2 -o cluster_size=2M disk.raw c2m.qcow2", True),
    ("ms.vmdk", "qemu-img convert -f raw -O vmdk -o subformat=monolithicSparse disk.raw ms.vmdk", True),
    ("zg.vmdk", "qemu-img convert -f raw -O vmdk -o subformat=monolithicSparse,zeroed_grain=on disk.raw zg.vmdk",
     True),
    ("so.vmdk", "qemu-img convert -f raw -O vmdk -o subformat=streamOptimized disk.raw so.vmdk", False),
    ("mf.vmdk", "qemu-img convert -f raw -O vmdk -o subformat=monolithicFlat disk.raw mf.vmdk", True),
    ("tg.vmdk", "qemu-img convert -f raw -O vmdk -o subformat=twoGbMaxExtentSparse,zeroed_grain=on disk.raw tg.vmdk",
     True),
    ("f.vhd", "qemu-img convert -f raw -O vpc -o subformat=fixed,force_size=on disk.raw f.vhd", True),
    ("d.vhd", "qemu-img convert -f raw -O vpc -o force_size=on disk.raw d.vhd", True),
    ("d.vhdx", "qemu-img convert -f raw -O vhdx disk.raw d.vhdx", True),
    ("st.vdi", "qemu-img convert -f raw -O vdi -o static=on disk.raw st.vdi", True),
    ("d.vdi", "qemu-img convert -f raw -O vdi disk.raw d.vdi", True),
    # EWF: the guest's disk as ewfacquire takes it, in one segment and in many
    ("one.E01", "ewfacquire -u -q -t one -c deflate:fast guest.raw", False),
    ("many.E01", "ewfacquire -u -q -t many -c none -S 1.0MiB guest.raw", False),
]

QEMU_FORMAT = {"qcow2": "qcow2", "vmdk": "vmdk", "vhd": "vpc", "vhdx": "vhdx", "vdi": "vdi"}


def md5(data):
    return hashlib.md5(data).hexdigest()


def disk():
    """Random data with a zero MiB in it."""
    d = bytearray(os.urandom(SIZE))
    d[2 * MiB:3 * MiB] = bytes(MiB)
    return bytes(d)


def l2_table(img):
    """The offset of the first L2 table of a QCOW2 image file."""
    return struct.unpack(">Q", img[struct.unpack(">Q", img[40:48])[0]:][:8])[0] & 0x00fffffffffffe00


class GuestImages(TmpDirCase):
    @classmethod
    def setUpClass(cls):
        cls._fix = fixture_dir()
        cls.dir = cls._fix.name
        cls.disk = disk()
        write_file(os.path.join(cls.dir, "disk.raw"), cls.disk)
        # the guest's writes on raw: what every EWF image holds
        sh("cp disk.raw guest.raw && qemu-io -f raw %s guest.raw" % " ".join("-c '%s'" % c for c in GUEST[:5]),
           cwd=cls.dir)

    @classmethod
    def tearDownClass(cls):
        cls._fix.cleanup()

    def oracle(self, name):
        """The image's bytes as qemu-img (or, for EWF, ewfexport) reads them."""
        out = self.path("oracle")
        if name.endswith(".E01"):
            sh("ewfexport -u -q -f raw -t '%s' '%s'" % (out, os.path.join(self.dir, name)))
            return read_file(out + ".raw")
        fmt = QEMU_FORMAT[name.rsplit(".", 1)[1]]
        sh("qemu-img convert -f %s -O raw '%s' '%s'" % (fmt, os.path.join(self.dir, name), out))
        return read_file(out)

    def test_every_kind_reads_as_qemu_img_reads_it(self):
        for name, make, guest in KINDS:
            with self.subTest(image=name):
                sh(make, cwd=self.dir)
                img = os.path.join(self.dir, name)
                fmt = QEMU_FORMAT.get(name.rsplit(".", 1)[1])
                if guest:
                    # a kind that cannot discard still takes the rest
                    args = [a for cmd in GUEST for a in ("-c", cmd)]
                    subprocess.run(["qemu-io", "-f", fmt, *args, img], capture_output=True, timeout=60)
                want = self.oracle(name)
                self.assertEqual(len(want), SIZE)
                if guest or name.endswith(".E01"):
                    self.assertNotEqual(want, self.disk)  # the guest's writes are there
                out = self.path("out.raw")
                r = run("if=" + img, "of=" + out, "bs=1M", "status=md5")
                self.assertEqual(r.returncode, 0, r.stderr[-2000:])
                self.assertTrue(read_file(out) == want)
                self.assertIn(b"MD5: " + md5(want).encode(), strip_ansi(r.stdout + r.stderr))

    def test_zero_clusters_and_zeroed_grains_read_as_zeros(self):
        # what a guest's WRITE ZEROES and TRIM leave, with the data they
        # replaced still in the file
        src = self.path("src.raw")
        write_file(src, os.urandom(4 * MiB))
        cases = [
            ("z.qcow2", "qemu-img convert -f raw -O qcow2 src.raw z.qcow2",
             ["write -z 0 65536", "write -z 1048576 131072", "discard 2097152 131072"]),
            ("zg.vmdk", "qemu-img convert -f raw -O vmdk -o subformat=monolithicSparse,zeroed_grain=on src.raw zg.vmdk",
             ["write -z 0 65536", "write -z 2097152 131072"]),
        ]
        for name, make, io in cases:
            with self.subTest(image=name):
                sh(make, cwd=self.tmp)
                img = self.path(name)
                sh("qemu-io %s '%s'" % (" ".join("-c '%s'" % c for c in io), img))
                sh("qemu-img convert -O raw '%s' want.raw" % img, cwd=self.tmp)
                want = read_file(self.path("want.raw"))
                self.assertEqual(want[:65536], bytes(65536))
                r = run("if=" + img, "of=" + self.path("out.raw"))
                self.assertEqual(r.returncode, 0, r.stderr[-2000:])
                self.assertTrue(read_file(self.path("out.raw")) == want)
                r = run("if=" + img, "hash_mode=md5")
                self.assertEqual(r.returncode, 0, r.stderr[-2000:])
                self.assertIn(md5(want).encode(), r.stdout + r.stderr)

    def test_qcow2_entries_that_cannot_be_valid_are_refused(self):
        write_file(self.path("src.raw"), os.urandom(MiB))
        sh("qemu-img convert -f raw -O qcow2 src.raw good.qcow2", cwd=self.tmp)
        good = read_file(self.path("good.qcow2"))
        l2 = l2_table(good)
        cluster = struct.unpack(">Q", good[l2:l2 + 8])[0]
        cases = [
            # entry of cluster 2, what is wrong, whether qemu-img refuses it too
            (0x200, "names an offset that is not cluster-aligned", True),
            (0x400, "names an offset that is not cluster-aligned", True),
            (cluster + 0x200, "names an offset that is not cluster-aligned", True),
            (0x2, "is unallocated but has reserved bits set", False),
            (0x100, "is unallocated but has reserved bits set", False),
            (cluster | 1 << 57, "has reserved bits among bits 56-61 set", False),
        ]
        bad = self.path("bad.qcow2")
        for entry, why, qemu_refuses in cases:
            with self.subTest(entry=hex(entry)):
                b = bytearray(good)
                b[l2 + 16:l2 + 24] = struct.pack(">Q", entry)
                write_file(bad, b)
                q = subprocess.run(["qemu-img", "convert", "-O", "raw", bad, self.path("q.raw")], capture_output=True,
                                   timeout=60)
                self.assertEqual(q.returncode != 0, qemu_refuses, q.stderr)
                text = b"error: QCOW cluster at offset 131072: L2 entry 0x%016x at file offset %d %s" % (
                    entry, l2 + 16, why.encode())
                out = self.path("out.raw")
                r = run("if=" + bad, "of=" + out, "bs=64k")
                self.assertEqual(r.returncode, 1, r.stderr[-2000:])
                self.assertIn(b"errno=-148 " + text, strip_ansi(r.stderr))
                # the clusters before it are copied
                self.assertEqual(read_file(out), read_file(self.path("src.raw"))[:131072])
                if entry == 0x200:
                    # a local image fails hard in every mode
                    r = run("if=" + bad, "hash_mode=md5")
                    self.assertEqual(r.returncode, 1, r.stderr[-2000:])
                    self.assertIn(text, strip_ansi(r.stderr))

    def test_features_the_libraries_cannot_read_are_refused_by_name(self):
        def patched(src, dst, *edits):
            def make():
                b = bytearray(read_file(self.path(src)))
                for at, data in edits:
                    b[at:at + len(data)] = data
                write_file(self.path(dst), b)
            return make

        def vhd_differencing():
            b = bytearray(read_file(self.path("d.vhd")))
            for at in (0, len(b) - 512):
                b[at + 60:at + 68] = struct.pack(">II", 4, 0)
                b[at + 64:at + 68] = struct.pack(">I", ~sum(b[at:at + 512]) & 0xffffffff)
            write_file(self.path("diff.vhd"), b)

        sh("qemu-img create -q -f qcow2 base.qcow2 1M && qemu-img create -q -f vmdk base.vmdk 1M && "
           "qemu-img create -q -f vdi base.vdi 1M && qemu-img create -q -f vpc d.vhd 1M", cwd=self.tmp)
        cases = [
            # image, what makes it, its kind, the feature named
            ("back.qcow2", "qemu-img create -q -f qcow2 -b base.qcow2 -F qcow2 back.qcow2", "QCOW2", "a backing file"),
            ("back.qcow", "qemu-img create -q -f qcow -b base.qcow2 -F qcow2 back.qcow", "QCOW", "a backing file"),
            ("ext.qcow2", "qemu-img create -q -f qcow2 -o extended_l2=on ext.qcow2 1M", "QCOW2", "extended_l2"),
            ("zstd.qcow2", "qemu-img create -q -f qcow2 -o compression_type=zstd zstd.qcow2 1M", "QCOW2",
             "zstd compression"),
            ("df.qcow2", "qemu-img create -q -f qcow2 -o data_file=df.raw df.qcow2 1M", "QCOW2",
             "an external data file"),
            # (qemu-img makes LUKS images after timing its key derivation, which fails under load)
            ("luks.qcow2", patched("base.qcow2", "luks.qcow2", (35, b"\x02")), "QCOW2", "encryption"),
            ("bit9.qcow2", patched("base.qcow2", "bit9.qcow2", (78, b"\x02")), "QCOW2", "incompatible feature 0x200"),
            ("child.vmdk", "qemu-img create -q -f vmdk -b base.vmdk -F vmdk child.vmdk", "VMDK", "a parent image"),
            ("parent.vdi", patched("base.vdi", "parent.vdi", (440, b"\x01")), "VDI", "a parent UUID"),
            ("link.vdi", patched("base.vdi", "link.vdi", (424 + 15, b"\x01")), "VDI", "a link UUID"),
            ("diff.vhd", vhd_differencing, "VHD", "a differencing disk"),
        ]
        for name, make, kind, feature in cases:
            with self.subTest(image=name):
                if callable(make):
                    make()
                else:
                    sh(make, cwd=self.tmp)
                img = self.path(name)
                text = b"%s image [%s]: %s is not supported" % (kind.encode(), img.encode(), feature.encode())
                r = run("if=" + img, "of=" + self.path("out.raw"))
                self.assertEqual(r.returncode, 2, r.stderr[-2000:])
                self.assertIn(text, strip_ansi(r.stderr))

    def test_vmdk_grains_that_cannot_be_read_are_named(self):
        write_file(self.path("src.raw"), os.urandom(MiB))
        sh("qemu-img convert -f raw -O vmdk src.raw ms.vmdk && "
           "qemu-img convert -f raw -O vmdk -o subformat=streamOptimized src.raw so.vmdk", cwd=self.tmp)

        def gte_at(img, grain):
            gd = struct.unpack("<Q", img[56:64])[0] * 512
            gt = struct.unpack("<I", img[gd:gd + 4])[0] * 512
            return gt + 4 * grain

        ms = read_file(self.path("ms.vmdk"))
        so = read_file(self.path("so.vmdk"))
        far = bytearray(ms)
        at = gte_at(ms, 3)
        far[at:at + 4] = struct.pack("<I", len(ms) // 512 + 100)
        flipped = bytearray(so)
        at5 = gte_at(so, 5)
        grain5 = struct.unpack("<I", so[at5:at5 + 4])[0] * 512
        for k in range(20, 60):
            flipped[grain5 + 12 + k] ^= 0x55
        cases = [
            # image bytes, the grain, the status of a copy, the text
            (far, 3, 1, b"errno=-148 error: VMDK grain 3 at offset 196608: its data lie beyond the end of the file "
                        b"(its grain table entry at file offset %d holds sector %d; the file has %d bytes)"
             % (at, len(ms) // 512 + 100, len(ms))),
            (flipped, 5, 1, b"error: VMDK grain 5 at offset 327680 (its grain table entry at file offset %d holds "
                            b"sector %d; the file has %d bytes) cannot be read: " % (at5, grain5 // 512, len(so))),
        ]
        for data, grain, status, text in cases:
            with self.subTest(grain=grain):
                os.makedirs(self.path("bad"), exist_ok=True)
                name = "ms.vmdk" if data is far else "so.vmdk"
                img = os.path.join(self.path("bad"), name)
                write_file(img, data)
                out = self.path("out.raw")
                r = run("if=" + img, "of=" + out, "bs=1M")
                self.assertEqual(r.returncode, status, r.stderr[-2000:])
                self.assertIn(text, strip_ansi(r.stderr))


if __name__ == "__main__":
    unittest.main()
