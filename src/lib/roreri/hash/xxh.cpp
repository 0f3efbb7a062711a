// XXH3 128-bit digests, compiled here from the xxHash headers: the long
// inputs run on the widest x86 vector unit this CPU has (AVX-512, AVX2, or
// the SSE2 every x86-64 has), chosen at run time.  A static xxHash library
// carries only the SSE2 code of a plain x86-64 build, and the shared one
// would be one more library to map at every start.
//
// This header first: pl_xxh3_ctx names the library's state record, which
// the inline copy below renames (the same header: the same record).
#include "roreri/hash/xxh.h"

#define XXH_INLINE_ALL
#define XXH_STATIC_LINKING_ONLY
#if defined(__x86_64__)
#define ZV_XXH_X86 1
// The wider units' step functions, each compiled for its own unit, and
// accumulators aligned for the widest.
#define XXH_X86DISPATCH
#define XXH_DISPATCH_AVX2 1
#define XXH_DISPATCH_AVX512 1
#define XXH_TARGET_AVX2 __attribute__((target("avx2")))
#define XXH_TARGET_AVX512 __attribute__((target("avx512f")))
#include <immintrin.h>
#endif
// The compiler's AVX-512 headers start some vectors from a deliberately
// undefined value, which its check of uninitialised uses flags wherever
// they are inlined (here and in the unit functions below).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <xxhash.h>

#include <atomic>
#include <cstddef>
#include <cstring>

#include "roreri/os/pal_log.h"
#include "roreri/string/str_hex.h"

static_assert(sizeof(XXH3_state_t) == PL_XXH3_STATE_SIZE, "XXH3 state record layout changed");

namespace {

XXH3_state_t *rec(pl_xxh3_ctx *c) { return reinterpret_cast<XXH3_state_t *>(c); }
const XXH3_state_t *rec(const pl_xxh3_ctx *c) { return reinterpret_cast<const XXH3_state_t *>(c); }

// One vector unit: the streaming update and the digest of a long input
// (more than XXH3_MIDSIZE_MAX bytes; shorter ones use no vectors).
struct xxh_unit {
    XXH_errorcode (*update)(XXH3_state_t *s, const void *data, size_t len);
    XXH128_hash_t (*once_long)(const void *data, size_t len);
};

#define ZV_XXH_UNIT(name, target, acc, scramble)                                                                    \
    target XXH_errorcode update_##name(XXH3_state_t *s, const void *data, size_t len)                              \
    {                                                                                                              \
        return XXH3_update(s, static_cast<const xxh_u8 *>(data), len, acc, scramble);                              \
    }                                                                                                              \
    target XXH128_hash_t once_long_##name(const void *data, size_t len)                                            \
    {                                                                                                              \
        return XXH3_hashLong_128b_internal(data, len, XXH3_kSecret, sizeof(XXH3_kSecret), acc, scramble);          \
    }

// The build's own unit: SSE2 on x86-64, the portable code elsewhere.
ZV_XXH_UNIT(base, , XXH3_accumulate_512, XXH3_scrambleAcc)
#ifdef ZV_XXH_X86
ZV_XXH_UNIT(avx2, XXH_TARGET_AVX2, XXH3_accumulate_512_avx2, XXH3_scrambleAcc_avx2)
ZV_XXH_UNIT(avx512, XXH_TARGET_AVX512, XXH3_accumulate_512_avx512, XXH3_scrambleAcc_avx512)
#endif
#undef ZV_XXH_UNIT
#pragma GCC diagnostic pop

// By level: 0 the build's own unit, 1 AVX2, 2 AVX-512.
const xxh_unit k_units[] = {
    {update_base, once_long_base},
#ifdef ZV_XXH_X86
    {update_avx2, once_long_avx2},
    {update_avx512, once_long_avx512},
#endif
};

// The widest level this CPU (and its operating system, which must save the
// wider registers) runs.
int cpu_level()
{
#ifdef ZV_XXH_X86
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx512f"))
        return 2;
    if (__builtin_cpu_supports("avx2"))
        return 1;
#endif
    return 0;
}

std::atomic<int> g_level{-1};

const xxh_unit &unit()
{
    return k_units[pl_xxh3_vector_level()];
}

void put_canonical(XXH128_hash_t h, uint8_t out[PL_XXH3_128_LEN])
{
    XXH128_canonical_t c;
    XXH128_canonicalFromHash(&c, h);
    memcpy(out, c.digest, PL_XXH3_128_LEN);
}

void reset(XXH3_state_t *s)
{
    memset(static_cast<void *>(s), 0, sizeof(*s));
    XXH3_128bits_reset(s);
}

} // namespace

int pl_xxh3_vector_level(void)
{
    int v = g_level.load(std::memory_order_relaxed);
    if (v < 0) {
        v = cpu_level();
        g_level.store(v, std::memory_order_relaxed);
    }
    return v;
}

void pl_xxh3_set_vector_level(int max)
{
    const int cpu = cpu_level();
    g_level.store(max < 0 ? 0 : max < cpu ? max : cpu, std::memory_order_relaxed);
}

const char *pl_xxh3_vector_name(void)
{
    static const char *const names[] = {
#ifdef ZV_XXH_X86
        "sse2", "avx2", "avx512",
#else
        "scalar",
#endif
    };
    return names[pl_xxh3_vector_level()];
}

pl_xxh3_ctx *pl_xxh3_128_new(void)
{
    XXH3_state_t *s = XXH3_createState();
    if (s == NULL)
        return NULL;
    reset(s);
    return reinterpret_cast<pl_xxh3_ctx *>(s);
}

void pl_xxh3_128_free(pl_xxh3_ctx *ctx)
{
    if (ctx)
        XXH3_freeState(rec(ctx));
}

void pl_xxh3_128_update(pl_xxh3_ctx *ctx, const void *data, size_t len)
{
    if (len)
        unit().update(rec(ctx), data, len);
}

void pl_xxh3_128_final(const pl_xxh3_ctx *ctx, uint8_t out[PL_XXH3_128_LEN])
{
    put_canonical(XXH3_128bits_digest(rec(ctx)), out);
}

void pl_xxh3_128(const void *data, size_t len, uint8_t out[PL_XXH3_128_LEN])
{
    put_canonical(len > XXH3_MIDSIZE_MAX ? unit().once_long(data, len) : XXH3_128bits(data, len), out);
}

int pl_xxh3_128_get_ctx(const pl_xxh3_ctx *ctx, char *text, size_t size)
{
    if (text == NULL || size == 0)
        return -1;
    text[0] = '\0';
    alignas(64) unsigned char raw[sizeof(XXH3_state_t)];
    memcpy(raw, ctx, sizeof(raw));
    // the secret is a reference into this process: never stored
    memset(raw + offsetof(XXH3_state_t, extSecret), 0, sizeof(rec(ctx)->extSecret));
    if (str_bin_encode_hex(raw, sizeof(raw), text, size) < 0) {
        PAL_ERR("str_bin_encode_hex failed\n");
        text[0] = '\0';
        return -1;
    }
    return 0;
}

int pl_xxh3_128_set_ctx(pl_xxh3_ctx *ctx, const char *text)
{
    XXH3_state_t st;
    if (text == NULL ||
        str_hex_decode_bin(text, 0, reinterpret_cast<unsigned char *>(&st), sizeof(st)) != (ssize_t)sizeof(st)) {
        PAL_ERR("str_hex_decode_bin failed\n");
        return -1;
    }
    XXH3_state_t fresh;
    reset(&fresh);
    // Fields that steer the library's reads of its buffer and secret must
    // be those a save of this build can hold.
    if (st.bufferedSize > XXH3_INTERNALBUFFER_SIZE || st.nbStripesPerBlock != fresh.nbStripesPerBlock ||
        st.nbStripesSoFar >= st.nbStripesPerBlock || st.secretLimit != fresh.secretLimit ||
        st.useSeed != fresh.useSeed || st.seed != fresh.seed) {
        PAL_ERR("xxh3 state text is not a state of this build\n");
        return -1;
    }
    st.extSecret = fresh.extSecret;
    memcpy(static_cast<void *>(ctx), &st, sizeof(st));
    return 0;
}
