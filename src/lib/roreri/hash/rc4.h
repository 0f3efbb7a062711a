// The RC4 stream cipher.
#pragma once

#include <cstddef>
#include <cstdint>

struct pl_rc4_ctx {
    uint8_t box[256];  // permutation of 0..255
    uint32_t i;        // stream position
    uint32_t j;
};

// Key schedule; an empty key leaves the identity permutation.
void pl_rc4_set_key(pl_rc4_ctx *ctx, const void *key, size_t keylen);
// out = in xor keystream, continuing the stream of earlier calls; in and
// out may be the same buffer.
void pl_rc4_crypt(pl_rc4_ctx *ctx, const void *in, void *out, size_t len);
