// Sector cipher: XTS-AES-256 over 512-byte units numbered by byte
// offset / 512, so that any 512-byte-aligned range can be processed alone.
// The one 32-byte key serves as data key and as tweak key.  Buffers of up
// to 64 KiB are processed in the caller's thread; a larger one is split
// into one piece of whole units per processor (those the thread that opens
// the handle may run on) on the handle's own pool, and the caller waits for
// all of them; with one processor the caller processes it.
#pragma once

#include <cstdint>

struct cipher_bs_ctx;
struct str_vector;
struct thread_pool;

// A handle for the cipher name ("aes"), or NULL for an unknown name.
cipher_bs_ctx *cipher_bs_open(const char *name);
// Installs the key (32 bytes read; callers pass at least 32); 0 or -1.
int cipher_setkey(cipher_bs_ctx *ctx, const void *key);
// In place, as data at the byte offset.
void cipher_bs_encrypt(cipher_bs_ctx *ctx, uint64_t offset, void *buf, uint32_t len);
void cipher_bs_decrypt(cipher_bs_ctx *ctx, uint64_t offset, void *buf, uint32_t len);
// Stops the pool, wipes the keys and frees the handle; 0.
int cipher_bs_close(cipher_bs_ctx *ctx);
// A new string vector holding the supported names ("aes"); NULL when out of
// memory.  The caller frees it with str_vector_free.
str_vector *cipher_bs_list();

// Number of pieces of every buffer over 64 KiB, in place of the processor
// count (n < 1 restores it; 1 makes the caller do every call itself), for a
// caller that keeps processors busy with other work, for tests and for
// measurements; 0, or -1 when out of memory.  Not while a call runs.
int cipher_bs_set_pieces(cipher_bs_ctx *ctx, int n);

// For tests and measurements.
// Replaces the submission of a piece to the pool (NULL restores it); a
// piece that the submission refuses is processed in the caller's thread.
typedef int (*cipher_bs_submit_fn)(thread_pool *pool, void (*fn)(void *), void *arg);
void cipher_bs_set_submit(cipher_bs_ctx *ctx, cipher_bs_submit_fn submit);
// Level of the AES instructions the handle runs (chosen at open; 0 the
// table code, see aes_ni_enabled).
int cipher_bs_uses_ni(const cipher_bs_ctx *ctx);
