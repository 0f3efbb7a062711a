// SHA-1 (FIPS 180-4) with a resumable state text.
#pragma once

#include <cstddef>
#include <cstdint>

#define PL_SHA1_LEN 20

struct pl_sha1_ctx {
    uint32_t state[5];  // chaining words
    uint32_t count[2];  // input length in bits: [0] low word, [1] high word
    uint8_t buffer[64]; // pending input: the first (count[0] / 8) % 64 bytes
};

void pl_sha1_init(pl_sha1_ctx *ctx);
void pl_sha1_update(pl_sha1_ctx *ctx, const void *data, size_t len);
// Writes the digest and zeroes the whole context.
void pl_sha1_final(pl_sha1_ctx *ctx, uint8_t out[PL_SHA1_LEN]);
// State text: 71 fields (at most 254 characters); 0, or -1 with an empty text.
int pl_sha1_get_ctx(const pl_sha1_ctx *ctx, char *text, size_t size);
// 0, or -1 with the context unchanged.
int pl_sha1_set_ctx(pl_sha1_ctx *ctx, const char *text);
void pl_sha1(const void *data, size_t len, uint8_t out[PL_SHA1_LEN]);
