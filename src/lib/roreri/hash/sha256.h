// SHA-256 (FIPS 180-4) with a resumable state text.
#pragma once

#include <cstddef>
#include <cstdint>

#define PL_SHA256_LEN 32

struct pl_sha256_ctx {
    uint64_t length;    // input length in bits
    uint32_t state[8];  // chaining words
    uint32_t curlen;    // pending bytes at the start of buffer, 0 to 63
    uint8_t buffer[64]; // pending input
};

void pl_sha256_init(pl_sha256_ctx *ctx);
void pl_sha256_update(pl_sha256_ctx *ctx, const void *data, size_t len);
// Pads and writes the digest (none when out is NULL); the context stays
// finished and must be initialised again before it is used.
void pl_sha256_final(pl_sha256_ctx *ctx, uint8_t out[PL_SHA256_LEN]);
// State text: 74 fields (at most 289 characters); 0, or -1 with an empty text.
int pl_sha256_get_ctx(const pl_sha256_ctx *ctx, char *text, size_t size);
// 0, or -1 with the context unchanged (also for a pending count of 64 or more).
int pl_sha256_set_ctx(pl_sha256_ctx *ctx, const char *text);
void pl_sha256(const void *data, size_t len, uint8_t out[PL_SHA256_LEN]);
