// SM3 (GB/T 32905-2016) with a resumable state text.
#pragma once

#include <cstddef>
#include <cstdint>

#define PL_SM3_LEN 32

struct pl_sm3_ctx {
    uint32_t total;     // input length in bytes, low 32 bits
    uint32_t total_hi;  // input length in bytes, high 32 bits
    uint32_t state[8];  // chaining words
    uint8_t buffer[64]; // pending input: the first total % 64 bytes
};

void pl_sm3_init(pl_sm3_ctx *ctx);
void pl_sm3_update(pl_sm3_ctx *ctx, const void *data, size_t len);
// Writes the digest; the context stays finished and must be initialised again.
void pl_sm3_final(pl_sm3_ctx *ctx, uint8_t out[PL_SM3_LEN]);
// State text: 74 fields (at most 281 characters); 0, or -1 with an empty text.
int pl_sm3_get_ctx(const pl_sm3_ctx *ctx, char *text, size_t size);
// 0, or -1 with the context unchanged.
int pl_sm3_set_ctx(pl_sm3_ctx *ctx, const char *text);
void pl_sm3(const void *data, size_t len, uint8_t out[PL_SM3_LEN]);
