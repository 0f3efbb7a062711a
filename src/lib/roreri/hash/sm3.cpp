// SM3 (GB/T 32905-2016).
#include "roreri/hash/sm3.h"

#include <cstring>

#include "roreri/hash/block_feed.h"

#include "roreri/hash/digest_text.h"

namespace {

// Masking both counts makes n = 0 well defined: both shifts are then by 0 and the result is x. The
// table below needs this for j = 0 and j = 32.
constexpr uint32_t rotl32(uint32_t x, int n) { return (x << (n & 31)) | (x >> ((32 - n) & 31)); }

// p may be unaligned. On a little-endian host the swap makes the first byte the most significant
// one.
inline uint32_t load_be32(const uint8_t *p)
{
    uint32_t v;
    memcpy(&v, p, 4);
    return __builtin_bswap32(v);
}

// Counterpart of load_be32, used for the length field and for the digest words.
inline void store_be32(uint8_t *p, uint32_t v)
{
    v = __builtin_bswap32(v);
    memcpy(p, &v, 4);
}

// T_j rotated left by j mod 32.
struct sm3_tj_table {
    uint32_t t[64];
    // The t() initialiser zeroes the array first; before C++20 a constexpr constructor must
    // initialise every member.
    constexpr sm3_tj_table() : t()
    {
        // The base constant changes at round 16, and the rotation starts again at round 32. For j
        // = 16, 0x7a879d8a rotated by 16 gives 0x9d8a7a87.
        for (int j = 0; j < 64; j++)
            t[j] = rotl32(j < 16 ? 0x79cc4519u : 0x7a879d8au, j % 32);
    }
};
// Built at compile time, so a round costs one table read instead of a variable rotation.
constexpr sm3_tj_table SM3_T;

// P0 is applied to tt2 in each round, P1 only in the message expansion. Both evaluate x three
// times, so the argument must have no side effects.
#define SM3_P0(x) ((x) ^ rotl32((x), 9) ^ rotl32((x), 17))
#define SM3_P1(x) ((x) ^ rotl32((x), 15) ^ rotl32((x), 23))
// Rounds 0 to 15 use plain xor for both FF and GG. From round 16, FF1 is the majority of the three
// bits and GG1 takes y where x is 1 and z where it is 0.
#define SM3_FF0(x, y, z) ((x) ^ (y) ^ (z))
#define SM3_FF1(x, y, z) (((x) & (y)) | ((z) & ((x) | (y))))
#define SM3_GG0(x, y, z) ((x) ^ (y) ^ (z))
#define SM3_GG1(x, y, z) ((z) ^ ((x) & ((y) ^ (z))))
// Message word j + 4 (j from 12 on) into the ring of 16, before round j.
#define SM3_EXP(j)                                                                                                     \
    do {                                                                                                               \
        uint32_t x = w[((j) + 4) & 15] ^ w[((j) + 11) & 15] ^ rotl32(w[((j) + 1) & 15], 15);                           \
        w[((j) + 4) & 15] = SM3_P1(x) ^ rotl32(w[((j) + 7) & 15], 7) ^ w[((j) + 14) & 15];                             \
    } while (0)
// For rounds 0 to 11, where word j + 4 is at most 15 and thus was loaded from the block. It has
// the same form as SM3_EXP, so SM3_RND can take either.
#define SM3_NOEXP(j)                                                                                                   \
    do {                                                                                                               \
    } while (0)
// One round; the caller rotates the names: after it the new A..H are
// (D, A, B, C, H, E, F, G) of this round's names.
#define SM3_RND(FF, GG, EXP, a, b, c, d, e, f, g, h, j)                                                                \
    do {                                                                                                               \
        EXP(j);                                                                                                        \
        uint32_t a12 = rotl32((a), 12);                                                                                \
        uint32_t ss1 = rotl32(a12 + (e) + SM3_T.t[j], 7);                                                              \
        uint32_t tt1 = FF((a), (b), (c)) + (d) + (ss1 ^ a12) + (w[(j)&15] ^ w[((j) + 4) & 15]);                        \
        uint32_t tt2 = GG((e), (f), (g)) + (h) + ss1 + w[(j)&15];                                                      \
        (b) = rotl32((b), 9);                                                                                          \
        (f) = rotl32((f), 19);                                                                                         \
        (d) = tt1;                                                                                                     \
        (h) = SM3_P0(tt2);                                                                                             \
    } while (0)
// Four rounds with the names rotated instead of the values. a to d and e to h rotate as separate
// groups of four, so after four rounds every name is back in place. j must be the number of the
// first round, as it selects the constants and ring slots.
#define SM3_4(FF, GG, EXP, j)                                                                                          \
    do {                                                                                                               \
        SM3_RND(FF, GG, EXP, a, b, c, d, e, f, g, h, (j));                                                             \
        SM3_RND(FF, GG, EXP, d, a, b, c, h, e, f, g, (j) + 1);                                                         \
        SM3_RND(FF, GG, EXP, c, d, a, b, g, h, e, f, (j) + 2);                                                         \
        SM3_RND(FF, GG, EXP, b, c, d, a, f, g, h, e, (j) + 3);                                                         \
    } while (0)

// Compresses nblocks consecutive 64-byte blocks.
void pl_sm3_transform(uint32_t state[8], const uint8_t *p, size_t nblocks)
{
    // A round uses words j and j + 4 only, so a ring of 16 can hold the schedule while SM3_EXP
    // overwrites words that are no longer needed.
    uint32_t w[16];
    for (; nblocks; nblocks--, p += 64) {
        for (int j = 0; j < 16; j++)
            w[j] = load_be32(p + 4 * j);
        uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
        uint32_t e = state[4], f = state[5], g = state[6], h = state[7];
        SM3_4(SM3_FF0, SM3_GG0, SM3_NOEXP, 0);
        SM3_4(SM3_FF0, SM3_GG0, SM3_NOEXP, 4);
        SM3_4(SM3_FF0, SM3_GG0, SM3_NOEXP, 8);
        // Expansion starts four rounds before the functions change, because round 12 already needs
        // word 16. It is built in slot 0 from slots 0, 7, 13, 3 and 10. Round 63 makes the last
        // one, word 67.
        SM3_4(SM3_FF0, SM3_GG0, SM3_EXP, 12);
        // Only FF and GG change here; the expansion goes on as before.
        SM3_4(SM3_FF1, SM3_GG1, SM3_EXP, 16);
        SM3_4(SM3_FF1, SM3_GG1, SM3_EXP, 20);
        SM3_4(SM3_FF1, SM3_GG1, SM3_EXP, 24);
        SM3_4(SM3_FF1, SM3_GG1, SM3_EXP, 28);
        SM3_4(SM3_FF1, SM3_GG1, SM3_EXP, 32);
        SM3_4(SM3_FF1, SM3_GG1, SM3_EXP, 36);
        SM3_4(SM3_FF1, SM3_GG1, SM3_EXP, 40);
        SM3_4(SM3_FF1, SM3_GG1, SM3_EXP, 44);
        SM3_4(SM3_FF1, SM3_GG1, SM3_EXP, 48);
        SM3_4(SM3_FF1, SM3_GG1, SM3_EXP, 52);
        SM3_4(SM3_FF1, SM3_GG1, SM3_EXP, 56);
        SM3_4(SM3_FF1, SM3_GG1, SM3_EXP, 60);
        // The old state is combined by xor, not by addition as in the SHA-2 functions. The result
        // is the starting state of the next block.
        state[0] ^= a;
        state[1] ^= b;
        state[2] ^= c;
        state[3] ^= d;
        state[4] ^= e;
        state[5] ^= f;
        state[6] ^= g;
        state[7] ^= h;
    }
}

void sm3_update(pl_sm3_ctx *ctx, const uint8_t *p, size_t len)
{
    // total counts bytes, so its low six bits are the number pending: after 100 bytes, 36 are in
    // the buffer. Read it before the total is advanced.
    size_t have = ctx->total & 63;
    // Joins the two halves so that the carry is kept: a low half of 0xfffffff0 plus 0x20 bytes
    // becomes 0x10, with total_hi one higher.
    uint64_t total = ((uint64_t)ctx->total_hi << 32 | ctx->total) + len;
    ctx->total = (uint32_t)total;
    ctx->total_hi = (uint32_t)(total >> 32);

    // The feed passes whole blocks to the callback. Its result is not needed, since the pending
    // count follows from total.
    digest_block_feed<64>(ctx->buffer, have, p, len,
                          [ctx](const uint8_t *b, size_t n) { pl_sm3_transform(ctx->state, b, n); });
}

} // namespace

void pl_sm3_init(pl_sm3_ctx *ctx)
{
    // A zero total stands for an empty message with nothing pending; the chaining words then get
    // their fixed starting values.
    memset(ctx, 0, sizeof(*ctx));
    ctx->state[0] = 0x7380166f;
    ctx->state[1] = 0x4914b2b9;
    ctx->state[2] = 0x172442d7;
    ctx->state[3] = 0xda8a0600;
    ctx->state[4] = 0xa96f30bc;
    ctx->state[5] = 0x163138aa;
    ctx->state[6] = 0xe38dee4d;
    ctx->state[7] = 0xb0fb0e4e;
}

void pl_sm3_update(pl_sm3_ctx *ctx, const void *data, size_t len)
{
    // An empty update leaves the context alone and does not use data.
    if (len == 0)
        return;
    sm3_update(ctx, static_cast<const uint8_t *>(data), len);
}

void pl_sm3_final(pl_sm3_ctx *ctx, uint8_t out[PL_SM3_LEN])
{
    // The padding stores the length in bits, so the byte count is multiplied by eight here, modulo
    // 2^64. The bytes added below do not pass through sm3_update and are not counted.
    const uint64_t bits = ((uint64_t)ctx->total_hi << 32 | ctx->total) << 3;
    size_t have = ctx->total & 63;
    // have is at most 63 before this, so the marker byte fits.
    ctx->buffer[have++] = 0x80;
    // Bytes 56 to 63 are reserved for the length. With 55 bytes pending have is now 56 and one
    // block is enough; with 60 pending it is 61, so three zero bytes complete this block and the
    // length goes into another.
    if (have > 56) {
        memset(ctx->buffer + have, 0, 64 - have);
        pl_sm3_transform(ctx->state, ctx->buffer, 1);
        have = 0;
    }
    memset(ctx->buffer + have, 0, 56 - have);
    // The length is written big-endian, upper half first.
    store_be32(ctx->buffer + 56, (uint32_t)(bits >> 32));
    store_be32(ctx->buffer + 60, (uint32_t)bits);
    pl_sm3_transform(ctx->state, ctx->buffer, 1);
    // The words are swapped on their way out and state keeps the padded result. Neither it nor
    // total is reset, so the context needs pl_sm3_init before the next message.
    for (int i = 0; i < 8; i++)
        store_be32(out + 4 * i, ctx->state[i]);
}

// The three calls must come in this order. With len 0 only the padding block is compressed.
void pl_sm3(const void *data, size_t len, uint8_t out[PL_SM3_LEN])
{
    pl_sm3_ctx ctx;
    pl_sm3_init(&ctx);
    pl_sm3_update(&ctx, data, len);
    pl_sm3_final(&ctx, out);
}

int pl_sm3_get_ctx(const pl_sm3_ctx *ctx, char *text, size_t size)
{
    // 1 + 1 + 8 + 64 = 74 fields, with the count ahead of the chaining words. pl_sm3_set_ctx reads
    // them by position, so both tables must change together.
    const digest_text_field f[] = {
        {&ctx->total, 4, 1},
        {&ctx->total_hi, 4, 1},
        {ctx->state, 4, 8},
        {ctx->buffer, 1, 64},
    };
    return digest_text_put(text, size, f, 4);
}

int pl_sm3_set_ctx(pl_sm3_ctx *ctx, const char *text)
{
    // The text is parsed into this copy, and the caller's context is replaced only on success.
    pl_sm3_ctx tmp = {};
    const digest_text_field f[] = {
        {&tmp.total, 4, 1},
        {&tmp.total_hi, 4, 1},
        {tmp.state, 4, 8},
        {tmp.buffer, 1, 64},
    };
    // The pending count needs no check of its own, because it is taken from the low six bits of
    // total and so stays between 0 and 63.
    if (digest_text_get(text, f, 4) != 0)
        return -1;
    *ctx = tmp;
    return 0;
}
