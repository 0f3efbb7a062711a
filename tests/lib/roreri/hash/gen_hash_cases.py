#!/usr/bin/env python3
"""Writes hash_cases.inc: expected values of the checksums, table hashes,
RC4 and the random generators, computed by python3 (zlib, reference
implementations written here from the published algorithms and checked
against published vectors), xxhsum and openssl.  Run it from this folder
and commit the output."""
import random
import struct
import subprocess
import zlib

M32 = 0xffffffff
M64 = 0xffffffffffffffff


def rotl32(x, r):
    return ((x << r) | (x >> (32 - r))) & M32


def rotl64(x, r):
    return ((x << r) | (x >> (64 - r))) & M64


def one_at_a_time(b):
    if not b:
        return 0
    h = 0
    for c in b:
        h = (h + c) & M32
        h = (h + (h << 10)) & M32
        h ^= h >> 6
    h = (h + (h << 3)) & M32
    h ^= h >> 11
    h = (h + (h << 15)) & M32
    return h


def murmur2(b, seed=0x0badcafe):
    if not b:
        return 0
    m = 0x5bd1e995
    h = (seed ^ len(b)) & M32
    n = len(b) // 4
    for i in range(n):
        k = struct.unpack_from('<I', b, 4 * i)[0]
        k = (k * m) & M32
        k ^= k >> 24
        k = (k * m) & M32
        h = (h * m) & M32
        h ^= k
    t = b[4 * n:]
    if len(t) >= 3:
        h ^= t[2] << 16
    if len(t) >= 2:
        h ^= t[1] << 8
    if len(t) >= 1:
        h ^= t[0]
        h = (h * m) & M32
    h ^= h >> 13
    h = (h * m) & M32
    h ^= h >> 15
    return h


def siphash24(b, key=bytes(16)):
    k0, k1 = struct.unpack('<QQ', key)
    v = [0x736f6d6570736575 ^ k0, 0x646f72616e646f6d ^ k1, 0x6c7967656e657261 ^ k0, 0x7465646279746573 ^ k1]

    def rnd():
        v[0] = (v[0] + v[1]) & M64; v[1] = rotl64(v[1], 13); v[1] ^= v[0]; v[0] = rotl64(v[0], 32)
        v[2] = (v[2] + v[3]) & M64; v[3] = rotl64(v[3], 16); v[3] ^= v[2]
        v[0] = (v[0] + v[3]) & M64; v[3] = rotl64(v[3], 21); v[3] ^= v[0]
        v[2] = (v[2] + v[1]) & M64; v[1] = rotl64(v[1], 17); v[1] ^= v[2]; v[2] = rotl64(v[2], 32)

    full = len(b) // 8 * 8
    for i in range(0, full, 8):
        m = struct.unpack_from('<Q', b, i)[0]
        v[3] ^= m; rnd(); rnd(); v[0] ^= m
    last = (len(b) & 0xff) << 56
    for i, c in enumerate(b[full:]):
        last |= c << (8 * i)
    v[3] ^= last; rnd(); rnd(); v[0] ^= last
    v[2] ^= 0xff
    for _ in range(4):
        rnd()
    return v[0] ^ v[1] ^ v[2] ^ v[3]


# Published vector of the SipHash paper: key 00..0f, message 00..0e.
assert siphash24(bytes(range(15)), bytes(range(16))) == 0xa129ca6149be45e5


def fmix32(h):
    h ^= h >> 16
    h = (h * 0x85ebca6b) & M32
    h ^= h >> 13
    h = (h * 0xc2b2ae35) & M32
    h ^= h >> 16
    return h


def murmur3_x86_128(b, seed=0):
    c1, c2, c3, c4 = 0x239b961b, 0xab0e9789, 0x38b34ae5, 0xa1e38b93
    h1 = h2 = h3 = h4 = seed
    nb = len(b) // 16
    for i in range(nb):
        k1, k2, k3, k4 = struct.unpack_from('<IIII', b, 16 * i)
        k1 = (k1 * c1) & M32; k1 = rotl32(k1, 15); k1 = (k1 * c2) & M32; h1 ^= k1
        h1 = rotl32(h1, 19); h1 = (h1 + h2) & M32; h1 = (h1 * 5 + 0x561ccd1b) & M32
        k2 = (k2 * c2) & M32; k2 = rotl32(k2, 16); k2 = (k2 * c3) & M32; h2 ^= k2
        h2 = rotl32(h2, 17); h2 = (h2 + h3) & M32; h2 = (h2 * 5 + 0x0bcaa747) & M32
        k3 = (k3 * c3) & M32; k3 = rotl32(k3, 17); k3 = (k3 * c4) & M32; h3 ^= k3
        h3 = rotl32(h3, 15); h3 = (h3 + h4) & M32; h3 = (h3 * 5 + 0x96cd1c35) & M32
        k4 = (k4 * c4) & M32; k4 = rotl32(k4, 18); k4 = (k4 * c1) & M32; h4 ^= k4
        h4 = rotl32(h4, 13); h4 = (h4 + h1) & M32; h4 = (h4 * 5 + 0x32ac3b17) & M32
    tail = b[16 * nb:]
    t = tail + bytes(16 - len(tail))
    k1, k2, k3, k4 = struct.unpack('<IIII', t)
    n = len(tail)
    if n > 12:
        k4 = (k4 * c4) & M32; k4 = rotl32(k4, 18); k4 = (k4 * c1) & M32; h4 ^= k4
    if n > 8:
        k3 = (k3 * c3) & M32; k3 = rotl32(k3, 17); k3 = (k3 * c4) & M32; h3 ^= k3
    if n > 4:
        k2 = (k2 * c2) & M32; k2 = rotl32(k2, 16); k2 = (k2 * c3) & M32; h2 ^= k2
    if n > 0:
        k1 = (k1 * c1) & M32; k1 = rotl32(k1, 15); k1 = (k1 * c2) & M32; h1 ^= k1
    ln = len(b) & M32
    h1 ^= ln; h2 ^= ln; h3 ^= ln; h4 ^= ln
    h1 = (h1 + h2 + h3 + h4) & M32
    h2 = (h2 + h1) & M32; h3 = (h3 + h1) & M32; h4 = (h4 + h1) & M32
    h1, h2, h3, h4 = fmix32(h1), fmix32(h2), fmix32(h3), fmix32(h4)
    h1 = (h1 + h2 + h3 + h4) & M32
    h2 = (h2 + h1) & M32
    return h1, h2


def xxh64(b):
    out = subprocess.run(['xxhsum', '-H1', '-'], input=b, capture_output=True, check=True).stdout
    return int(out.split()[0], 16)


# Published XXH64 of the empty input with seed 0.
assert xxh64(b'') == 0xef46db3751d8e999


def rc4_stream(key_hex, n):
    bits = len(key_hex) * 4
    cipher = {40: '-rc4-40', 128: '-rc4'}[bits]
    args = ['openssl', 'enc', cipher, '-K', key_hex]
    out = subprocess.run(args + ['-nosalt', '-provider', 'legacy', '-provider', 'default'],
                         input=bytes(n), capture_output=True, check=True).stdout
    return out


def xorshift_seq(seed, n):
    x = (seed - 1) & M32
    r = []
    for _ in range(n):
        x ^= (x << 13) & M32
        x ^= x >> 17
        x ^= (x << 5) & M32
        r.append(x)
    return r


def rand31_seq(seed, n):
    s = seed
    w = []
    for _ in range(31):
        s = (s * 6364136223846793005 + 1) & M64
        w.append(s >> 32)
    w[0] |= 1
    i, j = 3, 0
    r = []
    for _ in range(n):
        w[i] = (w[i] + w[j]) & M32
        r.append(w[i] >> 1)
        i = (i + 1) % 31
        j = (j + 1) % 31
    return r


def main():
    rng = random.Random(20261217)
    datas = [b'', b'a', b'123456789', b'The quick brown fox jumps over the lazy dog']
    datas += [bytes(rng.randrange(256) for _ in range(n)) for n in list(range(1, 40)) + [63, 64, 65, 100, 257, 1000]]
    out = ['// Generated by gen_hash_cases.py; do not edit.']
    out.append('static const hash_case hash_cases[] = {')
    for d in datas:
        h1, h2 = murmur3_x86_128(d)
        out.append('    {"%s", 0x%08xu, 0x%08xu, 0x%08xu, 0x%016xull, 0x%016xull, 0x%016xull},' % (
            d.hex(), zlib.crc32(d), one_at_a_time(d), murmur2(d), siphash24(d), (h2 << 32) | h1, xxh64(d)))
    out.append('};')
    out.append('static const rc4_case rc4_cases[] = {')
    # RFC 6229: the 40-bit and the 128-bit key 01 02 03 ...
    for key in ['0102030405', '0102030405060708090a0b0c0d0e0f10']:
        s = rc4_stream(key, 4112)
        for off in (0, 16, 240, 256, 496, 512, 752, 768, 1008, 1024, 1520, 1536, 2032, 2048, 3056, 3072, 4080, 4096):
            out.append('    {"%s", %d, "%s"},' % (key, off, s[off:off + 16].hex()))
    out.append('};')
    seq = xorshift_seq(12345, 8)
    out.append('static const uint32_t xorshift_12345[] = {%s};' % ', '.join('0x%08xu' % v for v in seq))
    seq = xorshift_seq(0x811c9dc5 + 1, 4)
    out.append('static const uint32_t xorshift_unseeded[] = {%s};' % ', '.join('0x%08xu' % v for v in seq))
    seq = rand31_seq(42, 40)
    out.append('static const uint32_t rand31_42[] = {%s};' % ', '.join('0x%08xu' % v for v in seq))
    open('hash_cases.inc', 'w').write('\n'.join(out) + '\n')


if __name__ == '__main__':
    main()
