"""The usage text, the version and the refusals of malformed operands."""
import os
import re
import unittest
from concurrent.futures import ThreadPoolExecutor

from zvtest import TmpDirCase, read_file, run, write_file

GOLDEN = os.path.join(os.path.dirname(__file__), "golden", "usage.txt")


def without_notice(text):
    """The usage without its second line (the notice)."""
    lines = text.split(b"\n")
    return b"\n".join(lines[:1] + lines[2:])


class UsageTest(TmpDirCase):
    def test_usage_is_byte_exact(self):
        with open(GOLDEN, "rb") as f:
            want = without_notice(f.read())
        for args, named in ((["foo"], "foo"), (["-v", "if=x"], "-v"), (["bad=1"], "bad"), (["If=x"], "If")):
            with self.subTest(args=args):
                r = run(*args)
                self.assertEqual(r.returncode, 1)
                self.assertEqual(r.stdout, b"")
                first, rest = r.stderr.split(b"\n", 1)
                self.assertEqual(first, b"unknown operand [%s]" % named.encode())
                self.assertEqual(without_notice(rest), want)

    def test_malformed_values_print_usage(self):
        # a typo never becomes 0 (seek=1O must not write at offset 0), a
        # fraction is never rounded down (count=0.9 must not copy nothing),
        # and a value that would be taken for something else than asked
        # (sync_mode=off ran a sync that rewrote the output) is refused: the
        # operand and its value named, the output left as it was
        src, out = self.path("src"), self.path("out")
        write_file(src, b"new data" * 1000)
        write_file(out, b"old data" * 1000)
        cases = (("seek=1O", "invalid number"), ("count=x", "invalid number"),
                 ("bs=4294967297", "out of range"), ("clear_mode=1000", "out of range"),
                 ("cool_down=10", "not N-M"), ("bs=", "invalid number"), ("bs=-5", "invalid number"),
                 ("bs=5x", "invalid number"), ("bs= 5", "invalid number"),
                 ("skip=9223372036854775808", "out of range"), ("mbs=2G", "out of range"),
                 ("retry_open=1x", "invalid number"), ("disable_os_hibernate=256", "out of range"),
                 ("cool_down=40000-1", "out of range"), ("clear_mode=0x", "not a hexadecimal byte"),
                 ("clear_mode=101", "out of range"), ("hash_mode=foo", "unknown digest"),
                 ("diff_mode=word", "unknown mode"), ("count=0.9", "not a whole number"),
                 ("bs=1.9", "not a whole number"), ("skip=0.3k", "not a whole number"),
                 ("seek=1e-1", "not a whole number"), ("count=18446744073709551616", "out of range"),
                 ("sync_mode=off", "unknown mode"), ("sync_mode=dry-run", "unknown mode"),
                 ("sync_mode=0", "unknown mode"), ("sync_mode=", "unknown mode"),
                 ("bcount_mode=u16", "unknown mode"),
                 ("retry_open=-1", "must not be negative"),
                 ("retry_timeout_minutes=-1", "must not be negative"),
                 ("retry_delay_seconds=-1", "must not be negative"),
                 ("bad_retry_count=-1", "must not be negative"),
                 ("bad_skip_sectors=-8", "must be positive"), ("bad_skip_sectors=0", "must be positive"),
                 ("cool_down=0-5", "must be positive"), ("cool_down=5_0", "must be positive"),
                 ("bs_count=0", "out of range [1-4096]"), ("bs_count=-5", "out of range [1-4096]"),
                 ("bs_count=5000", "out of range [1-4096]"),
                 ("diff_max_count=0", "out of range [1-8192]"), ("diff_max_count=-5", "out of range [1-8192]"),
                 ("diff_max_count=9000", "out of range [1-8192]"),
                 ("level=loud", "unknown level"), ("if=", "empty path"), ("of=", "empty path"))
        # a sync would rewrite the output: the refusal comes before anything
        # is opened
        with ThreadPoolExecutor(4) as pool:
            results = list(pool.map(lambda c: run("if=" + src, "of=" + out, "sync_mode=auto", c[0]), cases))
        for (op, why), r in zip(cases, results):
            with self.subTest(op=op):
                self.assertEqual(r.returncode, 1)
                first, rest = r.stderr.split(b"\n", 1)
                self.assertEqual(first, b"invalid value [%s]: %s" % (op.encode(), why.encode()))
                self.assertTrue(rest.startswith(b"zvdd v1.7.7.0 (2025-11-27)"), r.stderr[:300])
        self.assertEqual(read_file(out), b"old data" * 1000)
        self.assertEqual(sorted(os.listdir(self.tmp)), ["out", "src"])

    def test_refused_level_says_why(self):
        # an unknown level once silenced every later line, the errors too
        r = run("level=loud", "if=" + self.path("nonexist"), "of=" + self.path("o"))
        self.assertEqual(r.returncode, 1)
        self.assertIn(b"invalid value [level=loud]: unknown level", r.stderr)
        self.assertFalse(os.path.exists(self.path("o")))
        r = run("level=info", "if=" + self.path("nonexist"), "of=" + self.path("o"))
        self.assertEqual(r.returncode, 1)
        self.assertIn(b"open [%s] error:" % self.path("nonexist").encode(), r.stderr)

    def test_every_operand_the_usage_names_is_accepted(self):
        """Each key=VALUE the usage text shows, with each word of its lists,
        is taken by the operand parser: the text offers nothing that does
        not exist."""
        text = run("help").stderr.decode()
        usage = text[text.index("usage:"):]
        # a sample of each value form the text uses
        samples = {"FILE": [self.path("file")], "N": ["1"], "BYTES": ["4096"], "BLOCKS": ["1"], "NUM": ["1"],
                   "STR": ["DEAD"], "LEVEL": None, "CONVS": ["notrunc"], "[N-N]": ["1-1"],
                   "[1-4096]": ["1", "4096"], "[1-8192]": ["1", "8192"], "[00-100]": ["00", "FF", "100"],
                   "[name]": ["corp"], "[LEVEL]": None}
        levels = re.search(r"set log level: \[([^\]]*)\]", usage).group(1).split(", ")
        ops = set()
        for key, value in re.findall(r"(?<![\w-])([a-z_]+)=(\[[^\]]*\]|[A-Z]+)", usage):
            if value in samples:
                values = samples[value] if samples[value] is not None else levels
            elif value.startswith("["):
                values = value[1:-1].split("|")  # the words of a list
            else:
                self.fail("no sample for %s=%s" % (key, value))
            for v in values:
                ops.add("%s=%s" % (key, v))
        # what the text shows of the lists, one word per line too
        for key, word in re.findall(r"^\t(conv|iflag|oflag|status)=([a-z_0-9]+) ", usage, re.M):
            ops.add("%s=%s" % (key, word))
        write_file(self.path("src"), b"x" * 4096)
        self.assertGreater(len(ops), 60)

        def refusal(numbered):
            i, op = numbered
            key, value = op.split("=", 1)
            if key == "proxy_url":
                op = "proxy_url=%s://127.0.0.1:1" % value
            r = run("if=" + self.path("src"), "of=" + self.path("o%d" % i), "count=0", op)
            if r.stderr.startswith((b"unknown operand", b"invalid value")) or b"invalid arg" in r.stderr:
                return op, r.stderr[:200]
            return None

        with ThreadPoolExecutor(4) as pool:
            refused = [x for x in pool.map(refusal, enumerate(sorted(ops))) if x]
        self.assertEqual(refused, [])
        for gone in ("retry=", "proxy_name=", "iflag=vss", "blocksn", "staic", " dor ", "sock4"):
            self.assertNotIn(gone, text)

    def test_whole_numbers_are_exact(self):
        # the documented forms, and whole numbers over the full 64-bit range
        for op in ("count=1e3", "count=0x10", "count=1kk", "count=1.5k", "count=9223372036854775807",
                   "skip=0.5k"):
            with self.subTest(op=op):
                r = run("if=/dev/null", "of=/dev/null", op)
                self.assertEqual(r.returncode, 0, r.stderr[-2000:])
        # 2^53 + 1 has no double: a seek through one would land a byte early
        r = run("if=/dev/null", "of=/dev/null", "seek=9007199254740993", "oflag=seek_bytes")
        self.assertEqual(r.returncode, 0, r.stderr[-2000:])
        self.assertIn(b"offset: 9007199254740993 ", r.stderr)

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
