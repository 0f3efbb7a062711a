"""The [log] section of the "zvdd.ini" beside the binary: a log file in
file_dir, syslog datagrams and UDP log packets, as a new user would set them."""
import os
import re
import subprocess
import unittest

from zvtest import ZVDD, TmpDirCase, pattern, read_file, write_file  # puts tests/support on the path
from log_peer import LogTargets  # noqa: E402


class LogTargetsTest(TmpDirCase):
    def test_copy_writes_file_syslog_and_sink(self):
        t = LogTargets(ZVDD, self.tmp)
        self.addCleanup(t.close)
        src, dst = self.path("in.bin"), self.path("out.bin")
        write_file(src, pattern(64 * 1024))
        r = subprocess.run([t.binary, "if=" + src, "of=" + dst, "bs=4k"], capture_output=True, timeout=120)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(read_file(src), read_file(dst))
        syslog, packets = t.datagrams()

        self.assertTrue(os.path.isfile(t.log_path))
        text = read_file(t.log_path).decode()
        line = re.compile(r"^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{6} [A-Z]+ +\d+ --- \[[^\]]*\] \S+ ")
        lines = text.splitlines()
        self.assertTrue(lines)
        for l in lines:
            self.assertRegex(l, line)

        self.assertTrue(syslog)
        for d in syslog:
            self.assertRegex(d, rb"^<\d+>[A-Z][a-z]{2} [ \d]\d \d\d:\d\d:\d\d \S+ \S+\[\d+\]: ")
            self.assertTrue(d.endswith(b"\n\0"))

        sink = [p for p in packets if p["msg"].startswith("in=[")]
        self.assertEqual(len(sink), 1, packets)
        p = sink[0]
        self.assertRegex(p["msg"], r"^in=\[.*in\.bin\] out=\[.*out\.bin\] bsize=\[\d+\] is_contiue=\[0\]")
        self.assertEqual((p["flags"], p["app_id"], p["ver_id"], p["type_id"]), (2, 11, 0x01070700, 1))
        self.assertEqual(p["len"], p["dlen"])


if __name__ == "__main__":
    unittest.main()
