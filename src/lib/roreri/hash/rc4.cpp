/*
 * Runs a byte-wise stream cipher whose state is a permutation and two indexes: keying shuffles the
 * permutation, and each output byte swaps two more entries, so split calls give the same bytes as
 * one long call.
 */
#include "roreri/hash/rc4.h"

#include <utility>

void pl_rc4_set_key(pl_rc4_ctx *ctx, const void *key, size_t keylen) {
    const uint8_t *k = static_cast<const uint8_t *>(key);
    ctx->i = ctx->j = 0;
    for (int n = 0; n < 256; n++) ctx->box[n] = (uint8_t)n;
    if (!k || !keylen) return;
    unsigned t = 0;
    // The key repeats to cover 256 steps; key bytes past the 256th have no effect.
    for (size_t n = 0; n < 256; n++) {
        t = (t + ctx->box[n] + k[n % keylen]) & 0xff;
        std::swap(ctx->box[n], ctx->box[t]);
    }
}

void pl_rc4_crypt(pl_rc4_ctx *ctx, const void *in, void *out, size_t len) {
    const uint8_t *src = static_cast<const uint8_t *>(in);
    uint8_t *dst = static_cast<uint8_t *>(out);
    uint32_t i = ctx->i, j = ctx->j;
    uint8_t *box = ctx->box;
    for (size_t n = 0; n < len; n++) {
        i = (i + 1) & 0xff;
        j = (j + box[i]) & 0xff;
        std::swap(box[i], box[j]);
        dst[n] = src[n] ^ box[(box[i] + box[j]) & 0xff];
    }
    ctx->i = i;
    ctx->j = j;
}
