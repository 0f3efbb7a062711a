"""Copies of part of an input (count=, skip=): image and container outputs
hold exactly the window GNU dd copies, and pack transport between
containers copies the same bytes as a plain copy, on record bounds or off
them."""
import hashlib
import os
import shutil
import subprocess
import unittest

from zvtest import TmpDirCase, pattern, read_file, run, strip_ansi, write_file
from zvsd_standin import Running
import zvz_layout

os.environ.pop("http_proxy", None)

DBG = {"ZV_SH_DBG": "1"}  # debug lines on the console
PACKED = b"pack mode start..."
REC = 64 << 10  # record length of the test container


def gnu_dd(src, out, ops):
    subprocess.run(["dd", "if=" + src, "of=" + out, *ops], check=True, capture_output=True)
    return read_file(out)


class WindowCase(TmpDirCase):
    def ok(self, r):
        self.assertEqual(r.returncode, 0, r.stderr.decode(errors="replace")[-2000:])
        return r

    def back(self, image):
        """The plain bytes of an image or container, read by zvdd."""
        out = image + ".back"
        self.ok(run("if=" + image, "of=" + out))
        return read_file(out)


class ImageOutputWindows(WindowCase):
    # an image stores whole sectors: its reader pads the window with zeros
    CASES = [
        ["bs=1000", "count=100"],
        ["bs=512", "skip=1"],
        ["bs=7000", "skip=1", "count=5", "conv=sync"],
    ]

    def setUp(self):
        super().setUp()
        self.src = self.path("in")
        write_file(self.src, pattern(300000, seed=31))

    def windows(self, ext):
        for ops in self.CASES:
            with self.subTest(ops=ops):
                out = self.path("o" + ext)
                for f in (out, out + ".back"):
                    if os.path.exists(f):
                        os.unlink(f)
                self.ok(run("if=" + self.src, "of=" + out, *ops))
                yield out, gnu_dd(self.src, self.path("want"), ops)

    def assert_padded(self, got, want):
        self.assertEqual(len(got), -(-len(want) // 512) * 512)
        self.assertTrue(got[:len(want)] == want)
        self.assertEqual(got[len(want):].count(0), len(got) - len(want))

    @unittest.skipUnless(shutil.which("qemu-img"), "qemu-img is not installed")
    def test_vmdk(self):
        for out, want in self.windows(".vmdk"):
            r = subprocess.run(["qemu-img", "check", out], capture_output=True, text=True)
            self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
            # the image's extra zeros of a last partial sector compare equal
            r = subprocess.run(["qemu-img", "compare", "-f", "vmdk", "-F", "raw", out, self.path("want")],
                               capture_output=True, text=True)
            self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
            r = subprocess.run(["qemu-img", "info", "--output=json", out], capture_output=True, text=True)
            self.assertIn('"virtual-size": %d,' % (-(-len(want) // 512) * 512), r.stdout)

    @unittest.skipUnless(shutil.which("ewfverify"), "ewfverify is not installed")
    def test_e01(self):
        for out, want in self.windows(".E01"):
            r = subprocess.run(["ewfverify", "-q", out], capture_output=True, text=True)
            self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
            self.assert_padded(self.back(out), want)

    def test_zvz(self):
        for out, want in self.windows(".zvz"):
            self.assertTrue(zvz_layout.decode(out) == want)


class ImageOutputRefusals(WindowCase):
    """Images and containers are written from their start: seek= is refused,
    and so is a skip= beyond the input, before the output exists (an
    existing one is left as it was)."""

    def test_refused_before_the_output_is_made(self):
        src = self.path("in")
        write_file(src, pattern(300000, seed=33))
        images = "images are written from offset 0: seek= is refused for .E01 and .vmdk outputs"
        containers = "containers are written from offset 0: seek= is refused for .zvz outputs"
        cases = [
            (".E01", ["bs=4096", "seek=2"], 1, images),
            (".vmdk", ["bs=4096", "seek=2"], 1, images),
            (".zvz", ["bs=4096", "seek=2"], 1, containers),
            (".vmdk", ["bs=4096", "seek=1", "conv=resume"], 1, images),
            (".E01", ["bs=4096", "skip=100"], 7, "offset is larger than file size"),
            (".vmdk", ["bs=4096", "skip=100"], 7, "offset is larger than file size"),
            (".zvz", ["bs=4096", "skip=100"], 7, "offset is larger than file size"),
            (".img", ["bs=4096", "skip=100"], 7, "offset is larger than file size"),
            # an empty window: a VMDK image holds at least one sector (its
            # open is refused, the status of an image that cannot be written)
            (".vmdk", ["bs=4096", "count=0"], 2, "a VMDK image of 0 bytes is not written"),
            (".vmdk", ["bs=4096", "skip=300000", "iflag=skip_bytes"], 2, "a VMDK image of 0 bytes is not written"),
        ]
        for ext, ops, status, text in cases:
            for old in (None, b"old bytes of a file of that name"):
                with self.subTest(ext=ext, ops=ops, old=old is not None):
                    out = self.path("o" + ext)
                    for f in (out, out + "_off"):
                        if os.path.exists(f):
                            os.unlink(f)
                    if old is not None:
                        write_file(out, old)
                    r = run("if=" + src, "of=" + out, *ops)
                    self.assertEqual(r.returncode, status, r.stderr[-2000:])
                    self.assertIn(text.encode(), strip_ansi(r.stderr))
                    if old is None:
                        self.assertEqual(sorted(os.listdir(self.tmp)), ["in"])
                    else:
                        self.assertEqual(read_file(out), old)
                        self.assertEqual(sorted(os.listdir(self.tmp)), ["in", "o" + ext])
                        os.unlink(out)
        # oflag=file takes the name as a plain file, which seek= serves
        out = self.path("p.vmdk")
        self.ok(run("if=" + src, "of=" + out, "bs=4096", "seek=2", "oflag=file"))
        self.assertTrue(read_file(out) == bytes(8192) + read_file(src))


class PackTransportWindows(WindowCase):
    """A container of 64 KiB records copied into a container and onto the
    remote file service, where pack transport moves records untouched."""
    SIZE = (20 << 16) + 1234
    # operands, whether the window lies on records (or ends with the input)
    CASES = [
        (["bs=1M", "count=1"], True),
        (["bs=64K", "skip=5", "count=7"], True),
        (["bs=128K", "skip=2", "count=1000"], True),
        (["bs=100K", "count=3"], False),
        (["bs=1000", "skip=1", "count=70"], False),
        # padding and swapping change the bytes of the records
        (["bs=64K", "conv=sync"], False),
        (["bs=64K", "conv=swab"], False),
    ]
    # the remote end takes longer to reach: one window of each kind
    REMOTE_CASES = [CASES[0], CASES[3], CASES[4]]

    def setUp(self):
        super().setUp()
        self.plain = self.path("plain")
        write_file(self.plain, pattern(self.SIZE, seed=32)[:self.SIZE // 2] + bytes(self.SIZE - self.SIZE // 2))
        self.zvz = self.path("a.zvz")
        self.ok(run("if=" + self.plain, "of=" + self.zvz, "bs=64K"))

    def copy(self, out, ops, *extra):
        for f in (out, out + "_off"):
            if os.path.exists(f):
                os.unlink(f)
        r = self.ok(run("if=" + self.zvz, "of=" + out, *ops, *extra, "level=dbg", env=DBG))
        return PACKED in r.stderr

    def test_container_to_container(self):
        for ops, on_records in self.CASES:
            with self.subTest(ops=ops):
                want = gnu_dd(self.plain, self.path("want"), ops)
                packed = self.copy(self.path("b.zvz"), ops)
                self.assertEqual(packed, on_records)
                self.assertTrue(zvz_layout.decode(self.path("b.zvz")) == want)
                if packed:
                    # the same window without pack transport
                    self.assertFalse(self.copy(self.path("c.zvz"), ops, "disable_pack_transport=1"))
                    self.assertTrue(zvz_layout.decode(self.path("c.zvz")) == want)

    def test_container_to_remote_file(self):
        root = self.path("root")
        os.makedirs(root)
        sd = Running(root, "--login", "key", "--proto-byte", "2", "--user", "u", "--password", "pw")
        self.addCleanup(sd.close)
        url = "zvp://u:pw@127.0.0.1:%d/r.img" % sd.port
        for ops, on_records in self.REMOTE_CASES:
            with self.subTest(ops=ops):
                want = gnu_dd(self.plain, self.path("want"), ops)
                self.assertEqual(self.copy(url, ops), on_records)
                self.assertTrue(read_file(os.path.join(root, "r.img")) == want)

    def test_digests_of_the_written_data(self):
        r = self.ok(run("if=" + self.zvz, "of=" + self.path("d.zvz"), "status=md5"))
        self.assertIn(hashlib.md5(read_file(self.plain)).hexdigest().encode(), r.stdout + r.stderr)
        self.assertTrue(zvz_layout.decode(self.path("d.zvz")) == read_file(self.plain))

    def test_resume_into_a_container_of_other_records(self):
        out = self.path("e.zvz")
        self.ok(run("if=" + self.plain, "of=" + out, "bs=256K", "count=1"))
        self.ok(run("if=" + self.zvz, "of=" + out, "conv=resume"))
        self.assertTrue(zvz_layout.decode(out) == read_file(self.plain))


if __name__ == "__main__":
    unittest.main()
