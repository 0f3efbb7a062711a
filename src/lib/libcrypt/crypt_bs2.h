// Sector cipher: XTS-AES-256 over 512-byte data units numbered by byte
// offset / 512, so that any 512-byte-aligned range can be processed alone.
#pragma once

#include <cstdint>

struct cipher_bs_ctx;

// A handle for the cipher name ("aes"), or NULL for an unknown name.
cipher_bs_ctx *cipher_bs_open(const char *name);
// Installs the key (32 bytes read; callers pass at least 32); 0 or -1.
int cipher_setkey(cipher_bs_ctx *ctx, const void *key);
// In place, as data at the byte offset.
void cipher_bs_encrypt(cipher_bs_ctx *ctx, uint64_t offset, void *buf, uint32_t len);
void cipher_bs_decrypt(cipher_bs_ctx *ctx, uint64_t offset, void *buf, uint32_t len);
// Frees the handle; 0.
int cipher_bs_close(cipher_bs_ctx *ctx);
