// XXH3 with 128-bit output (seed 0, default secret) from the xxHash
// headers, on the widest vector unit of the CPU, with a resumable state text.
#pragma once

#include <cstddef>
#include <cstdint>

#define PL_XXH3_128_LEN 16
// Size of the library's streaming state record; its text has twice as many
// hex digits.
#define PL_XXH3_STATE_SIZE 576

// The library's streaming state record, allocated by pl_xxh3_128_new.
typedef struct XXH3_state_s pl_xxh3_ctx;

// A state ready for 128-bit hashing, or NULL when none can be allocated.
pl_xxh3_ctx *pl_xxh3_128_new(void);
void pl_xxh3_128_free(pl_xxh3_ctx *ctx);
void pl_xxh3_128_update(pl_xxh3_ctx *ctx, const void *data, size_t len);
// The digest of all bytes so far, high 64 bits then low 64 bits, each
// big-endian.  The state is not changed: it may be asked again and updating
// may go on.
void pl_xxh3_128_final(const pl_xxh3_ctx *ctx, uint8_t out[PL_XXH3_128_LEN]);
// State text: the 576 bytes of the record as 1152 lower-case hex digits, the
// library's secret reference written as 0.  0, or -1 with an empty text when
// size cannot hold it.
int pl_xxh3_128_get_ctx(const pl_xxh3_ctx *ctx, char *text, size_t size);
// 0, or -1 with the state unchanged when the text is not a state text of
// this build.  The restored state uses the default secret of this process.
int pl_xxh3_128_set_ctx(pl_xxh3_ctx *ctx, const char *text);
void pl_xxh3_128(const void *data, size_t len, uint8_t out[PL_XXH3_128_LEN]);

// The vector unit long inputs run on: 0 the build's own (SSE2 on x86-64),
// 1 AVX2, 2 AVX-512; the widest the CPU has unless set lower.  Every unit
// gives the same digests and state texts.
int pl_xxh3_vector_level(void);
// Its name: "sse2", "avx2" or "avx512" ("scalar" off x86-64).
const char *pl_xxh3_vector_name(void);
// Uses no unit above max (still none the CPU lacks).  For tests and
// measurements.
void pl_xxh3_set_vector_level(int max);
