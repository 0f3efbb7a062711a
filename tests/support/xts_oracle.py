#!/usr/bin/env python3
"""XTS-AES-256 over 512-byte units, as an independent oracle.

    xts_oracle.py enc|dec|cdec KEYFILE INFILE OUTFILE [FIRST_UNIT]

KEYFILE holds 32 bytes (one key for data and tweak) or 64 bytes (data key,
then tweak key).  The tweaks and their multiplications by x are computed
here; the AES blocks go through `openssl enc -aes-256-ecb -nopad`, two runs
per call.  The last len % 16 bytes are copied unchanged.

cdec decrypts with python3-cryptography's XTS instead, unit by unit, the
64-byte key made of the 32-byte key twice (it refuses equal halves only for
encryption); whole 512-byte units only.
"""
import subprocess
import sys

UNIT = 512
MASK = (1 << 128) - 1


def _ecb(key, data, decrypt=False):
    if not data:
        return b""
    cmd = ["openssl", "enc", "-aes-256-ecb", "-nopad", "-K", key.hex()]
    if decrypt:
        cmd.append("-d")
    out = subprocess.run(cmd, input=data, stdout=subprocess.PIPE, check=True).stdout
    if len(out) != len(data):
        raise RuntimeError("openssl returned %d bytes for %d" % (len(out), len(data)))
    return out


def _xor(a, b):
    return (int.from_bytes(a, "little") ^ int.from_bytes(b, "little")).to_bytes(len(a), "little")


def xts(mode, key, data, first_unit=0):
    data_key, tweak_key = (key, key) if len(key) == 32 else (key[:32], key[32:64])
    nblocks = len(data) // 16
    body, tail = data[: nblocks * 16], data[nblocks * 16:]
    nunits = (nblocks + 31) // 32
    tweaks = b"".join(((first_unit + u) & ((1 << 64) - 1)).to_bytes(16, "little") for u in range(nunits))
    enc_tweaks = _ecb(tweak_key, tweaks)
    # whitening value j of every unit at once: the tweaks as 128-bit lanes
    # of one integer, multiplied by x lane by lane
    lanes = 128 * nunits
    high = int.from_bytes(b"\x00" * 15 + b"\x80", "little")
    high = int.from_bytes(high.to_bytes(16, "little") * nunits, "little")
    t = int.from_bytes(enc_tweaks, "little")
    white = bytearray(nunits * UNIT)
    for j in range(32):
        tb = t.to_bytes(lanes // 8, "little")
        for b in range(16):
            white[16 * j + b::UNIT] = tb[b::16]
        carry = (t & high) >> 127
        t = ((t & ~high) << 1) ^ (carry * 0x87)
    white = bytes(white[: nblocks * 16])
    mid = _ecb(data_key, _xor(body, white), decrypt=(mode == "dec"))
    return _xor(mid, white) + tail


def cryptography_dec(key, data, first_unit=0):
    from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes
    if len(key) == 32:
        key = key + key
    out = bytearray()
    for u in range(len(data) // UNIT):
        tweak = ((first_unit + u) & ((1 << 64) - 1)).to_bytes(16, "little")
        d = Cipher(algorithms.AES(key), modes.XTS(tweak)).decryptor()
        out += d.update(data[UNIT * u: UNIT * (u + 1)]) + d.finalize()
    return bytes(out)


def main(argv):
    if len(argv) not in (5, 6) or argv[1] not in ("enc", "dec", "cdec"):
        sys.stderr.write(__doc__)
        return 2
    with open(argv[2], "rb") as f:
        key = f.read()
    if len(key) not in (32, 64):
        sys.stderr.write("key file must hold 32 or 64 bytes\n")
        return 2
    with open(argv[3], "rb") as f:
        data = f.read()
    unit = int(argv[5]) if len(argv) == 6 else 0
    with open(argv[4], "wb") as f:
        if argv[1] == "cdec":
            f.write(cryptography_dec(key, data, unit))
        else:
            f.write(xts(argv[1], key, data, unit))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
