// XXH3 128-bit digests through the xxHash library.
#define XXH_STATIC_LINKING_ONLY
#include <xxhash.h>

#include "roreri/hash/xxh.h"

#include <cstring>


static_assert(sizeof(XXH3_state_t) == PL_XXH3_STATE_SIZE, "XXH3 state record layout changed");

namespace {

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
        XXH3_128bits_update(ctx, data, len);
}

void pl_xxh3_128_final(const pl_xxh3_ctx *ctx, uint8_t out[PL_XXH3_128_LEN])
{
    put_canonical(XXH3_128bits_digest(ctx), out);
}

void pl_xxh3_128(const void *data, size_t len, uint8_t out[PL_XXH3_128_LEN])
{
    put_canonical(XXH3_128bits(data, len), out);
}
