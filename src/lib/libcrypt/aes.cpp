// AES with four 256-entry 32-bit round tables per direction, the S-box and
// inverse S-box as last-round tables, and the round constants; every table is
// derived from the field arithmetic at compile time.
#include "libcrypt/aes.h"

#include <cstring>

namespace {

// Builds the cipher's lookup tables during compilation, then uses them to expand keys and to run
// single 16-byte blocks in either direction. The field helpers feed make_tables, whose constant
// result T is the only state the functions share. A key setup call must fill an aes_key before a
// block call reads it, and its direction must match: aes_block_dec needs a schedule from
// key_expand_dec, and nothing in the struct records which kind it holds. State and key words are
// columns with the first byte in the top bits, a layout that loads, stores, tables and schedules
// all rely on.
constexpr uint8_t gf_xtime(uint8_t a)
{
    // A bit shifted out of the top is folded back as 0x1b: 0x80 becomes 0x100, then 0x1b after the
    // XOR and the cast.
    return static_cast<uint8_t>((a << 1) ^ ((a & 0x80) != 0 ? 0x1b : 0));
}

// Shift-and-add multiplication with XOR as the addition. For 0x63 times 3, r becomes 0x63, a
// doubles to 0xc6, and r ends as 0xa5.
constexpr uint8_t gf_mul(uint8_t a, uint8_t b)
{
    uint8_t r = 0;
    while (b != 0) {
        if ((b & 1) != 0)
            r ^= a;
        a = gf_xtime(a);
        b >>= 1;
    }
    return r;
}

constexpr uint32_t ror8(uint32_t w)
{
    return (w >> 8) | (w << 24);
}

struct aes_tables {
    uint8_t sbox[256];
    uint8_t isbox[256];
    uint32_t te[4][256];
    uint32_t td[4][256];
    uint32_t rcon[10];
};

constexpr aes_tables make_tables()
{
    aes_tables t{};
    // powers and logarithms of the generator 3
    uint8_t exp[256] = {};
    uint8_t log[256] = {};
    uint8_t x = 1;
    // Stops at 255 because the nonzero bytes form one cycle of that length; log[0] is never set,
    // as zero has no logarithm.
    for (int i = 0; i < 255; i++) {
        exp[i] = x;
        log[x] = static_cast<uint8_t>(i);
        x = static_cast<uint8_t>(x ^ gf_xtime(x));
    }
    for (int i = 0; i < 256; i++) {
        // The inverse of 3^n is 3^(255 - n). The modulo matters for i = 1, whose log is 0: index
        // 255 wraps to 0 and gives 1. Zero maps to itself.
        const uint8_t inv = i == 0 ? 0 : exp[(255 - log[i]) % 255];
        uint8_t s = inv;
        uint8_t r = inv;
        // XORs the inverse with its rotations by 1 to 4 bits, the linear part of the S-box.
        for (int k = 0; k < 4; k++) {
            r = static_cast<uint8_t>((r << 1) | (r >> 7));
            s ^= r;
        }
        s ^= 0x63;
        t.sbox[i] = s;
        t.isbox[s] = static_cast<uint8_t>(i);
    }
    // Needs a second loop, since isbox is filled in S-box order and is complete only after the
    // first.
    for (int i = 0; i < 256; i++) {
        const uint8_t s = t.sbox[i];
        // One S-box output times a MixColumns column (2, 1, 1, 3): s = 0x63 packs to 0xc66363a5.
        const uint32_t e = (uint32_t{gf_mul(s, 2)} << 24) | (uint32_t{s} << 16) | (uint32_t{s} << 8) | gf_mul(s, 3);
        const uint8_t v = t.isbox[i];
        const uint32_t d = (uint32_t{gf_mul(v, 14)} << 24) | (uint32_t{gf_mul(v, 9)} << 16) |
                           (uint32_t{gf_mul(v, 13)} << 8) | gf_mul(v, 11);
        t.te[0][i] = e;
        t.td[0][i] = d;
        // The tables for the other three byte positions are the same words rotated, so a round
        // needs no rotations.
        for (int k = 1; k < 4; k++) {
            t.te[k][i] = ror8(t.te[k - 1][i]);
            t.td[k][i] = ror8(t.td[k - 1][i]);
        }
    }
    uint8_t rc = 1;
    for (int i = 0; i < 10; i++) {
        t.rcon[i] = uint32_t{rc} << 24;
        rc = gf_xtime(rc);
    }
    return t;
}

constexpr aes_tables T = make_tables();

static_assert(T.sbox[0] == 0x63 && T.sbox[0x53] == 0xed && T.isbox[0x63] == 0);
static_assert(T.te[0][0] == 0xc66363a5 && T.td[0][0] == 0x51f4a750);

inline uint32_t load_be32(const uint8_t *p)
{
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

inline void store_be32(uint8_t *p, uint32_t v)
{
    p[0] = static_cast<uint8_t>(v >> 24);
    p[1] = static_cast<uint8_t>(v >> 16);
    p[2] = static_cast<uint8_t>(v >> 8);
    p[3] = static_cast<uint8_t>(v);
}

inline uint32_t sub_word(uint32_t w)
{
    return (uint32_t{T.sbox[w >> 24]} << 24) | (uint32_t{T.sbox[(w >> 16) & 0xff]} << 16) |
           (uint32_t{T.sbox[(w >> 8) & 0xff]} << 8) | T.sbox[w & 0xff];
}

// nk is the key length in words and must be 4, 6 or 8. The result is 44, 52 or 60 words, the last
// filling rk exactly.
int key_expand(aes_key *k, const uint8_t *key, int nk)
{
    const int rounds = nk + 6;
    const int words = 4 * (rounds + 1);
    uint32_t *rk = k->rk;
    for (int i = 0; i < nk; i++)
        rk[i] = load_be32(key + 4 * i);
    for (int i = nk; i < words; i++) {
        uint32_t tmp = rk[i - 1];
        // The rotation moves the top byte to the bottom before substitution. The largest rcon
        // index is 9, reached with nk = 4 at i = 40.
        if (i % nk == 0)
            tmp = sub_word((tmp << 8) | (tmp >> 24)) ^ T.rcon[i / nk - 1];
        else if (nk > 6 && i % nk == 4)
            tmp = sub_word(tmp);
        rk[i] = rk[i - nk] ^ tmp;
    }
    k->rounds = rounds;
    return 0;
}

// The decryption schedule: round keys in reverse order, the middle ones
// through the inverse MixColumns.
int key_expand_dec(aes_key *k, const uint8_t *key, int nk)
{
    key_expand(k, key, nk);
    uint32_t *rk = k->rk;
    // Swaps whole groups of four, keeping word order inside each. The number of groups is odd, so
    // the middle one stays in place.
    for (int i = 0, j = 4 * k->rounds; i < j; i += 4, j -= 4) {
        for (int c = 0; c < 4; c++) {
            const uint32_t tmp = rk[i + c];
            rk[i + c] = rk[j + c];
            rk[j + c] = tmp;
        }
    }
    // The td tables include the inverse S-box; looking up through sbox first cancels it and leaves
    // only the inverse MixColumns. The first and last round keys are skipped because no such
    // mixing follows or precedes them in aes_block_dec.
    for (int i = 4; i < 4 * k->rounds; i++) {
        const uint32_t w = rk[i];
        rk[i] = T.td[0][T.sbox[w >> 24]] ^ T.td[1][T.sbox[(w >> 16) & 0xff]] ^ T.td[2][T.sbox[(w >> 8) & 0xff]] ^
                T.td[3][T.sbox[w & 0xff]];
    }
    return 0;
}

// Byte and bit lengths don't overlap, so one switch takes both; 0 marks a length the callers
// reject.
int key_nk(int len)
{
    switch (len) {
    case 16:
    case 128:
        return 4;
    case 24:
    case 192:
        return 6;
    case 32:
    case 256:
        return 8;
    default:
        return 0;
    }
}

// Also bounds the reads of rk: 14 rounds end at word 59.
bool rounds_ok(const aes_key *k)
{
    return k->rounds == 10 || k->rounds == 12 || k->rounds == 14;
}

} // namespace

int aes_tables_init()
{
    return 0;
}

int aes_key_enc128(aes_key *k, const uint8_t *key)
{
    return key_expand(k, key, 4);
}

int aes_key_enc192(aes_key *k, const uint8_t *key)
{
    return key_expand(k, key, 6);
}

int aes_key_enc256(aes_key *k, const uint8_t *key)
{
    return key_expand(k, key, 8);
}

int aes_key_dec128(aes_key *k, const uint8_t *key)
{
    return key_expand_dec(k, key, 4);
}

int aes_key_dec192(aes_key *k, const uint8_t *key)
{
    return key_expand_dec(k, key, 6);
}

int aes_key_dec256(aes_key *k, const uint8_t *key)
{
    return key_expand_dec(k, key, 8);
}

// An unknown length returns before k is written, so an earlier schedule stays intact.
int aes_key_enc(aes_key *k, const uint8_t *key, int len)
{
    const int nk = key_nk(len);
    return nk == 0 ? 1 : key_expand(k, key, nk);
}

int aes_key_dec(aes_key *k, const uint8_t *key, int len)
{
    const int nk = key_nk(len);
    return nk == 0 ? 1 : key_expand_dec(k, key, nk);
}

int aes_block_enc(const aes_key *k, const uint8_t *in, uint8_t *out)
{
    if (!rounds_ok(k))
        return 1;
    const uint32_t *rk = k->rk;
    // All input is loaded before any output is stored, which lets in and out be the same block.
    uint32_t s0 = load_be32(in) ^ rk[0];
    uint32_t s1 = load_be32(in + 4) ^ rk[1];
    uint32_t s2 = load_be32(in + 8) ^ rk[2];
    uint32_t s3 = load_be32(in + 12) ^ rk[3];
    for (int r = 1; r < k->rounds; r++) {
        rk += 4;
        // Each table step joins substitution and column mixing; taking successive bytes from s0,
        // s1, s2, s3 performs ShiftRows. The new columns go to temporaries because all four need
        // the old state.
        const uint32_t t0 = T.te[0][s0 >> 24] ^ T.te[1][(s1 >> 16) & 0xff] ^ T.te[2][(s2 >> 8) & 0xff] ^
                            T.te[3][s3 & 0xff] ^ rk[0];
        const uint32_t t1 = T.te[0][s1 >> 24] ^ T.te[1][(s2 >> 16) & 0xff] ^ T.te[2][(s3 >> 8) & 0xff] ^
                            T.te[3][s0 & 0xff] ^ rk[1];
        const uint32_t t2 = T.te[0][s2 >> 24] ^ T.te[1][(s3 >> 16) & 0xff] ^ T.te[2][(s0 >> 8) & 0xff] ^
                            T.te[3][s1 & 0xff] ^ rk[2];
        const uint32_t t3 = T.te[0][s3 >> 24] ^ T.te[1][(s0 >> 16) & 0xff] ^ T.te[2][(s1 >> 8) & 0xff] ^
                            T.te[3][s2 & 0xff] ^ rk[3];
        s0 = t0;
        s1 = t1;
        s2 = t2;
        s3 = t3;
    }
    rk += 4;
    const uint32_t s[4] = {s0, s1, s2, s3};
    for (int c = 0; c < 4; c++) {
        // The last round has no column mixing, so it uses the plain S-box. The mask wraps the
        // column: for c = 3 the second byte comes from s[0].
        const uint32_t w = (uint32_t{T.sbox[s[c] >> 24]} << 24) | (uint32_t{T.sbox[(s[(c + 1) & 3] >> 16) & 0xff]} << 16) |
                           (uint32_t{T.sbox[(s[(c + 2) & 3] >> 8) & 0xff]} << 8) | T.sbox[s[(c + 3) & 3] & 0xff];
        store_be32(out + 4 * c, w ^ rk[c]);
    }
    return 0;
}

int aes_block_dec(const aes_key *k, const uint8_t *in, uint8_t *out)
{
    if (!rounds_ok(k))
        return 1;
    const uint32_t *rk = k->rk;
    uint32_t s0 = load_be32(in) ^ rk[0];
    uint32_t s1 = load_be32(in + 4) ^ rk[1];
    uint32_t s2 = load_be32(in + 8) ^ rk[2];
    uint32_t s3 = load_be32(in + 12) ^ rk[3];
    for (int r = 1; r < k->rounds; r++) {
        rk += 4;
        // Columns are taken in the opposite order to encryption, s0, s3, s2, s1, which undoes
        // ShiftRows.
        const uint32_t t0 = T.td[0][s0 >> 24] ^ T.td[1][(s3 >> 16) & 0xff] ^ T.td[2][(s2 >> 8) & 0xff] ^
                            T.td[3][s1 & 0xff] ^ rk[0];
        const uint32_t t1 = T.td[0][s1 >> 24] ^ T.td[1][(s0 >> 16) & 0xff] ^ T.td[2][(s3 >> 8) & 0xff] ^
                            T.td[3][s2 & 0xff] ^ rk[1];
        const uint32_t t2 = T.td[0][s2 >> 24] ^ T.td[1][(s1 >> 16) & 0xff] ^ T.td[2][(s0 >> 8) & 0xff] ^
                            T.td[3][s3 & 0xff] ^ rk[2];
        const uint32_t t3 = T.td[0][s3 >> 24] ^ T.td[1][(s2 >> 16) & 0xff] ^ T.td[2][(s1 >> 8) & 0xff] ^
                            T.td[3][s0 & 0xff] ^ rk[3];
        s0 = t0;
        s1 = t1;
        s2 = t2;
        s3 = t3;
    }
    rk += 4;
    const uint32_t s[4] = {s0, s1, s2, s3};
    for (int c = 0; c < 4; c++) {
        // (c + 3) & 3 is one column back: c = 0 takes its second byte from s[3].
        const uint32_t w = (uint32_t{T.isbox[s[c] >> 24]} << 24) |
                           (uint32_t{T.isbox[(s[(c + 3) & 3] >> 16) & 0xff]} << 16) |
                           (uint32_t{T.isbox[(s[(c + 2) & 3] >> 8) & 0xff]} << 8) | T.isbox[s[(c + 1) & 3] & 0xff];
        store_be32(out + 4 * c, w ^ rk[c]);
    }
    return 0;
}
