"""The usage text, the version and the refusals of malformed operands."""
import os
import unittest

from zvtest import run

GOLDEN = os.path.join(os.path.dirname(__file__), "golden", "usage.txt")


def without_notice(text):
    """The usage without its second line (the notice)."""
    lines = text.split(b"\n")
    return b"\n".join(lines[:1] + lines[2:])


class UsageTest(unittest.TestCase):
    def test_usage_is_byte_exact(self):
        with open(GOLDEN, "rb") as f:
            want = without_notice(f.read())
        for args in (["foo"], ["-v", "if=x"], ["bad=1"], ["If=x"]):
            with self.subTest(args=args):
                r = run(*args)
                self.assertEqual(r.returncode, 1)
                self.assertEqual(r.stdout, b"")
                self.assertEqual(without_notice(r.stderr), want)

    def test_malformed_values_print_usage(self):
        # a typo never becomes 0: seek=1O must not write at offset 0
        for op in ("seek=1O", "count=x", "bs=4294967297", "clear_mode=1000", "cool_down=10",
                   "bs=", "bs=-5", "bs=5x", "bs= 5", "skip=9223372036854775808", "mbs=2G",
                   "retry_open=1x", "disable_os_hibernate=256", "cool_down=40000-1",
                   "clear_mode=0x", "clear_mode=101", "hash_mode=foo", "diff_mode=word"):
            with self.subTest(op=op):
                r = run("if=/dev/null", "of=/dev/null", op)
                self.assertEqual(r.returncode, 1)
                self.assertTrue(r.stderr.startswith(b"zvdd v1.7.7.0 (2025-11-27)"), r.stderr[:300])

    def test_invalid_list_word(self):
        for op, word in (("conv=Notrunc", "Notrunc"), ("conv=notrunc,", ""),
                         ("iflag=skip_bytes,,direct", ""), ("status=md6", "md6")):
            with self.subTest(op=op):
                key = op.split("=")[0]
                r = run("if=/dev/null", "of=/dev/null", op)
                self.assertEqual(r.returncode, 1)
                self.assertIn(("error: invalid arg [%s] in [%s]" % (word, key)).encode(), r.stderr)


if __name__ == "__main__":
    unittest.main()
