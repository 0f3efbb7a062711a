// SHA-512 (FIPS 180-4).
#include "roreri/hash/sha512.h"

#include <cstring>

#include "roreri/hash/block_feed.h"

#include "roreri/hash/digest_text.h"

namespace {

// n must lie strictly between 0 and 64, because a shift by the full width is undefined. The
// constants used below run from 1 to 61.
inline uint64_t rotr64(uint64_t x, int n) { return (x >> n) | (x << (64 - n)); }

// Going through memcpy allows an unaligned p. The swap gives the big-endian value on a
// little-endian host: bytes 00 to 07 become 0x0001020304050607.
inline uint64_t load_be64(const uint8_t *p)
{
    uint64_t v;
    memcpy(&v, p, 8);
    return __builtin_bswap64(v);
}

// v is a copy, so swapping it does not affect the caller's word.
inline void store_be64(uint8_t *p, uint64_t v)
{
    v = __builtin_bswap64(v);
    memcpy(p, &v, 8);
}

// 80 entries, one for each round; S512_8 reads them by round number in ten groups of eight.
constexpr uint64_t K512[80] = {
    0x428a2f98d728ae22ULL, 0x7137449123ef65cdULL, 0xb5c0fbcfec4d3b2fULL, 0xe9b5dba58189dbbcULL,
    0x3956c25bf348b538ULL, 0x59f111f1b605d019ULL, 0x923f82a4af194f9bULL, 0xab1c5ed5da6d8118ULL,
    0xd807aa98a3030242ULL, 0x12835b0145706fbeULL, 0x243185be4ee4b28cULL, 0x550c7dc3d5ffb4e2ULL,
    0x72be5d74f27b896fULL, 0x80deb1fe3b1696b1ULL, 0x9bdc06a725c71235ULL, 0xc19bf174cf692694ULL,
    0xe49b69c19ef14ad2ULL, 0xefbe4786384f25e3ULL, 0x0fc19dc68b8cd5b5ULL, 0x240ca1cc77ac9c65ULL,
    0x2de92c6f592b0275ULL, 0x4a7484aa6ea6e483ULL, 0x5cb0a9dcbd41fbd4ULL, 0x76f988da831153b5ULL,
    0x983e5152ee66dfabULL, 0xa831c66d2db43210ULL, 0xb00327c898fb213fULL, 0xbf597fc7beef0ee4ULL,
    0xc6e00bf33da88fc2ULL, 0xd5a79147930aa725ULL, 0x06ca6351e003826fULL, 0x142929670a0e6e70ULL,
    0x27b70a8546d22ffcULL, 0x2e1b21385c26c926ULL, 0x4d2c6dfc5ac42aedULL, 0x53380d139d95b3dfULL,
    0x650a73548baf63deULL, 0x766a0abb3c77b2a8ULL, 0x81c2c92e47edaee6ULL, 0x92722c851482353bULL,
    0xa2bfe8a14cf10364ULL, 0xa81a664bbc423001ULL, 0xc24b8b70d0f89791ULL, 0xc76c51a30654be30ULL,
    0xd192e819d6ef5218ULL, 0xd69906245565a910ULL, 0xf40e35855771202aULL, 0x106aa07032bbd1b8ULL,
    0x19a4c116b8d2d0c8ULL, 0x1e376c085141ab53ULL, 0x2748774cdf8eeb99ULL, 0x34b0bcb5e19b48a8ULL,
    0x391c0cb3c5c95a63ULL, 0x4ed8aa4ae3418acbULL, 0x5b9cca4f7763e373ULL, 0x682e6ff3d6b2b8a3ULL,
    0x748f82ee5defb2fcULL, 0x78a5636f43172f60ULL, 0x84c87814a1f0ab72ULL, 0x8cc702081a6439ecULL,
    0x90befffa23631e28ULL, 0xa4506cebde82bde9ULL, 0xbef9a3f7b2c67915ULL, 0xc67178f2e372532bULL,
    0xca273eceea26619cULL, 0xd186b8c721c0c207ULL, 0xeada7dd6cde0eb1eULL, 0xf57d4f7fee6ed178ULL,
    0x06f067aa72176fbaULL, 0x0a637dc5a2c898a6ULL, 0x113f9804bef90daeULL, 0x1b710b35131c471bULL,
    0x28db77f523047d84ULL, 0x32caab7b40c72493ULL, 0x3c9ebe0a15c9bebcULL, 0x431d67c49c100d4cULL,
    0x4cc5d4becb3e42b6ULL, 0x597f299cfc657e2aULL, 0x5fcb6fab3ad6faecULL, 0x6c44198c4a475817ULL,
};

// Takes the bit of y where x is 1 and the bit of z where x is 0.
#define S512_CH(x, y, z) ((z) ^ ((x) & ((y) ^ (z))))
// Majority of the three bits: x & y covers the case where both are set, and otherwise z decides
// together with whichever of x and y is set.
#define S512_MAJ(x, y, z) (((x) & (y)) | ((z) & ((x) | (y))))
#define S512_S0(x) (rotr64((x), 28) ^ rotr64((x), 34) ^ rotr64((x), 39))
#define S512_S1(x) (rotr64((x), 14) ^ rotr64((x), 18) ^ rotr64((x), 41))
// The third term of G0 and G1 shifts bits out instead of rotating them; S0 and S1 use three
// rotations.
#define S512_G0(x) (rotr64((x), 1) ^ rotr64((x), 8) ^ ((x) >> 7))
#define S512_G1(x) (rotr64((x), 19) ^ rotr64((x), 61) ^ ((x) >> 6))
// Computes message word i, from 16 up, in place. The slot still holds word i - 16, and the offsets
// 14, 9 and 1 modulo 16 reach words i - 2, i - 7 and i - 15. For i = 16 that is w[0] updated from
// w[14], w[9] and w[1]. Each index must be evaluated once and in ascending order.
#define S512_W(i)                                                                                                      \
    (w[(i)&15] += S512_G1(w[((i) + 14) & 15]) + w[((i) + 9) & 15] + S512_G0(w[((i) + 1) & 15]))
#define S512_WIN(i) (w[i])
// wi is expanded a single time because S512_W modifies the ring. t1 is taken before h is
// overwritten, as it needs the old h.
#define S512_RND(a, b, c, d, e, f, g, h, wi, k)                                                                        \
    do {                                                                                                               \
        uint64_t t1 = (h) + S512_S1(e) + S512_CH((e), (f), (g)) + (k) + (wi);                                          \
        (d) += t1;                                                                                                     \
        (h) = t1 + S512_S0(a) + S512_MAJ((a), (b), (c));                                                               \
    } while (0)
// Rotates the argument names rather than the values. The word written to h in the first line is
// the leading variable of the second, and after eight lines every name is back in its first
// position, so the next group can start the same way.
#define S512_8(W, i)                                                                                                   \
    do {                                                                                                               \
        S512_RND(a, b, c, d, e, f, g, h, W((i) + 0), K512[(i) + 0]);                                                   \
        S512_RND(h, a, b, c, d, e, f, g, W((i) + 1), K512[(i) + 1]);                                                   \
        S512_RND(g, h, a, b, c, d, e, f, W((i) + 2), K512[(i) + 2]);                                                   \
        S512_RND(f, g, h, a, b, c, d, e, W((i) + 3), K512[(i) + 3]);                                                   \
        S512_RND(e, f, g, h, a, b, c, d, W((i) + 4), K512[(i) + 4]);                                                   \
        S512_RND(d, e, f, g, h, a, b, c, W((i) + 5), K512[(i) + 5]);                                                   \
        S512_RND(c, d, e, f, g, h, a, b, W((i) + 6), K512[(i) + 6]);                                                   \
        S512_RND(b, c, d, e, f, g, h, a, W((i) + 7), K512[(i) + 7]);                                                   \
    } while (0)

// Compresses nblocks consecutive 128-byte blocks.
void pl_sha512_transform(uint64_t state[8], const uint8_t *p, size_t nblocks)
{
    // Sixteen words are enough for all 80 rounds, since a new word depends on nothing older than
    // the one it replaces.
    uint64_t w[16];
    for (; nblocks; nblocks--, p += 128) {
        uint64_t a = state[0], b = state[1], c = state[2], d = state[3];
        uint64_t e = state[4], f = state[5], g = state[6], h = state[7];
        for (int i = 0; i < 16; i++)
            w[i] = load_be64(p + 8 * i);
        // The first two groups read the block's own words; the remaining eight groups use S512_W,
        // which extends the schedule as it goes.
        S512_8(S512_WIN, 0);
        S512_8(S512_WIN, 8);
        S512_8(S512_W, 16);
        S512_8(S512_W, 24);
        S512_8(S512_W, 32);
        S512_8(S512_W, 40);
        S512_8(S512_W, 48);
        S512_8(S512_W, 56);
        S512_8(S512_W, 64);
        S512_8(S512_W, 72);
        // Adding the working variables to the old state, modulo 2^64, chains this block to the
        // next.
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

} // namespace

void pl_sha512_init(pl_sha512_ctx *ctx)
{
    // A zero bitcount means both an empty message and no pending bytes, since the pending count is
    // derived from it.
    memset(ctx, 0, sizeof(*ctx));
    ctx->state[0] = 0x6a09e667f3bcc908ULL;
    ctx->state[1] = 0xbb67ae8584caa73bULL;
    ctx->state[2] = 0x3c6ef372fe94f82bULL;
    ctx->state[3] = 0xa54ff53a5f1d36f1ULL;
    ctx->state[4] = 0x510e527fade682d1ULL;
    ctx->state[5] = 0x9b05688c2b3e6c1fULL;
    ctx->state[6] = 0x1f83d9abfb41bd6bULL;
    ctx->state[7] = 0x5be0cd19137e2179ULL;
}

void pl_sha512_update(pl_sha512_ctx *ctx, const void *data, size_t len)
{
    // An empty update changes nothing and does not touch data.
    if (len == 0)
        return;
    const uint8_t *p = static_cast<const uint8_t *>(data);
    // Bytes waiting in the buffer, taken from the bit count: 1600 bits are 200 bytes, and 200 &
    // 127 leaves 72. This must be read before bitcount is advanced below.
    size_t have = (ctx->bitcount[0] >> 3) & 127;
    // Adds in 128 bits so that a carry out of the low word reaches the high one. len is widened
    // before the shift, which keeps its top three bits.
    unsigned __int128 bits = ((unsigned __int128)ctx->bitcount[1] << 64 | ctx->bitcount[0]) +
                             ((unsigned __int128)len << 3);
    ctx->bitcount[0] = (uint64_t)bits;
    ctx->bitcount[1] = (uint64_t)(bits >> 64);

    // The feed's result is not stored, unlike in SHA-256, because the next call works out the
    // pending count from bitcount again.
    digest_block_feed<128>(ctx->buffer, have, p, len,
                           [ctx](const uint8_t *b, size_t n) { pl_sha512_transform(ctx->state, b, n); });
}

void pl_sha512_final(pl_sha512_ctx *ctx, uint8_t out[PL_SHA512_LEN])
{
    // Returns before any padding, so the context can still take more input.
    if (out == NULL)
        return;
    size_t have = (ctx->bitcount[0] >> 3) & 127;
    ctx->buffer[have++] = 0x80;
    // The 128-bit length needs bytes 112 to 127. With 111 bytes pending have is now 112 and one
    // block is enough; with 112 pending it is 113, so this block is filled with zeros and
    // compressed, and a second one carries the length.
    if (have > 112) {
        memset(ctx->buffer + have, 0, 128 - have);
        pl_sha512_transform(ctx->state, ctx->buffer, 1);
        have = 0;
    }
    memset(ctx->buffer + have, 0, 112 - have);
    // The high half comes first, making one 128-bit big-endian number. bitcount was not changed by
    // the padding.
    store_be64(ctx->buffer + 112, ctx->bitcount[1]);
    store_be64(ctx->buffer + 120, ctx->bitcount[0]);
    pl_sha512_transform(ctx->state, ctx->buffer, 1);
    // Swaps the words inside the context and then copies them out in one piece. Afterwards state
    // no longer holds chaining words, so neither an update nor a saved state text would continue
    // the message.
    for (int i = 0; i < 8; i++)
        ctx->state[i] = __builtin_bswap64(ctx->state[i]);
    memcpy(out, ctx->state, PL_SHA512_LEN);
}

// An empty input is valid: the update does nothing and the final call compresses a block of
// padding alone.
void pl_sha512(const void *data, size_t len, uint8_t out[PL_SHA512_LEN])
{
    pl_sha512_ctx ctx;
    pl_sha512_init(&ctx);
    pl_sha512_update(&ctx, data, len);
    pl_sha512_final(&ctx, out);
}

int pl_sha512_get_ctx(const pl_sha512_ctx *ctx, char *text, size_t size)
{
    // 8 + 2 + 128 = 138 fields. No pending count is written, as bitcount implies it. The order is
    // part of the text format and must match pl_sha512_set_ctx.
    const digest_text_field f[] = {
        {ctx->state, 8, 8},
        {ctx->bitcount, 8, 2},
        {ctx->buffer, 1, 128},
    };
    return digest_text_put(text, size, f, 3);
}

int pl_sha512_set_ctx(pl_sha512_ctx *ctx, const char *text)
{
    // Filled first and copied to the context only after the whole text has parsed.
    pl_sha512_ctx tmp = {};
    const digest_text_field f[] = {
        {tmp.state, 8, 8},
        {tmp.bitcount, 8, 2},
        {tmp.buffer, 1, 128},
    };
    // No range check on the count is needed here: the mask with 127 turns whatever bitcount was
    // loaded into a pending count from 0 to 127.
    if (digest_text_get(text, f, 3) != 0)
        return -1;
    *ctx = tmp;
    return 0;
}
