"""Damaged images of every kind zvdd reads, made at test time from small
seeds: cut at several points, a flipped byte in their metadata, and for EWF
a flipped data byte.  Whatever the damage, a copy and a digest either fail
with a message naming the image, or give the disk the seed was made from,
except in ranges the run reported as bad (bad_bytes), or for an unfinished
container beyond the bytes it said were readable.  The expected verdict of
each case is in the table (damaged_images.py defines them)."""
import os
import struct
import subprocess
import unittest
from concurrent.futures import ThreadPoolExecutor

import zvtest  # first: puts the shared support folder on the path
import damaged_images as di
from damaged_images import flip, put
from imgfix import fixture_dir


def cut(name, at):
    """The file cut to at bytes (negative: that many bytes off its end)."""
    return lambda f: {**f, name: f[name][:at]}


def flipped(name, at, mask=1):
    """One byte of the file changed; at may be a function of the file's bytes."""
    return lambda f: {**f, name: flip(f[name], at(f[name]) if callable(at) else at, mask)}


def zvz_unsealed(at):
    """The container as a killed writer leaves it (the length in the header
    still 0, no index), cut at the offset given from its records."""
    def damage(f):
        c = f["c.zvz"]
        c = put(c, 24, bytes(8))[:at(di.zvz_records(c))]
        return {**f, "c.zvz": c}
    return damage


def zvz_length_word(k, value):
    return lambda f: {**f, "c.zvz": put(f["c.zvz"], di.zvz_records(f["c.zvz"])[k], struct.pack("<I", value))}


def renamed_copy(name, new, at):
    """The image cut to at bytes under a new name, beside the intact image
    under the name its descriptor gives: the operand is the copy."""
    return lambda f: ({**f, new: f[name][:at]}, new)


def without(*names):
    return lambda f: {n: d for n, d in f.items() if n not in names}


def both(*damages):
    def damage(f):
        for d in damages:
            f = d(f)
        return f
    return damage


FAILED, EQUAL, BAD, UNFINISHED = "failed", "equal", "bad_ranges", "unfinished"

# kind, case name, damage, expected verdict
TABLE = [(kind, "as made", lambda f: f, "equal") for kind in (
    "qcow2", "vdi", "vhd", "vhdx", "vmdk_sparse", "vmdk_stream", "ewf", "zvz", "zvi", "mbr", "gpt")] + [
    ("qcow2", "cut in the header", cut("qcow2.qcow2", 60), FAILED),
    ("qcow2", "cut in the data", cut("qcow2.qcow2", 1000000), FAILED),
    ("qcow2", "last byte cut", cut("qcow2.qcow2", -1), FAILED),
    ("qcow2", "cluster bits", flipped("qcow2.qcow2", 23, 0x10), FAILED),
    ("qcow2", "L1 entry far out", flipped("qcow2.qcow2", lambda d: di.qcow2_l1(d) + 2, 0x40), FAILED),
    ("vdi", "cut in the header", cut("vdi.vdi", 300), FAILED),
    ("vdi", "cut in the data", cut("vdi.vdi", 1000000), FAILED),
    ("vdi", "last byte cut", cut("vdi.vdi", -1), FAILED),
    ("vdi", "signature", flipped("vdi.vdi", 0x40), FAILED),
    ("vdi", "map entry far out", flipped("vdi.vdi", lambda d: di.vdi_map(d) + 3, 0x10), FAILED),
    ("vhd", "cut in the header", cut("vhd.vhd", 300), FAILED),
    ("vhd", "cut in the data", cut("vhd.vhd", 1000000), FAILED),
    ("vhd", "footer cut", cut("vhd.vhd", -1), FAILED),
    ("vhd", "footer checksum", flipped("vhd.vhd", -512 + 65), FAILED),
    ("vhd", "table entry far out", flipped("vhd.vhd", lambda d: di.vhd_bat(d), 0x10), FAILED),
    ("vhdx", "cut in the headers", cut("vhdx.vhdx", 100000), FAILED),
    ("vhdx", "cut in the data", cut("vhdx.vhdx", 5 * di.MiB), FAILED),
    ("vhdx", "last byte cut", cut("vhdx.vhdx", -1), FAILED),
    ("vhdx", "one header", flipped("vhdx.vhdx", 65536 + 64), EQUAL),
    ("vhdx", "both headers", both(flipped("vhdx.vhdx", 65536 + 64), flipped("vhdx.vhdx", 131072 + 4)), FAILED),
    ("vmdk_sparse", "cut in the header", cut("sparse.vmdk", 300), FAILED),
    ("vmdk_sparse", "cut in the data", cut("sparse.vmdk", 1000000), FAILED),
    ("vmdk_sparse", "last byte cut", cut("sparse.vmdk", -1), FAILED),
    ("vmdk_sparse", "magic", flipped("sparse.vmdk", 0), FAILED),
    ("vmdk_sparse", "grain directory far out", flipped("sparse.vmdk", lambda d: di.vmdk_gd(d) + 3, 0x10), FAILED),
    ("vmdk_sparse", "cut copy beside the image", renamed_copy("sparse.vmdk", "copy.vmdk", 1000000), FAILED),
    ("vmdk_stream", "cut in the header", cut("stream.vmdk", 300), FAILED),
    ("vmdk_stream", "cut in the data", cut("stream.vmdk", 1000000), FAILED),
    ("vmdk_stream", "end marker cut", cut("stream.vmdk", -1), EQUAL),
    ("vmdk_stream", "magic", flipped("stream.vmdk", 0), FAILED),
    ("vmdk_stream", "cut copy beside the image", renamed_copy("stream.vmdk", "copy.vmdk", 1000000), FAILED),
    ("ewf", "first segment cut", cut("img.E01", 600000), FAILED),
    ("ewf", "last segment cut", cut("img.E02", -100), FAILED),
    ("ewf", "segment signature", flipped("img.E02", 0), FAILED),
    ("ewf", "volume section", flipped("img.E01", 649 + 76 + 8), FAILED),
    ("ewf", "data byte", flipped("img.E01", 500000), BAD),
    ("zvz", "cut in the header", cut("c.zvz", 40), FAILED),
    ("zvz", "cut in a record", cut("c.zvz", 700000), FAILED),
    ("zvz", "index cut", cut("c.zvz", -1), FAILED),
    ("zvz", "length word 0", zvz_length_word(2, 0), FAILED),
    ("zvz", "length word too long", zvz_length_word(2, 0x7fffffff), FAILED),
    ("zvz", "unfinished, cut in a record", zvz_unsealed(lambda r: r[5] + 1000), UNFINISHED),
    ("zvz", "unfinished, whole records", zvz_unsealed(lambda r: r[3]), UNFINISHED),
    ("zvi", "cache cut in the header", cut("w.cache", 10), FAILED),
    ("zvi", "cache cut in a block", cut("w.cache", 1000000), FAILED),
    ("zvi", "cache magic", flipped("w.cache", 0), FAILED),
    ("zvi", "table entry far out", flipped("w.cache", 24 + 8 + 4, 0x10), FAILED),
    ("zvi", "table entry off by one", flipped("w.cache", 24), FAILED),
    ("zvi", "two blocks, one copy", lambda f: {**f, "w.cache": put(f["w.cache"], 32, f["w.cache"][24:32])}, FAILED),
    ("zvi", "block size", flipped("w.cache", 14), FAILED),
    ("mbr", "disk cut in the partition", cut("mbr.img", 2 * di.MiB), FAILED),
    ("mbr", "partition length", flipped("mbr.img", 446 + 16 + 12 + 3), FAILED),
    ("mbr", "signature", flipped("mbr.img", 510), FAILED),
    ("gpt", "disk cut in the partition", cut("gpt.img", 2 * di.MiB), FAILED),
    ("gpt", "backup table cut", cut("gpt.img", 3 * di.MiB - 4096), EQUAL),
    ("gpt", "partition end", flipped("gpt.img", 1024 + 128 + 40 + 4), FAILED),
    ("gpt", "partition start a sector on", flipped("gpt.img", 1024 + 128 + 32), FAILED),
    ("gpt", "header's first usable sector", flipped("gpt.img", 512 + 40), FAILED),
    # split raw: s.000-s.002 of 700000 bytes, the last shorter; t.001-t.004 of 512 KiB
    ("split", "as made", lambda f: f, EQUAL),
    ("split_1", "as made", lambda f: f, EQUAL),
    ("split", "one piece", lambda f: {"s.000": b"".join(f[n] for n in sorted(f))}, EQUAL),
    ("split", "middle piece cut", cut("s.001", 699000), FAILED),
    ("split", "first piece cut", cut("s.000", -1000), FAILED),
    ("split", "middle piece missing", without("s.001"), FAILED),
    ("split_1", "two middle pieces missing", without("t.002", "t.003"), FAILED),
    ("split_1", "middle piece grown", lambda f: {**f, "t.002": f["t.002"] + bytes(512)}, FAILED),
]


class DamagedImages(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls._fix = fixture_dir()
        cls.dir = cls._fix.name
        seed_dir = os.path.join(cls.dir, "seeds")
        cls.seeds = di.make_seeds(seed_dir, os.path.abspath(zvtest.ZVDD))
        disk = di.disk_bytes()
        for kind, stem, first, size in (("split", "s", 0, 700000), ("split_1", "t", 1, di.MiB // 2)):
            pieces = {"%s.%03d" % (stem, first + i): disk[at:at + size]
                      for i, at in enumerate(range(0, len(disk), size))}
            cls.seeds[kind] = di.Seed(kind, pieces, "%s.%03d" % (stem, first), disk)
        # the format's own tool reads each seed as the disk it was made from
        def tool_reads(kind, fmt):
            out = os.path.join(cls.dir, "tool_%s.raw" % kind)
            if kind == "ewf":
                cmd = ["ewfexport", "-u", "-q", "-f", "raw", "-t", out[:-4], os.path.join(seed_dir, "img.E01")]
            else:
                cmd = ["qemu-img", "convert", "-f", fmt, "-O", "raw", os.path.join(seed_dir, cls.seeds[kind].main), out]
            subprocess.run(cmd, check=True, capture_output=True, timeout=60, stdin=subprocess.DEVNULL)
            return zvtest.read_file(out) == cls.seeds[kind].ref
        tools = (("qcow2", "qcow2"), ("vdi", "vdi"), ("vhd", "vpc"), ("vhdx", "vhdx"), ("vmdk_sparse", "vmdk"),
                 ("vmdk_stream", "vmdk"), ("ewf", ""))
        with ThreadPoolExecutor(len(tools)) as pool:
            same = list(pool.map(lambda t: tool_reads(*t), tools))
        assert all(same), [t[0] for t, ok in zip(tools, same) if not ok]

    @classmethod
    def tearDownClass(cls):
        cls._fix.cleanup()

    def run_case(self, i):
        kind, name, damage, _ = TABLE[i]
        seed = self.seeds[kind]
        d = os.path.join(self.dir, "case%d" % i)
        files, main = damage(dict(seed.files)), seed.main
        if isinstance(files, tuple):
            files, main = files
        seed.write(d, files)
        operand = os.path.join(d, main) + seed.query
        changed = [os.path.join(d, n) for n in set(files) | set(seed.files) if files.get(n) != seed.files.get(n)]
        return di.judge(os.path.abspath(zvtest.ZVDD), operand, [os.path.join(d, main)] + changed,
                        seed.ref, os.path.join(d, "out.raw"))

    def test_every_damage_fails_or_reads_as_the_disk(self):
        with ThreadPoolExecutor(min(8, os.cpu_count() or 4)) as pool:
            verdicts = list(pool.map(self.run_case, range(len(TABLE))))
        for (kind, name, _, want), got in zip(TABLE, verdicts):
            with self.subTest(kind=kind, damage=name):
                self.assertEqual(got.kind, want, got.detail)


if __name__ == "__main__":
    unittest.main()
