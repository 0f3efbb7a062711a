// SHA-512 (FIPS 180-4) with a resumable state text.
#pragma once

#include <cstddef>
#include <cstdint>

#define PL_SHA512_LEN 64

struct pl_sha512_ctx {
    uint64_t state[8];    // chaining words
    uint64_t bitcount[2]; // input length in bits: [0] low 64 bits, [1] high 64 bits
    uint8_t buffer[128];  // pending input: the first (bitcount[0] / 8) % 128 bytes
};

void pl_sha512_init(pl_sha512_ctx *ctx);
void pl_sha512_update(pl_sha512_ctx *ctx, const void *data, size_t len);
// Writes the digest; the context stays finished (state words byte-swapped)
// and must be initialised again.  With a NULL out nothing is done.
void pl_sha512_final(pl_sha512_ctx *ctx, uint8_t out[PL_SHA512_LEN]);
// State text: 138 fields (at most 553 characters); 0, or -1 with an empty text.
int pl_sha512_get_ctx(const pl_sha512_ctx *ctx, char *text, size_t size);
// 0, or -1 with the context unchanged.
int pl_sha512_set_ctx(pl_sha512_ctx *ctx, const char *text);
void pl_sha512(const void *data, size_t len, uint8_t out[PL_SHA512_LEN]);
