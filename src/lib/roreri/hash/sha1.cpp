// SHA-1 (FIPS 180-4).
#include "roreri/hash/sha1.h"

#include <cstring>

#include "roreri/hash/block_feed.h"

#include "roreri/hash/digest_text.h"
#include "roreri/hash/sha_hw.h"

namespace {

inline uint32_t rotl32(uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }

// SHA-1 reads words big-endian, so the loaded word is swapped on the little-endian target: bytes
// 61 62 63 80 give 0x61626380.
inline uint32_t load_be32(const uint8_t *p)
{
    uint32_t v;
    memcpy(&v, p, 4);
    return __builtin_bswap32(v);
}

inline void store_be32(uint8_t *p, uint32_t v)
{
    v = __builtin_bswap32(v);
    memcpy(p, &v, 4);
}

// Takes the bit of c where b is 1 and the bit of d where b is 0.
#define SHA1_F1(b, c, d) ((d) ^ ((b) & ((c) ^ (d))))
#define SHA1_F2(b, c, d) ((b) ^ (c) ^ (d))
// Majority: each result bit is the value that at least two of b, c and d hold.
#define SHA1_F3(b, c, d) (((b) & (c)) | ((d) & ((b) | (c))))
// Keeps the 80-word schedule in 16 slots. Modulo 16, i+13, i+8 and i+2 are the words 3, 8 and 14
// places back, and slot i still holds the one 16 back. For i=16, slot 0 becomes rotl32(w[13] ^
// w[8] ^ w[2] ^ w[0], 1). It overwrites the slot, so it must run once per step, in rising order of
// i.
#define SHA1_W(i) (w[(i)&15] = rotl32(w[((i) + 13) & 15] ^ w[((i) + 8) & 15] ^ w[((i) + 2) & 15] ^ w[(i)&15], 1))
#define SHA1_R0(a, b, c, d, e, i)                                                                                      \
    do {                                                                                                               \
        e += SHA1_F1(b, c, d) + w[i] + 0x5a827999u + rotl32(a, 5);                                                     \
        b = rotl32(b, 30);                                                                                             \
    } while (0)
// The new working word is built up in e and b is rotated in place; the caller then shifts the
// argument names by one instead of moving five values.
#define SHA1_R(f, k, a, b, c, d, e, i)                                                                                 \
    do {                                                                                                               \
        e += f(b, c, d) + SHA1_W(i) + (k) + rotl32(a, 5);                                                              \
        b = rotl32(b, 30);                                                                                             \
    } while (0)
// After five steps the names are back in their first order, so calls can follow one another
// unchanged. It uses the locals a to e and w of the function around it.
#define SHA1_R5(f, k, i)                                                                                               \
    do {                                                                                                               \
        SHA1_R(f, k, a, b, c, d, e, (i));                                                                              \
        SHA1_R(f, k, e, a, b, c, d, (i) + 1);                                                                          \
        SHA1_R(f, k, d, e, a, b, c, (i) + 2);                                                                          \
        SHA1_R(f, k, c, d, e, a, b, (i) + 3);                                                                          \
        SHA1_R(f, k, b, c, d, e, a, (i) + 4);                                                                          \
    } while (0)

void sha1_transform_sw(uint32_t state[5], const uint8_t *p, size_t nblocks)
{
    uint32_t a = state[0], b = state[1], c = state[2], d = state[3], e = state[4];
    uint32_t w[16];
    for (; nblocks; nblocks--, p += 64) {
        for (int i = 0; i < 16; i++)
            w[i] = load_be32(p + 4 * i);
        // Saved because each block's result is added to the words it started from.
        const uint32_t sa = a, sb = b, sc = c, sd = d, se = e;
        SHA1_R0(a, b, c, d, e, 0);
        SHA1_R0(e, a, b, c, d, 1);
        SHA1_R0(d, e, a, b, c, 2);
        SHA1_R0(c, d, e, a, b, 3);
        SHA1_R0(b, c, d, e, a, 4);
        SHA1_R0(a, b, c, d, e, 5);
        SHA1_R0(e, a, b, c, d, 6);
        SHA1_R0(d, e, a, b, c, 7);
        SHA1_R0(c, d, e, a, b, 8);
        SHA1_R0(b, c, d, e, a, 9);
        SHA1_R0(a, b, c, d, e, 10);
        SHA1_R0(e, a, b, c, d, 11);
        SHA1_R0(d, e, a, b, c, 12);
        SHA1_R0(c, d, e, a, b, 13);
        SHA1_R0(b, c, d, e, a, 14);
        SHA1_R0(a, b, c, d, e, 15);
        // Steps 16 to 19 keep the first function and constant but need computed schedule words.
        // Step 15 ended on the order a, b, c, d, e, so this one starts with e; after step 19 the
        // order is back at a, which SHA1_R5 expects.
        SHA1_R(SHA1_F1, 0x5a827999u, e, a, b, c, d, 16);
        SHA1_R(SHA1_F1, 0x5a827999u, d, e, a, b, c, 17);
        SHA1_R(SHA1_F1, 0x5a827999u, c, d, e, a, b, 18);
        SHA1_R(SHA1_F1, 0x5a827999u, b, c, d, e, a, 19);
        SHA1_R5(SHA1_F2, 0x6ed9eba1u, 20);
        SHA1_R5(SHA1_F2, 0x6ed9eba1u, 25);
        SHA1_R5(SHA1_F2, 0x6ed9eba1u, 30);
        SHA1_R5(SHA1_F2, 0x6ed9eba1u, 35);
        SHA1_R5(SHA1_F3, 0x8f1bbcdcu, 40);
        SHA1_R5(SHA1_F3, 0x8f1bbcdcu, 45);
        SHA1_R5(SHA1_F3, 0x8f1bbcdcu, 50);
        SHA1_R5(SHA1_F3, 0x8f1bbcdcu, 55);
        SHA1_R5(SHA1_F2, 0xca62c1d6u, 60);
        SHA1_R5(SHA1_F2, 0xca62c1d6u, 65);
        SHA1_R5(SHA1_F2, 0xca62c1d6u, 70);
        SHA1_R5(SHA1_F2, 0xca62c1d6u, 75);
        a += sa;
        b += sb;
        c += sc;
        d += sd;
        e += se;
    }
    state[0] = a;
    state[1] = b;
    state[2] = c;
    state[3] = d;
    state[4] = e;
}

// Compresses nblocks consecutive 64-byte blocks.
inline void pl_sha1_transform(uint32_t state[5], const uint8_t *p, size_t nblocks)
{
    // Asked on every call, so one message may pass through both routines; they must agree on the
    // layout of state and on the result.
    if (sha_hw_enabled())
        sha1_transform_hw(state, p, nblocks);
    else
        sha1_transform_sw(state, p, nblocks);
}

} // namespace

void pl_sha1_init(pl_sha1_ctx *ctx)
{
    memset(ctx, 0, sizeof(*ctx));
    ctx->state[0] = 0x67452301;
    ctx->state[1] = 0xefcdab89;
    ctx->state[2] = 0x98badcfe;
    ctx->state[3] = 0x10325476;
    ctx->state[4] = 0xc3d2e1f0;
}

void pl_sha1_update(pl_sha1_ctx *ctx, const void *data, size_t len)
{
    if (len == 0)
        return;
    const uint8_t *p = static_cast<const uint8_t *>(data);
    // The fill left by earlier calls, taken before count is advanced below.
    size_t have = (ctx->count[0] >> 3) & 63;
    // 64-bit arithmetic carries from the low count word into the high one.
    uint64_t bits = ((uint64_t)ctx->count[1] << 32 | ctx->count[0]) + ((uint64_t)len << 3);
    ctx->count[0] = (uint32_t)bits;
    ctx->count[1] = (uint32_t)(bits >> 32);

    digest_block_feed<64>(ctx->buffer, have, p, len,
                          [ctx](const uint8_t *b, size_t n) { pl_sha1_transform(ctx->state, b, n); });
}

void pl_sha1_final(pl_sha1_ctx *ctx, uint8_t out[PL_SHA1_LEN])
{
    size_t have = (ctx->count[0] >> 3) & 63;
    ctx->buffer[have++] = 0x80;
    // After the marker, more than 56 used bytes leave no room for the 8-byte length: 55 pending
    // bytes finish in one block, 56 to 63 need two.
    if (have > 56) {
        memset(ctx->buffer + have, 0, 64 - have);
        pl_sha1_transform(ctx->state, ctx->buffer, 1);
        have = 0;
    }
    memset(ctx->buffer + have, 0, 56 - have);
    // The high word goes first and both are big-endian, the reverse of the order in count. After 3
    // input bytes count[0] is 24, so the block ends in 0x18.
    store_be32(ctx->buffer + 56, ctx->count[1]);
    store_be32(ctx->buffer + 60, ctx->count[0]);
    pl_sha1_transform(ctx->state, ctx->buffer, 1);
    for (int i = 0; i < 5; i++)
        store_be32(out + 4 * i, ctx->state[i]);
    // The digest is already in out; the context needs pl_sha1_init before it is used again.
    memset(ctx, 0, sizeof(*ctx));
}

void pl_sha1(const void *data, size_t len, uint8_t out[PL_SHA1_LEN])
{
    pl_sha1_ctx ctx;
    pl_sha1_init(&ctx);
    pl_sha1_update(&ctx, data, len);
    pl_sha1_final(&ctx, out);
}

int pl_sha1_get_ctx(const pl_sha1_ctx *ctx, char *text, size_t size)
{
    // The order must match pl_sha1_set_ctx. Seven words, 64 bytes and 70 commas take at most 56 +
    // 128 + 70 = 254 characters, plus the terminator.
    const digest_text_field f[] = {
        {ctx->state, 4, 5},
        {ctx->count, 4, 2},
        {ctx->buffer, 1, 64},
    };
    return digest_text_put(text, size, f, 3);
}

int pl_sha1_set_ctx(pl_sha1_ctx *ctx, const char *text)
{
    // A text that fails halfway spoils only this temporary, and the caller's context stays usable.
    pl_sha1_ctx tmp = {};
    const digest_text_field f[] = {
        {tmp.state, 4, 5},
        {tmp.count, 4, 2},
        {tmp.buffer, 1, 64},
    };
    if (digest_text_get(text, f, 3) != 0)
        return -1;
    *ctx = tmp;
    return 0;
}
