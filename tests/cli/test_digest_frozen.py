"""Frozen outputs of the digest, byte-count and copy-with-digest runs: the
standard output and the report (times and speeds blanked) and the exit status
of every case stay byte for byte as stored in golden/digest_frozen.txt, for
each kind, file and pipe input (also a pipe that delivers short reads),
ibs != obs, count= and bs_count=.  ZV_FROZEN_WRITE=1 rewrites the file."""
import os
import re
import subprocess
import threading
import unittest

import zvtest
from zvtest import TmpDirCase, pattern, write_file

GOLDEN = os.path.join(os.path.dirname(os.path.abspath(__file__)), "golden", "digest_frozen.txt")
TIMES = re.compile(rb"\[[0-9.]+ seconds?\], [0-9.]+[KMGT]?B/S")
# a slow run (a loaded machine, a sanitizer build) shows progress lines
PROGRESS = re.compile(rb"\r?[0-9]+ bytes \([^)]*\), [0-9.]+[KMGT]?B/S, [0-9.]+ seconds?, [0-9]+% ?")
WHOLE = "md5,sha1,sha256,sha512,sm3,xxh3"
BLOCKS = "pmd5,psha1,psha256,psha512,psm3,pxxh3"

# name, operands, input ("file", "pipe", "trickle": a pipe of short writes), what is compared
CASES = [
    ("all kinds file", ["hash_mode=" + WHOLE + "," + BLOCKS, "bs=64K", "bs_count=3"], "file", "all"),
    ("all kinds pipe", ["hash_mode=" + WHOLE + "," + BLOCKS, "bs=64K", "bs_count=3"], "pipe", "all"),
    ("whole kinds trickle", ["hash_mode=" + WHOLE, "bs=16K", "bs_count=5"], "trickle", "stdout"),
    ("block kinds file one task", ["hash_mode=" + BLOCKS, "bs=32K", "conv=cal_one_task"], "file", "all"),
    ("block kinds trickle", ["hash_mode=" + BLOCKS, "bs=32K", "bs_count=2"], "trickle", "stdout"),
    ("md5 file", ["hash_mode=md5"], "file", "all"),
    ("sha1 file", ["hash_mode=sha1", "bs=4K"], "file", "all"),
    ("sha256 count", ["hash_mode=sha256", "bs=4K", "bs_count=2", "count=37"], "file", "all"),
    ("sha512 pipe", ["hash_mode=sha512", "bs=8K"], "pipe", "all"),
    ("sm3 file", ["hash_mode=sm3", "bs=1000"], "file", "all"),
    ("xxh3 file", ["hash_mode=xxh3", "bs=64K", "bs_count=1"], "file", "all"),
    ("xxh3 trickle", ["hash_mode=xxh3,pxxh3", "bs=4K"], "trickle", "stdout"),
    ("md5 sha256 skip", ["hash_mode=md5,sha256,psha1", "bs=4K", "skip=3"], "file", "all"),
    ("bcount file", ["bcount_mode=u8", "bs=64K"], "file", "all"),
    ("bcount pipe", ["bcount_mode=u8", "bs=16K", "bs_count=4"], "pipe", "all"),
    ("bcount one task", ["bcount_mode=u8", "bs=16K", "conv=cal_one_task"], "file", "all"),
    ("bcount trickle", ["bcount_mode=u8", "bs=16K"], "trickle", "stdout"),
    ("copy status ibs obs", ["of=OUT", "ibs=4096", "obs=10000", "status=md5,sha1"], "file", "all"),
    ("copy status pipe", ["of=OUT", "bs=64K", "status=md5"], "pipe", "stdout"),
    ("copy status sync", ["of=OUT", "bs=4096", "conv=sync", "status=sha1", "count=100"], "file", "all"),
    ("copy status trickle", ["of=OUT", "ibs=1000", "obs=3000", "status=md5,sha1"], "trickle", "stdout"),
]

SIZE = 3 * 1024 * 1024 + 12345


def trickle(p, data):
    # short writes of changing sizes: the reader sees short reads
    sizes = [1, 4095, 700, 65536, 3, 30000]
    off = i = 0
    try:
        while off < len(data):
            n = sizes[i % len(sizes)]
            p.stdin.write(data[off:off + n])
            p.stdin.flush()
            off += n
            i += 1
        p.stdin.close()
    except BrokenPipeError:
        pass


def run_case(tmp, ops, how, data, src):
    out = os.path.join(tmp, "out")
    if os.path.exists(out):
        os.unlink(out)
    args = [zvtest.ZVDD] + [o.replace("OUT", out) for o in ops]
    if how == "file":
        args.append("if=" + src)
        r = subprocess.run(args, capture_output=True, timeout=120)
        return r.returncode, r.stdout, r.stderr
    p = subprocess.Popen(args, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    if how == "pipe":
        stdout, stderr = p.communicate(data, timeout=120)
        return p.returncode, stdout, stderr
    got = {}

    def drain(name, f):
        got[name] = f.read()

    threads = [threading.Thread(target=trickle, args=(p, data)),
               threading.Thread(target=drain, args=("out", p.stdout)),
               threading.Thread(target=drain, args=("err", p.stderr))]
    for t in threads:
        t.start()
    for t in threads:
        t.join(120)
    p.wait(timeout=120)
    p.stdout.close()
    p.stderr.close()
    return p.returncode, got["out"], got["err"]


def transcript(tmp, data, src):
    parts = []
    for name, ops, how, what in CASES:
        code, stdout, stderr = run_case(tmp, ops, how, data, src)
        parts.append(b"== %s: %s (%s) exit %d\n" % (name.encode(), " ".join(ops).encode(), how.encode(), code))
        parts.append(b"-- stdout\n" + stdout)
        if what == "all":
            parts.append(b"-- stderr\n" + TIMES.sub(b"[T]", PROGRESS.sub(b"", stderr.replace(src.encode(), b"IN"))))
        parts.append(b"\n")
    return b"".join(parts)


class FrozenDigestOutputs(TmpDirCase):
    def test_outputs_stay_as_stored(self):
        data = pattern(SIZE, seed=23)
        src = self.path("in")
        write_file(src, data)
        got = transcript(self.tmp, data, src)
        got = got.replace(self.tmp.encode(), b"TMP")
        if os.environ.get("ZV_FROZEN_WRITE") == "1":
            with open(GOLDEN, "wb") as f:
                f.write(got)
        with open(GOLDEN, "rb") as f:
            want = f.read()
        if got != want:
            gl, wl = got.split(b"\n"), want.split(b"\n")
            for i, (a, b) in enumerate(zip(gl, wl)):
                if a != b:
                    self.fail("line %d differs:\n got  %r\n want %r" % (i + 1, a, b))
            self.fail("lengths differ: %d lines, stored %d" % (len(gl), len(wl)))


if __name__ == "__main__":
    unittest.main()
