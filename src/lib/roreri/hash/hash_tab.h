// Non-cryptographic hashes for tables and dictionaries.
#pragma once

#include <cstddef>
#include <cstdint>

// Jenkins' one-at-a-time hash; 0 for NULL data or length 0.
uint32_t hash_one_at_a_time(const void *data, size_t len);
// MurmurHash2 (32-bit) started at len ^ 0x0badcafe; 0 for NULL data or
// length 0.  The dictionary hashes its keys with it.
uint32_t hash_murmur2(const void *data, size_t len);
// SipHash-2-4 with the all-zero 128-bit key.
uint64_t hash_siphash24(const void *data, size_t len);
// MurmurHash3 x86_128 with seed 0: (h2 << 32) | h1.
uint64_t hash_murmur3_128(const void *data, size_t len);
// XXH64 with seed 0.
uint64_t hash_xxh64(const void *data, size_t len);
