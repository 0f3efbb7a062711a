"""XTS-AES-256 of the engine (ZV_CRYPT_*) and of a device (alg=aes&key=),
against the XTS oracle of tests/support (tweaks in python, AES blocks by the
openssl command)."""
import hashlib
import os
import shutil
import subprocess
import tempfile
import unittest

import zvtest
from zvtest import TmpDirCase, read_file, run, strip_ansi, write_file
from xts_oracle import xts

MIB = 1 << 20
K = b"0123456789abcdefghijklmnopqrstuv"  # 32 characters: the engine key text
HEX = K.hex()                            # the same key as device key
ENC = {"ZV_CRYPT_NAME": "aes", "ZV_CRYPT_KEY": K.decode()}
DEC = dict(ENC, ZV_CRYPT_ENC="0")
NO_KEY_LINE = b"ZV_CRYPT_KEY is not set: a random key is used and never shown, the output cannot be decrypted"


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


if __name__ == "__main__":
    unittest.main()
