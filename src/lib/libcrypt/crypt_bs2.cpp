// Sector cipher handle: the key area, the XTS loops over 512-byte units and
// the split of large buffers over the handle's pool.
#include "libcrypt/crypt_bs2.h"

#include <chrono>
#include <cstring>
#include <new>

#include "libcrypt/aes.h"
#include "liblog/log2.h"
#include "roreri/env/os_malloc.h"
#include "roreri/os/os_sysinfo.h"
#include "roreri/string/str_vector.h"
#include "roreri/tframe/thread_pool.h"

#define CRYPT_LOG(level, ...) LOG2_TAG_PRINTF("tag", (level), __VA_ARGS__)

namespace {

constexpr int32_t kCipherAes = 1;
// The largest buffer done in the caller's thread; a larger one is split
// into one piece per processor on the handle's pool (the processors the
// opening thread may run on).  One piece is no split: the caller does it.
constexpr uint32_t kInlineMax = 65536;
constexpr uint32_t kUnit = 512;
constexpr int kWaitMs = 120000;
// How long the caller spins on the pieces before it sleeps.
constexpr std::chrono::microseconds kSpin{30};

// The key area: the AES-256 encryption schedule, the decryption schedule
// behind it, and the round keys of the AES instructions.
struct cipher_keys {
    aes_key enc;
    aes_key dec;
    aes_ni_keys ni;
};

} // namespace

struct cipher_bs_item {
    uint64_t offset;
    uint8_t *buf;
    uint32_t len;
    cipher_bs_ctx *owner;
};

struct cipher_bs_ctx {
    int32_t cipher;
    cipher_keys *keys;
    int32_t nthreads;
    cipher_bs_item *items;
    thread_pool *pool;
    int32_t pieces;       // pieces of a pooled call: nthreads, or a count set for tests
    int32_t use_ni;       // level of the AES instructions, chosen at open
    cipher_bs_submit_fn submit;
};

namespace {

int cipher_key_init(int32_t cipher, const uint8_t *key, cipher_keys *keys, int use_ni)
{
    if (cipher != kCipherAes)
        return -1;
    if (aes_key_enc256(&keys->enc, key) != 0 || aes_key_dec256(&keys->dec, key) != 0)
        return -1;
    if (use_ni)
        aes_ni_key_setup(&keys->ni, &keys->enc);
    return 0;
}

inline void cipher_enc_block(int32_t, uint8_t *block, const cipher_keys *keys)
{
    aes_block_enc(&keys->enc, block, block);
}

inline void cipher_dec_block(int32_t, uint8_t *block, const cipher_keys *keys)
{
    aes_block_dec(&keys->dec, block, block);
}

// T = T times x in GF(2^128), little-endian.
inline void xts_mul_x(uint64_t &lo, uint64_t &hi)
{
    const uint64_t carry = hi >> 63;
    hi = (hi << 1) | (lo >> 63);
    lo = (lo << 1) ^ (carry * 0x87);
}

inline void xor16(uint8_t *p, uint64_t lo, uint64_t hi)
{
    uint64_t a[2];
    memcpy(a, p, 16);
    a[0] ^= lo;
    a[1] ^= hi;
    memcpy(p, a, 16);
}

// The XTS loop of the table path over a buffer that starts at the first
// byte of unit; the last len % 16 bytes are left as they are.
template <bool Enc>
void xts_units(uint8_t *buf, uint64_t len, uint64_t unit, const cipher_keys *data_key, const cipher_keys *tweak_key,
               int32_t cipher)
{
    uint64_t blocks = len / 16;
    uint8_t t[16];
    uint64_t lo = 0;
    uint64_t hi = 0;
    while (blocks > 0) {
        memset(t, 0, sizeof(t));
        for (int i = 0; i < 8; i++)
            t[i] = static_cast<uint8_t>(unit >> (8 * i));
        cipher_enc_block(cipher, t, tweak_key);
        memcpy(&lo, t, 8);
        memcpy(&hi, t + 8, 8);
        const uint64_t nb = blocks < 32 ? blocks : 32;
        for (uint64_t j = 0; j < nb; j++, buf += 16) {
            xor16(buf, lo, hi);
            if constexpr (Enc)
                cipher_enc_block(cipher, buf, data_key);
            else
                cipher_dec_block(cipher, buf, data_key);
            xor16(buf, lo, hi);
            xts_mul_x(lo, hi);
        }
        blocks -= nb;
        unit++;
    }
    explicit_bzero(t, sizeof(t));
    explicit_bzero(&lo, sizeof(lo));
    explicit_bzero(&hi, sizeof(hi));
}

// One call on a buffer that starts at the unit of offset, in this thread.
void xts_enc_units(const cipher_bs_ctx *ctx, uint64_t offset, uint8_t *buf, uint64_t len)
{
    if (ctx->use_ni)
        aes_ni_xts_enc(ctx->use_ni, &ctx->keys->ni, buf, len, offset / kUnit);
    else
        xts_units<true>(buf, len, offset / kUnit, ctx->keys, ctx->keys, ctx->cipher);
}

void xts_dec_units(const cipher_bs_ctx *ctx, uint64_t offset, uint8_t *buf, uint64_t len)
{
    if (ctx->use_ni)
        aes_ni_xts_dec(ctx->use_ni, &ctx->keys->ni, buf, len, offset / kUnit);
    else
        xts_units<false>(buf, len, offset / kUnit, ctx->keys, ctx->keys, ctx->cipher);
}

void cipher_bs_enc_task(void *arg)
{
    const auto *it = static_cast<const cipher_bs_item *>(arg);
    xts_enc_units(it->owner, it->offset, it->buf, it->len);
}

void cipher_bs_dec_task(void *arg)
{
    const auto *it = static_cast<const cipher_bs_item *>(arg);
    xts_dec_units(it->owner, it->offset, it->buf, it->len);
}

int pool_submit(thread_pool *pool, void (*fn)(void *), void *arg)
{
    return thead_ctx_create(pool, fn, arg);
}

inline void cpu_relax()
{
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
}

// Waits until the pool has done every piece, at most kWaitMs.  The pieces
// end within microseconds of each other, so the caller first spins for
// about the time of a piece: a sleep and a wake-up cost as much.
void pieces_wait(cipher_bs_ctx *ctx)
{
    const auto spin_end = std::chrono::steady_clock::now() + kSpin;
    while (thread_pool_pending(ctx->pool) != 0 && std::chrono::steady_clock::now() < spin_end)
        for (int i = 0; i < 16; i++)
            cpu_relax();
    const int r = thread_pool_wait_idle(ctx->pool, kWaitMs);
    if (r != 0)
        CRYPT_LOG(LOG2_CRIT, "thread_pool_wait_idle ret=%d", r);
}

// Splits the buffer into one piece of whole units per processor (the last
// piece takes the rest, the tail of a length that is not a multiple of 512
// included), hands every piece to the pool and waits for all of them.  A
// piece that the pool refuses is done here before the call returns.
void cipher_bs(cipher_bs_ctx *ctx, uint64_t offset, uint8_t *buf, uint32_t len, void (*task)(void *))
{
    const auto n = static_cast<uint32_t>(ctx->pieces);
    const uint32_t per = (len / n) / kUnit * kUnit;
    for (uint32_t i = 0; i < n; i++) {
        cipher_bs_item *it = &ctx->items[i];
        it->offset = offset + uint64_t{i} * per;
        it->buf = buf + static_cast<size_t>(i) * per;
        it->len = i + 1 < n ? per : len - (n - 1) * per;
        it->owner = ctx;
        if (it->len != 0 && ctx->submit(ctx->pool, task, it) != 0)
            task(it);
    }
    pieces_wait(ctx);
}

void free_handle(cipher_bs_ctx *ctx)
{
    if (ctx->keys != nullptr) {
        explicit_bzero(ctx->keys, sizeof(*ctx->keys));
        os_free_align(ctx->keys);
    }
    os_free(ctx->items);
    ctx->~cipher_bs_ctx();
    os_free(ctx);
}

} // namespace

cipher_bs_ctx *cipher_bs_open(const char *name)
{
    void *mem = os_malloc0(sizeof(cipher_bs_ctx));
    if (mem == nullptr)
        return nullptr;
    auto *ctx = new (mem) cipher_bs_ctx{};
    if (name == nullptr || strcmp(name, "aes") != 0) {
        free_handle(ctx);
        return nullptr;
    }
    ctx->keys = static_cast<cipher_keys *>(os_malloc_align0(sizeof(cipher_keys), 64));
    if (ctx->keys == nullptr) {
        free_handle(ctx);
        return nullptr;
    }
    ctx->cipher = kCipherAes;
    ctx->use_ni = aes_ni_enabled();
    ctx->submit = pool_submit;
    const int ncpu = os_get_cpu_allowed();
    thread_pool_param param{ncpu, "cipher_thread_pool", nullptr};
    ctx->pool = thread_pool_init(&param);
    if (ctx->pool == nullptr) {
        CRYPT_LOG(LOG2_ERR, "thread_pool_init failed\n");
        free_handle(ctx);
        return nullptr;
    }
    ctx->nthreads = param.nthreads;
    if (cipher_bs_set_pieces(ctx, 0) != 0) {
        thread_ctx_exit(ctx->pool);
        free_handle(ctx);
        return nullptr;
    }
    return ctx;
}

int cipher_setkey(cipher_bs_ctx *ctx, const void *key)
{
    if (ctx == nullptr || key == nullptr)
        return -1;
    explicit_bzero(ctx->keys, sizeof(*ctx->keys));
    return cipher_key_init(ctx->cipher, static_cast<const uint8_t *>(key), ctx->keys, ctx->use_ni);
}

void cipher_bs_encrypt(cipher_bs_ctx *ctx, uint64_t offset, void *buf, uint32_t len)
{
    if (len <= kInlineMax || ctx->pieces == 1)
        xts_enc_units(ctx, offset, static_cast<uint8_t *>(buf), len);
    else
        cipher_bs(ctx, offset, static_cast<uint8_t *>(buf), len, cipher_bs_enc_task);
}

void cipher_bs_decrypt(cipher_bs_ctx *ctx, uint64_t offset, void *buf, uint32_t len)
{
    if (len <= kInlineMax || ctx->pieces == 1)
        xts_dec_units(ctx, offset, static_cast<uint8_t *>(buf), len);
    else
        cipher_bs(ctx, offset, static_cast<uint8_t *>(buf), len, cipher_bs_dec_task);
}

int cipher_bs_close(cipher_bs_ctx *ctx)
{
    if (ctx == nullptr)
        return 0;
    if (ctx->pool != nullptr)
        thread_ctx_exit(ctx->pool);
    free_handle(ctx);
    return 0;
}

str_vector *cipher_bs_list()
{
    str_vector *v = str_vector_new(STR_VEC_OWN);
    if (v != nullptr && str_vector_push_back(v, "aes") != 0) {
        str_vector_free(v);
        return nullptr;
    }
    return v;
}

int cipher_bs_set_pieces(cipher_bs_ctx *ctx, int n)
{
    if (n < 1)
        n = ctx->nthreads;
    auto *items = static_cast<cipher_bs_item *>(os_calloc(static_cast<size_t>(n), sizeof(cipher_bs_item)));
    if (items == nullptr)
        return -1;
    // Every call waits for its pieces: no task still holds the old items.
    os_free(ctx->items);
    ctx->items = items;
    ctx->pieces = n;
    return 0;
}

void cipher_bs_set_submit(cipher_bs_ctx *ctx, cipher_bs_submit_fn submit)
{
    ctx->submit = submit != nullptr ? submit : pool_submit;
}

int cipher_bs_uses_ni(const cipher_bs_ctx *ctx)
{
    return ctx->use_ni;
}
