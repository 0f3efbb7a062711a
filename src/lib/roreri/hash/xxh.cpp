// XXH3 128-bit digests through the xxHash library.
#define XXH_STATIC_LINKING_ONLY
#include <xxhash.h>
#define XXH_DISPATCH_DISABLE_REPLACE
#include <xxh_x86dispatch.h>

// The library's x86 build exports entry points that pick the widest vector
// unit of this CPU at run time; another build may lack them.
#pragma weak XXH3_128bits_dispatch
#pragma weak XXH3_128bits_update_dispatch

#include "roreri/hash/xxh.h"

#include <cstddef>
#include <cstring>

#include "roreri/os/pal_log.h"
#include "roreri/string/str_hex.h"

static_assert(sizeof(XXH3_state_t) == PL_XXH3_STATE_SIZE, "XXH3 state record layout changed");

namespace {

XXH_errorcode update_fast(XXH3_state_t *s, const void *data, size_t len)
{
    static auto *const fn = XXH3_128bits_update_dispatch != nullptr ? XXH3_128bits_update_dispatch : XXH3_128bits_update;
    return fn(s, data, len);
}

XXH128_hash_t once_fast(const void *data, size_t len)
{
    static auto *const fn = XXH3_128bits_dispatch != nullptr ? XXH3_128bits_dispatch : XXH3_128bits;
    return fn(data, len);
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

pl_xxh3_ctx *pl_xxh3_128_new(void)
{
    XXH3_state_t *s = XXH3_createState();
    if (s == NULL)
        return NULL;
    reset(s);
    return s;
}

void pl_xxh3_128_free(pl_xxh3_ctx *ctx)
{
    if (ctx)
        XXH3_freeState(ctx);
}

void pl_xxh3_128_update(pl_xxh3_ctx *ctx, const void *data, size_t len)
{
    if (len)
        update_fast(ctx, data, len);
}

void pl_xxh3_128_final(const pl_xxh3_ctx *ctx, uint8_t out[PL_XXH3_128_LEN])
{
    put_canonical(XXH3_128bits_digest(ctx), out);
}

void pl_xxh3_128(const void *data, size_t len, uint8_t out[PL_XXH3_128_LEN])
{
    put_canonical(once_fast(data, len), out);
}

int pl_xxh3_128_get_ctx(const pl_xxh3_ctx *ctx, char *text, size_t size)
{
    if (text == NULL || size == 0)
        return -1;
    text[0] = '\0';
    alignas(64) unsigned char raw[sizeof(XXH3_state_t)];
    memcpy(raw, ctx, sizeof(raw));
    // the secret is a reference into this process: never stored
    memset(raw + offsetof(XXH3_state_t, extSecret), 0, sizeof(ctx->extSecret));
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
