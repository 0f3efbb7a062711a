// SHA-256 (FIPS 180-4).
#include "roreri/hash/sha256.h"

#include <cstring>

#include "roreri/hash/block_feed.h"

#include "roreri/hash/digest_text.h"
#include "roreri/hash/sha_hw.h"

namespace {

// n must lie strictly between 0 and 32, because n = 0 would shift left by the full 32 bits, which
// is undefined. The callers below pass constants from 2 to 25.
inline uint32_t rotr32(uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

// The memcpy makes an unaligned p valid. On a little-endian host the bytes 01 02 03 04 load as
// 0x04030201, and the swap turns that into 0x01020304.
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

// One constant per round, indexed by the round number in S256_8. sha_hw.cpp keeps its own table of
// the same values; the two must agree, or the digest would depend on the processor.
constexpr uint32_t K256[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2,
};

// Picks bits: where x has a 1 the result is z ^ y ^ z = y, and where x has a 0 it is z.
#define S256_CH(x, y, z) ((z) ^ ((x) & ((y) ^ (z))))
// A bit is set when at least two of the three inputs have it set.
#define S256_MAJ(x, y, z) (((x) & (y)) | ((z) & ((x) | (y))))
#define S256_S0(x) (rotr32((x), 2) ^ rotr32((x), 13) ^ rotr32((x), 22))
#define S256_S1(x) (rotr32((x), 6) ^ rotr32((x), 11) ^ rotr32((x), 25))
// G0 and G1 feed the message schedule, S0 and S1 the rounds. The last term here is a plain shift,
// not a rotation.
#define S256_G0(x) (rotr32((x), 7) ^ rotr32((x), 18) ^ ((x) >> 3))
#define S256_G1(x) (rotr32((x), 17) ^ rotr32((x), 19) ^ ((x) >> 10))
// Message word i (16 and up) in a ring of 16.
#define S256_W(i)                                                                                                      \
    (w[(i)&15] += S256_G1(w[((i) + 14) & 15]) + w[((i) + 9) & 15] + S256_G0(w[((i) + 1) & 15]))
// wi must be expanded exactly once: S256_W updates the ring when it is evaluated, so a second use
// would advance the word twice. Only d and h change; the other six variables keep their values and
// merely get new names in the next round.
#define S256_RND(a, b, c, d, e, f, g, h, wi, k)                                                                        \
    do {                                                                                                               \
        uint32_t t1 = (h) + S256_S1(e) + S256_CH((e), (f), (g)) + (k) + (wi);                                          \
        (d) += t1;                                                                                                     \
        (h) = t1 + S256_S0(a) + S256_MAJ((a), (b), (c));                                                               \
    } while (0)
// Instead of moving eight variables after each round, every line passes the names shifted by one
// place: round 0 leaves the new first word in h, so round 1 starts with h. After eight rounds the
// names line up again, which lets these groups follow one another.
#define S256_8(W, i)                                                                                                   \
    do {                                                                                                               \
        S256_RND(a, b, c, d, e, f, g, h, W((i) + 0), K256[(i) + 0]);                                                   \
        S256_RND(h, a, b, c, d, e, f, g, W((i) + 1), K256[(i) + 1]);                                                   \
        S256_RND(g, h, a, b, c, d, e, f, W((i) + 2), K256[(i) + 2]);                                                   \
        S256_RND(f, g, h, a, b, c, d, e, W((i) + 3), K256[(i) + 3]);                                                   \
        S256_RND(e, f, g, h, a, b, c, d, W((i) + 4), K256[(i) + 4]);                                                   \
        S256_RND(d, e, f, g, h, a, b, c, W((i) + 5), K256[(i) + 5]);                                                   \
        S256_RND(c, d, e, f, g, h, a, b, W((i) + 6), K256[(i) + 6]);                                                   \
        S256_RND(b, c, d, e, f, g, h, a, W((i) + 7), K256[(i) + 7]);                                                   \
    } while (0)
// Plain read for rounds 0 to 15, whose words come straight from the block. It takes the same
// argument as S256_W, so S256_8 accepts either.
#define S256_WIN(i) (w[i])

// The state words are in host order on entry and exit. With nblocks 0 the state stays as it is.
void sha256_transform_sw(uint32_t state[8], const uint8_t *p, size_t nblocks)
{
    uint32_t w[16];
    for (; nblocks; nblocks--, p += 64) {
        uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
        uint32_t e = state[4], f = state[5], g = state[6], h = state[7];
        for (int i = 0; i < 16; i++)
            w[i] = load_be32(p + 4 * i);
        S256_8(S256_WIN, 0);
        S256_8(S256_WIN, 8);
        // From here each round replaces the oldest ring slot just before using it. Round 16 adds
        // G1(w[14]) + w[9] + G0(w[1]) to w[0], so rounds must run in ascending order without gaps.
        S256_8(S256_W, 16);
        S256_8(S256_W, 24);
        S256_8(S256_W, 32);
        S256_8(S256_W, 40);
        S256_8(S256_W, 48);
        S256_8(S256_W, 56);
        // The block's result is added to the state it started from, and the sum is the starting
        // state of the next block.
        state[0] += a;
        state[1] += b;
        state[2] += c;
        state[3] += d;
        state[4] += e;
        state[5] += f;
        state[6] += g;
        state[7] += h;
    }
}

// Compresses nblocks consecutive 64-byte blocks.
inline void pl_sha256_transform(uint32_t state[8], const uint8_t *p, size_t nblocks)
{
    // Decided once per call, not per block. Both functions take the state in the same layout, so a
    // message may be compressed partly by one and partly by the other.
    if (sha_hw_enabled())
        sha256_transform_hw(state, p, nblocks);
    else
        sha256_transform_sw(state, p, nblocks);
}

} // namespace

void pl_sha256_init(pl_sha256_ctx *ctx)
{
    // Clears the length and the pending count, so the context describes an empty message, and
    // gives the buffer defined bytes for the state text.
    memset(ctx, 0, sizeof(*ctx));
    ctx->state[0] = 0x6a09e667;
    ctx->state[1] = 0xbb67ae85;
    ctx->state[2] = 0x3c6ef372;
    ctx->state[3] = 0xa54ff53a;
    ctx->state[4] = 0x510e527f;
    ctx->state[5] = 0x9b05688c;
    ctx->state[6] = 0x1f83d9ab;
    ctx->state[7] = 0x5be0cd19;
}

void pl_sha256_update(pl_sha256_ctx *ctx, const void *data, size_t len)
{
    // With nothing to add, data is not looked at.
    if (len == 0)
        return;
    const uint8_t *p = static_cast<const uint8_t *>(data);
    // Counts bits, so 3 bytes add 24. The sum wraps modulo 2^64.
    ctx->length += (uint64_t)len << 3;
    // The feed gets the pending bytes and the new ones, and calls back with whole blocks to
    // compress. Its result becomes the new pending count, which pl_sha256_final relies on being
    // below 64.
    ctx->curlen = (uint32_t)digest_block_feed<64>(
        ctx->buffer, ctx->curlen, p, len, [ctx](const uint8_t *b, size_t n) { pl_sha256_transform(ctx->state, b, n); });
}

void pl_sha256_final(pl_sha256_ctx *ctx, uint8_t out[PL_SHA256_LEN])
{
    uint32_t n = ctx->curlen;
    // At most 63 bytes are pending, so there is always room for the marker byte.
    ctx->buffer[n++] = 0x80;
    // The length occupies bytes 56 to 63. With 55 bytes pending n is now 56 and the length still
    // fits; with 56 pending n is 57, so this block is zero-filled and compressed, and the length
    // goes into a further block.
    if (n > 56) {
        memset(ctx->buffer + n, 0, 64 - n);
        pl_sha256_transform(ctx->state, ctx->buffer, 1);
        n = 0;
    }
    memset(ctx->buffer + n, 0, 56 - n);
    // High word first, as a 64-bit big-endian number. The padding bypasses pl_sha256_update, so
    // length still counts message bits only.
    store_be32(ctx->buffer + 56, (uint32_t)(ctx->length >> 32));
    store_be32(ctx->buffer + 60, (uint32_t)ctx->length);
    pl_sha256_transform(ctx->state, ctx->buffer, 1);
    ctx->curlen = 0;
    if (out == NULL)
        return;
    for (int i = 0; i < 8; i++)
        store_be32(out + 4 * i, ctx->state[i]);
}

// With len 0 the update returns at once and the final call still pads, giving the digest of the
// empty message.
void pl_sha256(const void *data, size_t len, uint8_t out[PL_SHA256_LEN])
{
    pl_sha256_ctx ctx;
    pl_sha256_init(&ctx);
    pl_sha256_update(&ctx, data, len);
    pl_sha256_final(&ctx, out);
}

int pl_sha256_get_ctx(const pl_sha256_ctx *ctx, char *text, size_t size)
{
    // Each entry is address, element size and element count, here 1 + 8 + 1 + 64 = 74 fields.
    // pl_sha256_set_ctx must list the same fields in the same order, or saved texts would load
    // into the wrong members.
    const digest_text_field f[] = {
        {&ctx->length, 8, 1},
        {ctx->state, 4, 8},
        {&ctx->curlen, 4, 1},
        {ctx->buffer, 1, 64},
    };
    return digest_text_put(text, size, f, 4);
}

int pl_sha256_set_ctx(pl_sha256_ctx *ctx, const char *text)
{
    // Parsing goes into a temporary, so a text that fails halfway leaves the caller's context
    // untouched.
    pl_sha256_ctx tmp = {};
    const digest_text_field f[] = {
        {&tmp.length, 8, 1},
        {tmp.state, 4, 8},
        {&tmp.curlen, 4, 1},
        {tmp.buffer, 1, 64},
    };
    // A curlen of 64 or more would make the next update or final index beyond the 64-byte buffer.
    if (digest_text_get(text, f, 4) != 0 || tmp.curlen >= 64)
        return -1;
    *ctx = tmp;
    return 0;
}
