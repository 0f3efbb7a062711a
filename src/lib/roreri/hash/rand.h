// Process-wide random sources.  They only fill data (random patterns,
// random reads, names): keys, login challenges and TLS randomness come
// from getrandom().
#pragma once

#include <cstddef>
#include <cstdint>

// Seeds the fast xorshift generator: the state becomes seed - 1.  Before
// the first seeding the state is 0x811c9dc5.
void pl_rand_seed(uint32_t seed);
// Next value of the fast 32-bit xorshift generator (13, 17, 5); no lock.
uint32_t pl_rand_next();
uint32_t pl_rand_next_proc();
// Fills len bytes with the values pl_rand_next would give one after
// another (4 bytes each, little-endian, the last one cut), advancing a local
// copy of the state that is published once at the end.  A fill that finds
// the state moved meanwhile starts again from the new state, so two fills
// at the same time never write the same bytes.
void pl_rand_fill(void *buf, size_t len);
// (rand() << 16) | (rand() & 0xffff).
uint32_t pl_rand_u32();
uint32_t pl_rand_u32_proc();
// A value lo <= v < hi (lo < hi, both below 2^31).
uint32_t pl_rand_range(uint32_t lo, uint32_t hi);
// len - 1 random characters of "0-9a-zA-Z" (or of "0-9a-f") and a
// terminator; nothing is written when len < 2.
void pl_rand_str(char *buf, size_t len);
void pl_rand_hex_str(char *buf, size_t len);
// Additive feedback generator over 31 words, kept under a lock.
void pl_rand31_seed(uint64_t seed);
uint32_t pl_rand31_next();
