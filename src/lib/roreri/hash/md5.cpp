// MD5 (RFC 1321).
#include "roreri/hash/md5.h"

#include <cstring>

#include "roreri/hash/block_feed.h"

#include "roreri/env/os_malloc.h"
#include "roreri/hash/digest_text.h"
#include "roreri/os/os_file2.h"
#include "roreri/string/str_hex.h"

namespace {

inline uint32_t rotl32(uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }

// memcpy lets p sit at any alignment. Bytes 01 02 03 04 load as 0x04030201.
inline uint32_t load_le32(const uint8_t *p)
{
    uint32_t v;
    memcpy(&v, p, 4);
    return v; // little-endian target
}

// Takes the bit of y where x is 1 and the bit of z where x is 0. With x=1100, y=1010, z=0110: y^z
// is 1100, the mask with x leaves 1100, and the xor with z gives 1010.
#define MD5_F(x, y, z) ((z) ^ ((x) & ((y) ^ (z))))
#define MD5_H(x, y, z) ((x) ^ (y) ^ (z))
#define MD5_I(x, y, z) ((y) ^ ((x) | ~(z)))
// The word and the constant are added before the round function, which
// waits for b, the value computed last: only the function, one add, the
// rotation and the add of b stand on the chain from step to step.
#define MD5_STEP(f, a, b, c, d, x, t, s)                                                                               \
    do {                                                                                                               \
        (a) += (x) + (uint32_t)(t);                                                                                    \
        (a) += f((b), (c), (d));                                                                                       \
        (a) = rotl32((a), (s)) + (b);                                                                                  \
    } while (0)
// Round 2: G = (b & d) | (c & ~d), two parts without common bits, so an add
// joins them; the part without b is added early.
#define MD5_STEP_G(a, b, c, d, x, t, s)                                                                                \
    do {                                                                                                               \
        (a) += (x) + (uint32_t)(t) + ((c) & ~(d));                                                                     \
        (a) += (b) & (d);                                                                                              \
        (a) = rotl32((a), (s)) + (b);                                                                                  \
    } while (0)

// Compresses nblocks consecutive 64-byte blocks.
void pl_md5_transform(uint32_t state[4], const uint8_t *p, size_t nblocks)
{
    // The chaining words live in locals across all blocks and return to state once at the end, so
    // nblocks 0 leaves the state as it was. p must have nblocks * 64 readable bytes.
    uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
    for (; nblocks; nblocks--, p += 64) {
        const uint32_t x0 = load_le32(p), x1 = load_le32(p + 4), x2 = load_le32(p + 8), x3 = load_le32(p + 12);
        const uint32_t x4 = load_le32(p + 16), x5 = load_le32(p + 20), x6 = load_le32(p + 24), x7 = load_le32(p + 28);
        const uint32_t x8 = load_le32(p + 32), x9 = load_le32(p + 36), x10 = load_le32(p + 40),
                       x11 = load_le32(p + 44);
        const uint32_t x12 = load_le32(p + 48), x13 = load_le32(p + 52), x14 = load_le32(p + 56),
                       x15 = load_le32(p + 60);
        // Kept for the additions after the last round; without them the 64 steps could be run
        // backwards from the result.
        const uint32_t sa = a, sb = b, sc = c, sd = d;

        // Each step overwrites only its first argument, so the argument names rotate (a, d, c, b)
        // instead of the values moving, and after four steps the roles are back in place. The
        // steps cannot be reordered, since each one reads the word the step before it wrote.
        MD5_STEP(MD5_F, a, b, c, d, x0, 0xd76aa478, 7);
        MD5_STEP(MD5_F, d, a, b, c, x1, 0xe8c7b756, 12);
        MD5_STEP(MD5_F, c, d, a, b, x2, 0x242070db, 17);
        MD5_STEP(MD5_F, b, c, d, a, x3, 0xc1bdceee, 22);
        MD5_STEP(MD5_F, a, b, c, d, x4, 0xf57c0faf, 7);
        MD5_STEP(MD5_F, d, a, b, c, x5, 0x4787c62a, 12);
        MD5_STEP(MD5_F, c, d, a, b, x6, 0xa8304613, 17);
        MD5_STEP(MD5_F, b, c, d, a, x7, 0xfd469501, 22);
        MD5_STEP(MD5_F, a, b, c, d, x8, 0x698098d8, 7);
        MD5_STEP(MD5_F, d, a, b, c, x9, 0x8b44f7af, 12);
        MD5_STEP(MD5_F, c, d, a, b, x10, 0xffff5bb1, 17);
        MD5_STEP(MD5_F, b, c, d, a, x11, 0x895cd7be, 22);
        MD5_STEP(MD5_F, a, b, c, d, x12, 0x6b901122, 7);
        MD5_STEP(MD5_F, d, a, b, c, x13, 0xfd987193, 12);
        MD5_STEP(MD5_F, c, d, a, b, x14, 0xa679438e, 17);
        MD5_STEP(MD5_F, b, c, d, a, x15, 0x49b40821, 22);

        // Each round uses every message word once. Round 2 starts at x1 and advances by 5 modulo
        // 16 (1, 6, 11, 0), round 3 starts at x5 and advances by 3, and round 4 starts at x0 and
        // advances by 7.
        MD5_STEP_G(a, b, c, d, x1, 0xf61e2562, 5);
        MD5_STEP_G(d, a, b, c, x6, 0xc040b340, 9);
        MD5_STEP_G(c, d, a, b, x11, 0x265e5a51, 14);
        MD5_STEP_G(b, c, d, a, x0, 0xe9b6c7aa, 20);
        MD5_STEP_G(a, b, c, d, x5, 0xd62f105d, 5);
        MD5_STEP_G(d, a, b, c, x10, 0x02441453, 9);
        MD5_STEP_G(c, d, a, b, x15, 0xd8a1e681, 14);
        MD5_STEP_G(b, c, d, a, x4, 0xe7d3fbc8, 20);
        MD5_STEP_G(a, b, c, d, x9, 0x21e1cde6, 5);
        MD5_STEP_G(d, a, b, c, x14, 0xc33707d6, 9);
        MD5_STEP_G(c, d, a, b, x3, 0xf4d50d87, 14);
        MD5_STEP_G(b, c, d, a, x8, 0x455a14ed, 20);
        MD5_STEP_G(a, b, c, d, x13, 0xa9e3e905, 5);
        MD5_STEP_G(d, a, b, c, x2, 0xfcefa3f8, 9);
        MD5_STEP_G(c, d, a, b, x7, 0x676f02d9, 14);
        MD5_STEP_G(b, c, d, a, x12, 0x8d2a4c8a, 20);

        MD5_STEP(MD5_H, a, b, c, d, x5, 0xfffa3942, 4);
        MD5_STEP(MD5_H, d, a, b, c, x8, 0x8771f681, 11);
        MD5_STEP(MD5_H, c, d, a, b, x11, 0x6d9d6122, 16);
        MD5_STEP(MD5_H, b, c, d, a, x14, 0xfde5380c, 23);
        MD5_STEP(MD5_H, a, b, c, d, x1, 0xa4beea44, 4);
        MD5_STEP(MD5_H, d, a, b, c, x4, 0x4bdecfa9, 11);
        MD5_STEP(MD5_H, c, d, a, b, x7, 0xf6bb4b60, 16);
        MD5_STEP(MD5_H, b, c, d, a, x10, 0xbebfbc70, 23);
        MD5_STEP(MD5_H, a, b, c, d, x13, 0x289b7ec6, 4);
        MD5_STEP(MD5_H, d, a, b, c, x0, 0xeaa127fa, 11);
        MD5_STEP(MD5_H, c, d, a, b, x3, 0xd4ef3085, 16);
        MD5_STEP(MD5_H, b, c, d, a, x6, 0x04881d05, 23);
        MD5_STEP(MD5_H, a, b, c, d, x9, 0xd9d4d039, 4);
        MD5_STEP(MD5_H, d, a, b, c, x12, 0xe6db99e5, 11);
        MD5_STEP(MD5_H, c, d, a, b, x15, 0x1fa27cf8, 16);
        MD5_STEP(MD5_H, b, c, d, a, x2, 0xc4ac5665, 23);

        MD5_STEP(MD5_I, a, b, c, d, x0, 0xf4292244, 6);
        MD5_STEP(MD5_I, d, a, b, c, x7, 0x432aff97, 10);
        MD5_STEP(MD5_I, c, d, a, b, x14, 0xab9423a7, 15);
        MD5_STEP(MD5_I, b, c, d, a, x5, 0xfc93a039, 21);
        MD5_STEP(MD5_I, a, b, c, d, x12, 0x655b59c3, 6);
        MD5_STEP(MD5_I, d, a, b, c, x3, 0x8f0ccc92, 10);
        MD5_STEP(MD5_I, c, d, a, b, x10, 0xffeff47d, 15);
        MD5_STEP(MD5_I, b, c, d, a, x1, 0x85845dd1, 21);
        MD5_STEP(MD5_I, a, b, c, d, x8, 0x6fa87e4f, 6);
        MD5_STEP(MD5_I, d, a, b, c, x15, 0xfe2ce6e0, 10);
        MD5_STEP(MD5_I, c, d, a, b, x6, 0xa3014314, 15);
        MD5_STEP(MD5_I, b, c, d, a, x13, 0x4e0811a1, 21);
        MD5_STEP(MD5_I, a, b, c, d, x4, 0xf7537e82, 6);
        MD5_STEP(MD5_I, d, a, b, c, x11, 0xbd3af235, 10);
        MD5_STEP(MD5_I, c, d, a, b, x2, 0x2ad7d2bb, 15);
        MD5_STEP(MD5_I, b, c, d, a, x9, 0xeb86d391, 21);

        a += sa;
        b += sb;
        c += sc;
        d += sd;
    }
    state[0] = a;
    state[1] = b;
    state[2] = c;
    state[3] = d;
}

} // namespace

void pl_md5_init(pl_md5_ctx *ctx)
{
    // The counters must start at 0, because update and final derive the fill of buffer from
    // count[0].
    memset(ctx, 0, sizeof(*ctx));
    ctx->state[0] = 0x67452301;
    ctx->state[1] = 0xefcdab89;
    ctx->state[2] = 0x98badcfe;
    ctx->state[3] = 0x10325476;
}

void pl_md5_update(pl_md5_ctx *ctx, const void *data, size_t len)
{
    // Returning here means data is not touched when len is 0.
    if (len == 0)
        return;
    const uint8_t *p = static_cast<const uint8_t *>(data);
    // Read before count grows, because it tells how many bytes earlier calls left in buffer. After
    // 70 bytes count[0] is 560, and (560 >> 3) & 63 is 6.
    size_t have = (ctx->count[0] >> 3) & 63;
    // The two words are joined so that a carry out of the low one reaches the high one; the total
    // wraps at 2^64 bits.
    uint64_t bits = ((uint64_t)ctx->count[1] << 32 | ctx->count[0]) + ((uint64_t)len << 3);
    ctx->count[0] = (uint32_t)bits;
    ctx->count[1] = (uint32_t)(bits >> 32);

    digest_block_feed<64>(ctx->buffer, have, p, len,
                          [ctx](const uint8_t *b, size_t n) { pl_md5_transform(ctx->state, b, n); });
}

void pl_md5_final(pl_md5_ctx *ctx, uint8_t out[PL_MD5_LEN])
{
    const uint32_t lo = ctx->count[0], hi = ctx->count[1];
    size_t have = (lo >> 3) & 63;
    // have is at most 63 before this store, so the padding marker fits in the buffer.
    ctx->buffer[have++] = 0x80;
    // The last 8 bytes of the final block belong to the length. With 55 pending bytes have is now
    // 56 and one block is enough; with 56 it is 57, so this block is zero-filled and compressed,
    // and the length goes into a second one.
    if (have > 56) {
        memset(ctx->buffer + have, 0, 64 - have);
        pl_md5_transform(ctx->state, ctx->buffer, 1);
        have = 0;
    }
    memset(ctx->buffer + have, 0, 56 - have);
    // The bit count goes in low word first, each word in the target's little-endian order, as MD5
    // requires.
    memcpy(ctx->buffer + 56, &lo, 4);
    memcpy(ctx->buffer + 60, &hi, 4);
    pl_md5_transform(ctx->state, ctx->buffer, 1);
    memcpy(out, ctx->state, PL_MD5_LEN);
    // Must follow the copy to out. A zeroed state is not a starting state, so the context needs
    // pl_md5_init before it takes new input.
    memset(ctx, 0, sizeof(*ctx));
}

void pl_md5(const void *data, size_t len, uint8_t out[PL_MD5_LEN])
{
    pl_md5_ctx ctx;
    pl_md5_init(&ctx);
    pl_md5_update(&ctx, data, len);
    pl_md5_final(&ctx, out);
}

char *pl_md5_str(const char *text, char *out)
{
    // This store comes before text is looked at, so out must not be the buffer that holds text.
    out[0] = '\0';
    if (text == NULL || text[0] == '\0')
        return out;
    uint8_t d[PL_MD5_LEN];
    pl_md5(text, strlen(text), d);
    str_bin_2_hex_buf(d, sizeof(d), out, 2 * PL_MD5_LEN + 1);
    return out;
}

int pl_md5_get_ctx(const pl_md5_ctx *ctx, char *text, size_t size)
{
    // This order is the text format, and pl_md5_set_ctx must list the same fields. Six words of up
    // to 8 digits, 64 bytes of up to 2 digits and 69 commas make 245 characters, so a size of 246
    // holds any state.
    const digest_text_field f[] = {
        {ctx->state, 4, 4},
        {ctx->count, 4, 2},
        {ctx->buffer, 1, 64},
    };
    return digest_text_put(text, size, f, 3);
}

int pl_md5_set_ctx(pl_md5_ctx *ctx, const char *text)
{
    // Parsed into a temporary because digest_text_get may fail with some fields already written;
    // the caller's context is replaced only after a full parse.
    pl_md5_ctx tmp = {};
    const digest_text_field f[] = {
        {tmp.state, 4, 4},
        {tmp.count, 4, 2},
        {tmp.buffer, 1, 64},
    };
    if (digest_text_get(text, f, 3) != 0)
        return -1;
    *ctx = tmp;
    return 0;
}

int pl_md5_file(const char *path, uint8_t out[PL_MD5_LEN])
{
    const uint32_t chunk = 2097152;
    os_file_ctx *f = os_file_open(path, OS_FILE_RDONLY);
    if (f == NULL)
        return -1;
    uint8_t *buf = static_cast<uint8_t *>(os_malloc(chunk));
    // The file is already open at this point, so this exit has to close it.
    if (buf == NULL) {
        os_file_close(f);
        return -1;
    }
    pl_md5_ctx ctx;
    pl_md5_init(&ctx);
    int r = 0;
    for (;;) {
        // a short read is not the end: pipes and devices hand out less
        int64_t n = os_file_read(f, buf, chunk);
        if (n < 0) {
            r = -1;
            break;
        }
        // An empty file ends here on the first pass and yields the MD5 of no bytes, not an error.
        if (n == 0)
            break;
        pl_md5_update(&ctx, buf, (size_t)n);
    }
    // After a failed read the digest would cover only part of the file, so out is left alone; the
    // file and the buffer are released either way.
    if (r == 0)
        pl_md5_final(&ctx, out);
    os_file_close(f);
    os_free(buf);
    return r;
}

int pl_md5_file_str(const char *path, char *out)
{
    out[0] = '\0';
    uint8_t d[PL_MD5_LEN];
    int r = pl_md5_file(path, d);
    // d is unset when pl_md5_file fails, so it must not be formatted then.
    if (r != 0)
        return r;
    str_bin_2_hex_buf(d, sizeof(d), out, 2 * PL_MD5_LEN + 1);
    return 0;
}
