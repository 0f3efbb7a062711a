// MD5 (RFC 1321) with a resumable state text.
#pragma once

#include <cstddef>
#include <cstdint>

#define PL_MD5_LEN 16

struct pl_md5_ctx {
    uint32_t state[4];  // chaining words
    uint32_t count[2];  // input length in bits: [0] low word, [1] high word
    uint8_t buffer[64]; // pending input: the first (count[0] / 8) % 64 bytes
};

void pl_md5_init(pl_md5_ctx *ctx);
void pl_md5_update(pl_md5_ctx *ctx, const void *data, size_t len);
// Writes the digest and zeroes the whole context.
void pl_md5_final(pl_md5_ctx *ctx, uint8_t out[PL_MD5_LEN]);
// State text: 70 comma-separated lower-case hex fields (at most 245 characters).
// 0, or -1 with an empty text when size cannot hold it.
int pl_md5_get_ctx(const pl_md5_ctx *ctx, char *text, size_t size);
// 0, or -1 with the context unchanged when the text is not a state text.
int pl_md5_set_ctx(pl_md5_ctx *ctx, const char *text);
void pl_md5(const void *data, size_t len, uint8_t out[PL_MD5_LEN]);

// The MD5 of a NUL-terminated text as 32 lower-case hexadecimal digits and
// a terminator in out (at least 33 bytes); an empty text gives an empty
// out.  Returns out.
char *pl_md5_str(const char *text, char *out);

// The MD5 of a whole file, read through the platform file layer in pieces
// of 2 MiB until a read gives 0.  0, or -1 with no digest written when the
// file cannot be opened or read or no buffer can be had.
int pl_md5_file(const char *path, uint8_t out[PL_MD5_LEN]);
// The same as 32 lower-case hex digits and a terminator (out at least 33
// bytes); out is empty on failure.
int pl_md5_file_str(const char *path, char *out);
