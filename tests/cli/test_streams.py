"""Standard input and output, pipes, FIFOs and /dev/fd/N are read and
written as dd does; GNU dd is the oracle for every case."""
import os
import shlex
import subprocess
import threading
import unittest

import zvtest
from zvtest import TmpDirCase, pattern, pipe_pieces, read_file, records, strip_ansi, write_file


def tool(name):
    return shlex.quote(zvtest.ZVDD) if name == "zvdd" else "dd"


def shell(script, stdin=None):
    return subprocess.run(["bash", "-c", script], stdin=stdin, capture_output=True, timeout=60)


class StdinSkipTest(TmpDirCase):
    def setUp(self):
        super().setUp()
        self.data = pattern(100000, seed=21)
        self.src = self.path("src")
        write_file(self.src, self.data)

    def both(self, ops, how):
        """stdout of zvdd and of dd with the source on standard input, as a
        file ("file") or through a pipe ("pipe")."""
        outs = []
        for name in ("zvdd", "dd"):
            cmd = "%s %s 2>/dev/null" % (tool(name), " ".join(ops))
            if how == "file":
                script = "%s < %s" % (cmd, shlex.quote(self.src))
            else:
                script = "cat %s | %s" % (shlex.quote(self.src), cmd)
            r = shell(script)
            self.assertEqual(r.returncode, 0, (name, ops, how))
            outs.append(r.stdout)
        return outs

    def test_skip_on_standard_input(self):
        cases = [["bs=1000", "skip=3"], ["bs=4096", "skip=5", "count=4"], ["bs=4096", "skip=10000", "iflag=skip_bytes"],
                 ["bs=512", "skip=1000", "iflag=skip_bytes", "count=7"], ["bs=1", "skip=99999"], ["bs=1000", "skip=200"]]
        for ops in cases:
            for how in ("file", "pipe"):
                with self.subTest(ops=ops, how=how):
                    z, d = self.both(ops, how)
                    self.assertEqual(len(z), len(d))
                    self.assertTrue(z == d)

    def test_shared_offset_sequences(self):
        write_file(self.path("ten"), b"0123456789")
        sequences = ["(T bs=1 skip=3 count=0; T bs=5) < ten",
                     "(T skip=1 count=1 bs=1; T skip=1 bs=1) < ten",
                     "(T bs=2 count=1; T bs=1 skip=2 iflag=skip_bytes count=3; T) < ten"]
        for seq in sequences:
            with self.subTest(seq=seq):
                got = []
                for name in ("zvdd", "dd"):
                    script = "cd %s && %s" % (shlex.quote(self.tmp), seq.replace("T", tool(name) + " 2>/dev/null"))
                    got.append(shell(script).stdout)
                self.assertEqual(got[0], got[1])

    def test_skip_bytes_on_a_slow_pipe(self):
        # every read counts even when short: dd skips fewer bytes
        for ops, pieces in ((["bs=4", "skip=3", "iflag=skip_bytes"], [b"ab", b"cdefgh"]),
                            (["bs=4", "skip=2"], [b"ab", b"cdefgh", b"ijk"])):
            with self.subTest(ops=ops):
                zc, zo, ze = pipe_pieces([zvtest.ZVDD, *ops], pieces)
                dc, do, _ = pipe_pieces(["dd", *ops], pieces)
                self.assertEqual((zc, dc), (0, 0), ze[-2000:])
                self.assertEqual(zo, do)

    def test_count_on_a_slow_pipe(self):
        # partial reads count as blocks; reaching count is success
        pieces = [b"abc", b"defg", b"hij", b"klmnop"]
        for ops in (["bs=4", "count=2"], ["bs=4", "count=3"], ["ibs=4", "obs=3", "count=3"]):
            with self.subTest(ops=ops):
                zc, zo, ze = pipe_pieces([zvtest.ZVDD, *ops], pieces)
                dc, do, de = pipe_pieces(["dd", *ops], pieces)
                self.assertEqual((zc, dc), (0, 0), ze[-2000:])
                self.assertEqual(zo, do)
                self.assertEqual(records(ze), records(de))

    def test_resume_from_a_pipe(self):
        for have in (0, 1, 4095, 4096, 99999):
            with self.subTest(have=have):
                out = self.path("out")
                write_file(out, self.data[:have])
                with open(self.src, "rb") as f:
                    r = subprocess.run(["bash", "-c", "cat | %s of=%s conv=resume bs=4096"
                                        % (tool("zvdd"), shlex.quote(out))],
                                       stdin=f, capture_output=True, timeout=60)
                self.assertEqual(r.returncode, 0, r.stderr[-2000:])
                self.assertTrue(read_file(out) == self.data)


class StdoutSeekTest(TmpDirCase):
    def test_seek_on_standard_output_to_a_file(self):
        write_file(self.path("src"), pattern(10000, seed=22))
        for redirect, old in ((">", b""), ("1<>", b"X" * 30000), ("1<>", b"short")):
            with self.subTest(redirect=redirect, old=len(old)):
                got = []
                for name in ("zvdd", "dd"):
                    out = self.path("out_" + name)
                    write_file(out, old)
                    r = shell("cd %s && %s if=src bs=1000 seek=3 %s%s"
                              % (shlex.quote(self.tmp), tool(name), redirect, shlex.quote(out)))
                    self.assertEqual(r.returncode, 0, r.stderr[-2000:])
                    got.append(read_file(out))
                self.assertEqual(got[0], got[1])

    def test_notrunc_on_standard_output(self):
        # "> file" after the shell wrote a head: the output goes on from the
        # head's end; "1<>" patches in place; ">>" appends; a pipe passes it
        # on.  of=/dev/stdout only from offset 0 without seek= (dd reopens
        # that path and writes at absolute offsets).
        old = b"hello world, the old contents\n"
        cases = [
            ("{ printf head; %s; } > out", ""),
            ("%s 1<>out", ""),
            ("%s 1<>out", "bs=2 seek=3"),
            ("%s 1<>out", "of=/dev/stdout"),
            ("%s >>out", ""),
            ("%s | cat > out", ""),
        ]
        for form, ops in cases:
            with self.subTest(form=form, ops=ops):
                got = []
                for name in ("zvdd", "dd"):
                    write_file(self.path("out"), old)
                    cmd = "printf 'I WANT' | %s conv=notrunc %s" % (tool(name), ops)
                    r = shell("cd %s && %s" % (shlex.quote(self.tmp), form % cmd))
                    self.assertEqual(r.returncode, 0, r.stderr[-2000:])
                    got.append(read_file(self.path("out")))
                self.assertEqual(got[0], got[1])

    def test_seek_on_a_pipe_is_refused(self):
        write_file(self.path("src"), b"0123456789")
        r = shell("%s if=%s bs=2 seek=1 | cat" % (tool("zvdd"), shlex.quote(self.path("src"))))
        self.assertEqual(r.stdout, b"")
        r = shell("%s if=%s bs=2 seek=1 | cat; exit ${PIPESTATUS[0]}"
                  % (tool("zvdd"), shlex.quote(self.path("src"))))
        self.assertEqual(r.returncode, 1)
        self.assertIn(b"'standard output': cannot seek: Illegal seek", strip_ansi(r.stderr))


class FifoAndFdTest(TmpDirCase):
    def setUp(self):
        super().setUp()
        self.data = pattern(300000, seed=23)
        self.src = self.path("src")
        write_file(self.src, self.data)

    def test_fifo_on_both_ends(self):
        for end in ("if", "of"):
            with self.subTest(end=end):
                fifo = self.path("fifo_" + end)
                os.mkfifo(fifo)
                out = self.path("out_" + end)
                got = {}

                def peer():
                    if end == "if":
                        with open(fifo, "wb") as f:
                            f.write(self.data)
                    else:
                        with open(fifo, "rb") as f:
                            got["data"] = f.read()

                t = threading.Thread(target=peer)
                t.start()
                args = ["if=" + fifo, "of=" + out] if end == "if" else ["if=" + self.src, "of=" + fifo]
                r = zvtest.run(*args, "bs=4096")
                t.join(timeout=60)
                self.assertEqual(r.returncode, 0, r.stderr[-2000:])
                self.assertTrue((read_file(out) if end == "if" else got["data"]) == self.data)

    def test_process_substitution_and_dev_fd(self):
        src = shlex.quote(self.src)
        cases = [
            ("if=<(cat %s) of={out}" % src, self.data),
            ("if=<(cat %s) of={out} bs=1000 skip=7" % src, self.data[7000:]),
            ("if=%s of=>(cat > {out})" % src, self.data),
            ("if=/dev/fd/3 of={out} 3<%s" % src, self.data),
            ("if=/dev/fd/3 of={out} bs=1000 skip=2 3< <(cat %s)" % src, self.data[2000:]),
        ]
        for ops, want in cases:
            with self.subTest(ops=ops):
                out = self.path("out")
                if os.path.exists(out):
                    os.unlink(out)
                r = shell("%s %s; rc=$?; wait; exit $rc" % (tool("zvdd"), ops.format(out=shlex.quote(out))))
                self.assertEqual(r.returncode, 0, r.stderr[-2000:])
                for _ in range(200):
                    if os.path.exists(out) and os.path.getsize(out) >= len(want):
                        break
                    threading.Event().wait(0.02)
                self.assertTrue(read_file(out) == want)

    def test_special_devices_keep_working(self):
        r = zvtest.run("if=/dev/zero", "of=/dev/null", "bs=4096", "count=5", "skip=3")
        self.assertEqual(r.returncode, 0, r.stderr[-2000:])
        self.assertEqual(records(r.stderr), ["5+0 records in", "5+0 records out"])


if __name__ == "__main__":
    unittest.main()
