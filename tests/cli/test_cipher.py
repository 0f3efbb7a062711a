"""XTS-AES-256 of the engine (ZV_CRYPT_*) and of a device (alg=aes&key=),
against the XTS oracle of tests/support (tweaks in python, AES blocks by the
openssl command)."""
import fcntl
import hashlib
import os
import shutil
import signal
import struct
import subprocess
import tempfile
import termios
import time
import unittest

import zvtest
from zvtest import TmpDirCase, read_file, run, strip_ansi, write_file
from xts_oracle import xts
from zvsd_standin import Running

MIB = 1 << 20
K = b"0123456789abcdefghijklmnopqrstuv"  # 32 characters: the engine key text
HEX = K.hex()                            # the same key as device key
ENC = {"ZV_CRYPT_NAME": "aes", "ZV_CRYPT_KEY": K.decode()}
DEC = dict(ENC, ZV_CRYPT_ENC="0")
NO_KEY_LINE = b"ZV_CRYPT_KEY is not set: a random key is used and never shown, the output cannot be decrypted"
STOPPED = 8


def clean_env():
    """The environment without any ZV_CRYPT_* of the caller."""
    return {k: v for k, v in os.environ.items() if not k.startswith("ZV_CRYPT_")}


def zv(*args, env=None, stdin=None):
    e = clean_env()
    if env:
        e.update(env)
    return subprocess.run([zvtest.ZVDD, *args], input=stdin, capture_output=True, env=e, timeout=120)


PLAIN = os.urandom(10 * MIB + 1024)  # p: 10 MiB + 1024 bytes
WANT = []                            # c: its encryption by the oracle, made once


class CipherCase(TmpDirCase):
    @classmethod
    def setUpClass(cls):
        base = os.environ.get("ZV_TEST_TMP")
        if base:
            os.makedirs(base, exist_ok=True)
        cls.shared = tempfile.mkdtemp(dir=base)
        cls.plain = PLAIN
        cls.p = os.path.join(cls.shared, "p")
        write_file(cls.p, cls.plain)
        if not WANT:
            WANT.append(xts("enc", K, PLAIN))
        cls.want = WANT[0]

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.shared)

    def ok(self, r):
        self.assertEqual(r.returncode, 0, strip_ansi(r.stderr)[-2000:])
        return strip_ansi(r.stderr)


class EngineCipher(CipherCase):
    def test_round_trip_equals_oracle(self):
        c, d = self.path("c"), self.path("d")
        err = self.ok(zv("if=" + self.p, "of=" + c, "bs=1M", env=ENC))
        self.assertIn(b"ZV_CRYPT_NAME=aes\n", err)
        self.assertNotIn(b"ZV_CRYPT_ENC", err)
        self.assertEqual(read_file(c), self.want)
        err = self.ok(zv("if=" + c, "of=" + d, "bs=1M", env=DEC))
        self.assertIn(b"ZV_CRYPT_ENC=0\n", err)
        self.assertEqual(subprocess.run(["cmp", self.p, d]).returncode, 0)

    def test_tail_of_an_odd_length_stays_plain(self):
        plain = self.plain[: 10 * MIB + 1000]
        p, c, d = self.path("p"), self.path("c"), self.path("d")
        write_file(p, plain)
        self.ok(zv("if=" + p, "of=" + c, "bs=1M", env=ENC))
        got = read_file(c)
        self.assertEqual(got, xts("enc", K, plain))
        self.assertEqual(got[-8:], plain[-8:])
        self.ok(zv("if=" + c, "of=" + d, "bs=1M", env=DEC))
        self.assertEqual(read_file(d), plain)

    def test_pipe_in_small_pieces_gives_the_file_result(self):
        # short reads of a pipe are refilled to whole blocks: the units do
        # not depend on how the writer chunked its data
        c, d = self.path("c"), self.path("d")
        e = clean_env()
        e.update(ENC)
        with open(self.path("err"), "wb") as err:
            proc = subprocess.Popen([zvtest.ZVDD, "of=" + c, "bs=1M"], stdin=subprocess.PIPE,
                                    stdout=subprocess.DEVNULL, stderr=err, env=e)
            for i in range(0, len(self.plain), 1000):
                proc.stdin.write(self.plain[i:i + 1000])
                proc.stdin.flush()
            proc.stdin.close()
            rc = proc.wait(timeout=120)
        self.assertEqual(rc, 0, strip_ansi(read_file(self.path("err")))[-2000:])
        self.assertEqual(read_file(c), self.want)
        self.ok(zv("if=" + c, "of=" + d, "bs=1M", env=DEC))
        self.assertEqual(read_file(d), self.plain)

    def test_resume_goes_on_with_the_same_bytes(self):
        # an encrypted output that ends inside a block: conv=resume reads
        # that block again, enciphers it as read and writes the part the
        # output lacks (the device cipher needs whole units)
        cases = [("engine", 3 * MIB + 1000), ("engine", 3 * MIB + 1024), ("device", 3 * MIB + 1024)]
        for form, have in cases:
            with self.subTest(form=form, have=have):
                c = self.path("c")
                write_file(c, self.want[:have])
                dst = c if form == "engine" else c + "?alg=aes&key=" + HEX
                self.ok(zv("if=" + self.p, "of=" + dst, "conv=resume", "bs=1M", env=ENC if form == "engine" else None))
                self.assertTrue(read_file(c) == self.want)

    def test_refused_setups_exit_1(self):
        x = self.path("x")
        long_key = "k" * 5000
        cases = [({"ZV_CRYPT_NAME": "des", "ZV_CRYPT_KEY": "abc"}, b"cipher_bs_open [des] failed"),
                 ({"ZV_CRYPT_NAME": "AES"}, b"cipher_bs_open [AES] failed"),
                 (dict(ENC, ZV_CRYPT_ENC="yes"), b"ZV_CRYPT_ENC=yes error: not a decimal integer"),
                 (dict(ENC, ZV_CRYPT_ENC=""), b"ZV_CRYPT_ENC= error"),
                 ({"ZV_CRYPT_NAME": "aes", "ZV_CRYPT_KEY": long_key}, b"the key text is too long")]
        for env, msg in cases:
            with self.subTest(env=env.get("ZV_CRYPT_ENC", env["ZV_CRYPT_NAME"])):
                r = zv("if=" + self.p, "of=" + x, "count=1", env=env)
                self.assertEqual(r.returncode, 1)
                self.assertIn(msg, strip_ansi(r.stderr))
                self.assertNotIn(long_key.encode(), r.stderr + r.stdout)
                self.assertFalse(os.path.exists(x) and os.path.getsize(x) > 0)

    def test_without_key_a_random_key_each_run(self):
        p = self.path("p")
        write_file(p, self.plain[:64 * 1024])
        outs = []
        for name in ("a", "b"):
            err = self.ok(zv("if=" + p, "of=" + self.path(name), env={"ZV_CRYPT_NAME": "aes"}))
            self.assertIn(NO_KEY_LINE, err)
            outs.append(read_file(self.path(name)))
        self.assertNotEqual(outs[0], outs[1])
        self.assertNotEqual(outs[0], self.plain[:64 * 1024])

    def test_digests_hash_mode_plain_status_written(self):
        # hash mode reads through the layer: the cipher is opened, not used
        r = zv("if=" + self.p, "hash_mode=md5", env=ENC)
        self.ok(r)
        self.assertIn(("MD5: " + hashlib.md5(self.plain).hexdigest()).encode(), strip_ansi(r.stdout + r.stderr))
        # status=md5 digests what was written, for both forms of the cipher
        want = hashlib.md5(self.want).hexdigest().encode()
        for ops, env in ((["of=" + self.path("c")], ENC), (["of=" + self.path("c2") + "?alg=aes&key=" + HEX], None)):
            with self.subTest(ops=ops):
                r = zv("if=" + self.p, "bs=1M", "status=md5", *ops, env=env)
                self.ok(r)
                self.assertIn(b"MD5: " + want, strip_ansi(r.stdout))


ZVDD_FAULT = os.environ.get("ZVDD_FAULT") or os.path.join(os.path.dirname(zvtest.ZVDD), "zvdd_fault")


@zvtest.needs_test_build(zvtest.FAULT_ONLY)
class CipherUnderFaults(CipherCase):
    """A copy through a cipher writes each block on a thread of its own while
    the next one is read and run through the cipher.  Under failing writes
    and reads, retries and counts it must end, report and leave the output
    exactly as the same copy without a cipher does (the output then holding
    the encryption of those bytes)."""

    CIPHERS = ("none", "engine", "device")

    def fault_start(self, src, out, extra, cipher):
        env, dst = {}, out
        if cipher == "engine":
            env = ENC
        elif cipher == "device":
            dst = out + ("&" if "?" in out else "?") + "alg=aes&key=" + HEX
        e = clean_env()
        e.update(env)
        return subprocess.Popen([ZVDD_FAULT, "if=" + src, "of=" + dst, "bs=1M", *extra],
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=e)

    def enc_of(self, data):
        """The encryption of data (a copy of the input with some blocks
        filled): the oracle's result for the input where the data is the
        input, the oracle run on the rest."""
        out = bytearray()
        for at in range(0, len(data), MIB):
            piece = data[at:at + MIB]
            same = piece == self.plain[at:at + len(piece)]
            out += self.want[at:at + len(piece)] if same else xts("enc", K, piece, at // 512)
        return bytes(out)

    def test_faults_end_as_without_a_cipher(self):
        werr = f"{3 * MIB + 4096}:512:-250"
        retry = ["retry_open=1", "retry_delay_seconds=1"]  # two reopens, then the error stands
        cases = [
            # name, input (fault options or None), output fault options, operands
            ("write error", None, "werr=" + werr, retry),
            ("write error on the first open, retried", None, "werr=" + werr + ":1", retry),
            ("read error", f"rerr={5 * MIB}:512:-250", None, retry),
            ("read error on the first open, retried", f"rerr={5 * MIB}:512:-250:1", None, retry),
            ("count", None, None, ["count=4"]),
            ("short input", "end=" + str(6 * MIB + 512), None, []),
        ]
        for name, in_q, out_q, extra in cases:
            # the three forms of a case run side by side (their retries wait)
            runs = {}
            for cipher in self.CIPHERS:
                out = self.path(f"o_{cipher}")
                if os.path.exists(out):
                    os.unlink(out)
                src = f"dev://fault_disk?file={self.p}&{in_q}" if in_q else self.p
                dst = f"dev://fault_disk?file={out}&{out_q}" if out_q else out
                runs[cipher] = (out, self.fault_start(src, dst, extra, cipher))
            outs = {}
            for cipher in self.CIPHERS:
                with self.subTest(name, cipher=cipher):
                    out, p = runs[cipher]
                    _, err = p.communicate(timeout=120)
                    text = strip_ansi(err)
                    outs[cipher] = (p.returncode, zvtest.records(err), read_file(out))
                    code, recs, data = outs[cipher]
                    base_code, base_recs, base_data = outs["none"]
                    self.assertEqual((code, recs), (base_code, base_recs), text[-2000:])
                    self.assertEqual(len(data), len(base_data))
                    if cipher != "none":
                        self.assertEqual(data, self.enc_of(base_data))
            self.assertGreater(len(outs["none"][2]), 0, name)


    def test_stop_during_a_delayed_write(self):
        # the third block's write takes 1.5 s, which a signal does not
        # shorten; the stop comes during it.  The write ends before the run
        # closes its ends, counts as written, and the run ends stopped with
        # the records and bytes of the copy without a cipher
        dst_q = f"wdelay={2 * MIB + 4096}:1500"
        runs = {}
        for cipher in self.CIPHERS:
            out, trace = self.path(f"o_{cipher}"), self.path(f"t_{cipher}")
            dst = f"dev://fault_disk?file={out}&trace={trace}&{dst_q}"
            runs[cipher] = (out, trace, self.fault_start(self.p, dst, [], cipher))
        deadline = time.monotonic() + 60
        for cipher in self.CIPHERS:
            _, trace, p = runs[cipher]
            while b"wdelay" not in (read_file(trace) if os.path.exists(trace) else b""):
                self.assertLess(time.monotonic(), deadline, "the delayed write never began")
                time.sleep(0.01)
        for cipher in self.CIPHERS:
            runs[cipher][2].send_signal(signal.SIGTERM)
        outs = {}
        for cipher in self.CIPHERS:
            with self.subTest(cipher=cipher):
                out, _, p = runs[cipher]
                _, err = p.communicate(timeout=60)
                self.assertEqual(p.returncode, STOPPED, strip_ansi(err)[-2000:])
                outs[cipher] = (zvtest.records(err), read_file(out))
                recs, data = outs[cipher]
                self.assertEqual(recs, outs["none"][0])
                self.assertEqual(len(data), 3 * MIB)
                if cipher != "none":
                    self.assertEqual(data, self.enc_of(outs["none"][1]))


def stop_env(cipher):
    """The environment of a run that a test stops and times: the cipher's,
    and (under ThreadSanitizer) no pause of the sanitizer's own at exit."""
    env = dict(clean_env(), **(ENC if cipher == "engine" else {}))
    env["TSAN_OPTIONS"] = os.environ.get("TSAN_OPTIONS", "") + ":atexit_sleep_ms=0"
    return env


def pipe_fill(fd):
    """Bytes waiting in a pipe."""
    return struct.unpack("i", fcntl.ioctl(fd, termios.FIONREAD, b"\0\0\0\0"))[0]


class CipherStops(CipherCase):
    """A stop ends a copy through a cipher whose output blocks (a FIFO whose
    reader does not read, a full pipe) as it ends the copy without one: the
    stopped status soon after the signal, and records that count only the
    blocks whose write ended."""

    def start(self, cipher, kind, n):
        """Starts a copy of the input into a held output of kind "fifo" or
        "pipe"; (process, read end of the output)."""
        env = stop_env(cipher)
        if kind == "fifo":
            fifo = self.path(f"fifo{n}")
            os.mkfifo(fifo)
            r = os.open(fifo, os.O_RDONLY | os.O_NONBLOCK)
            dst, stdout = fifo, subprocess.DEVNULL
        else:
            r, stdout = os.pipe()
            dst = "/dev/stdout"
        self.addCleanup(os.close, r)
        ops = ["if=" + self.p, "bs=1M"]
        if cipher == "device":
            ops.append("of=" + dst + "?alg=aes&key=" + HEX)
        elif kind == "fifo":
            ops.append("of=" + dst)
        with open(self.path(f"err{n}"), "wb") as err:
            p = subprocess.Popen([zvtest.ZVDD, *ops], stdout=stdout, stderr=err, env=env)
        if kind == "pipe":
            os.close(stdout)
        self.addCleanup(lambda: p.poll() is None and (p.kill(), p.wait()))
        return p, r

    def test_stop_reaches_a_blocked_write(self):
        cases = [(cipher, kind, sig) for kind in ("fifo", "pipe") for cipher in ("none", "engine", "device")
                 for sig in (signal.SIGTERM, signal.SIGINT)]
        runs = [self.start(cipher, kind, n) for n, (cipher, kind, _) in enumerate(cases)]
        # every output full: the writes block
        deadline = time.monotonic() + 60
        for p, r in runs:
            while pipe_fill(r) < 65536 and p.poll() is None and time.monotonic() < deadline:
                time.sleep(0.01)
        time.sleep(0.5)
        sent = []
        for (p, _), (_, _, sig) in zip(runs, cases):
            p.send_signal(sig)
            sent.append(time.monotonic())
        recs = {}
        for n, ((p, _), (cipher, kind, sig), at) in enumerate(zip(runs, cases, sent)):
            with self.subTest(cipher=cipher, kind=kind, sig=sig.name):
                try:
                    p.wait(timeout=max(0.1, at + 2 - time.monotonic()))
                except subprocess.TimeoutExpired:
                    self.fail("still running 2 s after the signal")
                err = read_file(self.path(f"err{n}"))
                self.assertEqual(p.returncode, STOPPED, strip_ansi(err)[-2000:])
                recs[cipher, kind, sig] = zvtest.records(err)
                self.assertEqual(recs[cipher, kind, sig], recs["none", kind, sig])


    def test_stop_reaches_a_stalled_remote_output(self):
        # the remote file service stops reading at the first write: the
        # copy waits on the connection (its read time-out is long)
        root = self.path("root")
        os.mkdir(root)
        sd = Running(root, "--login", "key", "--proto-byte", "2", "--user", "alice", "--password", "pw",
                     "--stall-write")
        self.addCleanup(sd.close)
        url = "zvp://alice:pw@127.0.0.1:%d/up%%d.img?pack=none&read_timeout=60" % sd.port
        for n, cipher in enumerate(("none", "engine", "device")):
            with self.subTest(cipher=cipher):
                stalls = sum(1 for r in sd.records() if r.get("ev") == "stall")
                dst = url % n + ("&alg=aes&key=" + HEX if cipher == "device" else "")
                env = stop_env(cipher)
                p = subprocess.Popen([zvtest.ZVDD, "if=" + self.p, "of=" + dst, "bs=1M"], stdout=subprocess.DEVNULL,
                                     stderr=subprocess.PIPE, env=env)
                self.addCleanup(lambda p=p: p.poll() is None and (p.kill(), p.wait()))
                deadline = time.monotonic() + 60
                while sum(1 for r in sd.records() if r.get("ev") == "stall") == stalls:
                    self.assertLess(time.monotonic(), deadline, "no write reached the service")
                    time.sleep(0.02)
                time.sleep(0.3)
                p.send_signal(signal.SIGTERM)
                at = time.monotonic()
                try:
                    _, err = p.communicate(timeout=2)
                except subprocess.TimeoutExpired:
                    self.fail("still running 2 s after the signal")
                self.assertLess(time.monotonic() - at, 2)
                self.assertEqual(p.returncode, STOPPED, strip_ansi(err)[-2000:])
                self.assertEqual(zvtest.records(err), ["0+0 records in", "0+0 records out"])


class CipherOneFile(CipherCase):
    """Input and output one file (conv=notrunc): the copy reads each block
    only after the one before it is written, as dd does, so a run whose
    output is ahead of its input by less than two blocks gives the same
    bytes every time."""

    def test_same_bytes_as_block_after_block(self):
        base = zvtest.pattern(32 * MIB, 45)
        cases = [("ahead by one block", 0, 1, 16), ("in place", 2, 2, 8)]
        for name, skip, seek, count in cases:
            for form in ("engine", "device"):
                with self.subTest(name, form=form):
                    # the oracle: block after block, each read after the
                    # write before it; the engine's tweak is the input
                    # offset, the device's the output offset
                    want = bytearray(base)
                    for k in range(count):
                        src = bytes(want[(skip + k) * MIB:(skip + k + 1) * MIB])
                        unit = ((skip if form == "engine" else seek) + k) * MIB // 512
                        want[(seek + k) * MIB:(seek + k + 1) * MIB] = xts("enc", K, src, unit)
                    s = self.path("s.img")
                    out = s if form == "engine" else s + "?alg=aes&key=" + HEX
                    for run_no in range(5):
                        write_file(s, base)
                        self.ok(zv("if=" + s, "of=" + out, "conv=notrunc", "bs=1M", f"skip={skip}", f"seek={seek}",
                                   f"count={count}", env=ENC if form == "engine" else None))
                        self.assertTrue(read_file(s) == want, f"run {run_no}: other bytes")


class DeviceCipher(CipherCase):
    def test_device_form_equals_engine_form(self):
        c2, d2 = self.path("c2"), self.path("d2")
        self.ok(zv("if=" + self.p, "of=" + c2 + "?alg=aes&key=" + HEX, "bs=1M"))
        self.assertEqual(read_file(c2), self.want)
        self.ok(zv("if=" + c2 + "?alg=aes&key=" + HEX, "of=" + d2, "bs=1M"))
        self.assertEqual(read_file(d2), self.plain)

    def test_default_key_zero_or_setting(self):
        plain = self.plain[:MIB]
        p = self.path("p")
        write_file(p, plain)
        conf = self.path("conf")
        os.mkdir(conf)
        other = bytes(range(100, 132))
        write_file(os.path.join(conf, "zv_client.ini"), b"[conf]\ncrypt_key=" + other.hex().encode() + b"\n")
        empty = self.path("empty")
        os.mkdir(empty)
        cases = [(empty, b"all-zero", bytes(32)), (conf, b"crypt_key setting's", other)]
        for conf_dir, which, key in cases:
            with self.subTest(which=which):
                out = self.path("o")
                err = self.ok(zv("if=" + p, "of=" + out + "?alg=aes", "bs=1M", env={"ZV_ENV_CONF_DIR": conf_dir}))
                self.assertIn(b"warning: alg=aes without key=, the " + which + b" key is used", err)
                self.assertEqual(read_file(out), xts("enc", key, plain))
                self.assertNotIn(other.hex().encode(), err)

    def test_uneven_pipe_reads_are_whole_units(self):
        # a writer that hands over its data in pieces that are no whole
        # units, pausing between them: the reads are gathered into whole
        # units before the cipher, as the bytes come
        plain = self.plain[:MIB]
        for piece in (1000, 4097):
            with self.subTest(piece=piece):
                o = self.path("o")
                with open(self.path("err"), "wb") as err:
                    p = subprocess.Popen([zvtest.ZVDD, "of=" + o + "?alg=aes&key=" + HEX, "bs=64k"],
                                         stdin=subprocess.PIPE, stdout=subprocess.DEVNULL, stderr=err, env=clean_env())
                    try:
                        for i in range(0, len(plain), piece):
                            p.stdin.write(plain[i:i + piece])
                            p.stdin.flush()
                            time.sleep(0.001)
                        p.stdin.close()
                    except BrokenPipeError:
                        pass  # the run failed: its status says why
                    rc = p.wait(timeout=120)
                self.assertEqual(rc, 0, strip_ansi(read_file(self.path("err")))[-2000:])
                self.assertEqual(read_file(o), self.want[:MIB])
                back = zv("if=" + o + "?alg=aes&key=" + HEX, "of=/dev/stdout")
                self.assertEqual(back.stdout, plain)

    def test_unaligned_length_refused(self):
        r = zv("if=" + self.p, "of=" + self.path("o") + "?alg=aes&key=" + HEX, "bs=1000", "count=2")
        self.assertNotEqual(r.returncode, 0)
        self.assertIn(b"len=1000 crypt must 512 alignment", strip_ansi(r.stderr))

    def test_clear_writes_encrypted_zeros(self):
        w = self.path("w")
        with open(w, "wb") as f:
            f.truncate(MIB)
        self.ok(zv("of=" + w + "?alg=aes&key=" + HEX, "clear_mode=0"))
        self.assertEqual(read_file(w), xts("enc", K, bytes(MIB)))
        back = self.path("back")
        self.ok(zv("if=" + w + "?alg=aes&key=" + HEX, "of=" + back))
        self.assertEqual(read_file(back), bytes(MIB))

    def test_sync_and_diff_onto_an_encrypted_end(self):
        # an encrypted copy is never served by chained pieces: sync rewrites
        # only the changed units through the cipher, and diff sees no change
        plain = bytearray(self.plain[:4 * MIB])
        p, c = self.path("p"), self.path("c")
        write_file(p, bytes(plain))
        enc = c + "?alg=aes&key=" + HEX
        self.ok(zv("if=" + p, "of=" + enc))
        for off in (1000, 3 * MIB + 7):
            plain[off] ^= 0xFF
        write_file(p, bytes(plain))
        self.ok(zv("if=" + p, "of=" + enc, "sync_mode=auto"))
        self.assertEqual(read_file(c), xts("enc", K, bytes(plain)))
        r = zv("if=" + p, "of=" + enc, "diff_mode=bs")
        self.assertEqual(r.returncode, 0, strip_ansi(r.stderr)[-2000:])
        self.assertIn(b"diff_same=[YES]", strip_ansi(r.stdout + r.stderr))


if __name__ == "__main__":
    unittest.main()
