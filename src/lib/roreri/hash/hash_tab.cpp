/*
 * Maps a byte range to a 32-bit or 64-bit hash value for table lookup. The functions share no
 * state and need no call order: a result depends only on the bytes and the length. Except for the
 * library call behind hash_xxh64, input is read bytewise or through rd32 and rd64, so it needs no
 * alignment and hashes alike on hosts of either byte order. The block hashes mix whole blocks
 * first, then the leftover bytes together with or followed by the length, and end with a stage
 * that spreads the last bits.
 */
#include "roreri/hash/hash_tab.h"

#include <xxhash.h>

#include <cstring>

namespace {

inline uint32_t rd32(const uint8_t *p) {
    return (uint32_t)p[0] | ((uint32_t)p[1] << 8) | ((uint32_t)p[2] << 16) | ((uint32_t)p[3] << 24);
}

inline uint64_t rd64(const uint8_t *p) { return (uint64_t)rd32(p) | ((uint64_t)rd32(p + 4) << 32); }

// r must stay within 1 to 31, because a shift by 32 is undefined.
inline uint32_t rotl32(uint32_t x, int r) { return (x << r) | (x >> (32 - r)); }
inline uint64_t rotl64(uint64_t x, int r) { return (x << r) | (x >> (64 - r)); }

// Each step can be undone, so different inputs stay different; 0 maps to 0.
inline uint32_t fmix32(uint32_t h) {
    h ^= h >> 16;
    h *= 0x85ebca6b;
    h ^= h >> 13;
    h *= 0xc2b2ae35;
    h ^= h >> 16;
    return h;
}

}  // namespace

uint32_t hash_one_at_a_time(const void *data, size_t len) {
    // A run of zero bytes also hashes to 0, so the value 0 does not prove that the input was
    // empty.
    if (!data || !len) return 0;
    const uint8_t *p = static_cast<const uint8_t *>(data);
    uint32_t h = 0;
    for (size_t i = 0; i < len; i++) {
        h += p[i];
        h += h << 10;
        h ^= h >> 6;
    }
    h += h << 3;
    h ^= h >> 11;
    h += h << 15;
    return h;
}

uint32_t hash_murmur2(const void *data, size_t len) {
    if (!data || !len) return 0;
    const uint32_t m = 0x5bd1e995;
    const int r = 24;
    const uint8_t *p = static_cast<const uint8_t *>(data);
    // The length enters the start value, cut to its low 32 bits.
    uint32_t h = (uint32_t)len ^ 0x0badcafeu;
    size_t n = len;
    while (n >= 4) {
        uint32_t k = rd32(p);
        k *= m;
        k ^= k >> r;
        k *= m;
        h *= m;
        h ^= k;
        p += 4;
        n -= 4;
    }
    // One to three bytes are left. Every non-empty tail falls through to case 1, which does the
    // single multiply; bytes aa bb xor 0xbbaa into h. With n at 0 nothing happens here.
    switch (n) {
    case 3:
        h ^= (uint32_t)p[2] << 16;
        [[fallthrough]];
    case 2:
        h ^= (uint32_t)p[1] << 8;
        [[fallthrough]];
    case 1:
        h ^= p[0];
        h *= m;
    }
    h ^= h >> 13;
    h *= m;
    h ^= h >> 15;
    return h;
}

uint64_t hash_siphash24(const void *data, size_t len) {
    const uint8_t *p = static_cast<const uint8_t *>(data);
    const uint64_t k0 = 0, k1 = 0;
    uint64_t v0 = 0x736f6d6570736575ull ^ k0;
    uint64_t v1 = 0x646f72616e646f6dull ^ k1;
    uint64_t v2 = 0x6c7967656e657261ull ^ k0;
    uint64_t v3 = 0x7465646279746573ull ^ k1;
    auto round = [&] {
        v0 += v1;
        v1 = rotl64(v1, 13);
        v1 ^= v0;
        v0 = rotl64(v0, 32);
        v2 += v3;
        v3 = rotl64(v3, 16);
        v3 ^= v2;
        v0 += v3;
        v3 = rotl64(v3, 21);
        v3 ^= v0;
        v2 += v1;
        v1 = rotl64(v1, 17);
        v1 ^= v2;
        v2 = rotl64(v2, 32);
    };
    size_t full = len & ~(size_t)7;
    for (size_t i = 0; i < full; i += 8) {
        uint64_t m = rd64(p + i);
        v3 ^= m;
        round();
        round();
        v0 ^= m;
    }
    // The last word carries the length modulo 256 in its top byte and up to seven leftover bytes
    // below it. For len 11, full is 8, three bytes land at shifts 0, 8 and 16, and the top byte is
    // 0x0b. It is mixed in even when no bytes are left.
    uint64_t b = (uint64_t)len << 56;
    for (size_t i = 0; i < (len & 7); i++) b |= (uint64_t)p[full + i] << (8 * i);
    v3 ^= b;
    round();
    round();
    v0 ^= b;
    v2 ^= 0xff;
    for (int i = 0; i < 4; i++) round();
    return v0 ^ v1 ^ v2 ^ v3;
}

uint64_t hash_murmur3_128(const void *data, size_t len) {
    const uint8_t *p = static_cast<const uint8_t *>(data);
    const size_t nblocks = len / 16;
    uint32_t h1 = 0, h2 = 0, h3 = 0, h4 = 0;
    const uint32_t c1 = 0x239b961b, c2 = 0xab0e9789, c3 = 0x38b34ae5, c4 = 0xa1e38b93;
    for (size_t i = 0; i < nblocks; i++) {
        const uint8_t *b = p + i * 16;
        uint32_t k1 = rd32(b), k2 = rd32(b + 4), k3 = rd32(b + 8), k4 = rd32(b + 12);
        k1 *= c1; k1 = rotl32(k1, 15); k1 *= c2; h1 ^= k1;
        h1 = rotl32(h1, 19); h1 += h2; h1 = h1 * 5 + 0x561ccd1b;
        k2 *= c2; k2 = rotl32(k2, 16); k2 *= c3; h2 ^= k2;
        h2 = rotl32(h2, 17); h2 += h3; h2 = h2 * 5 + 0x0bcaa747;
        k3 *= c3; k3 = rotl32(k3, 17); k3 *= c4; h3 ^= k3;
        h3 = rotl32(h3, 15); h3 += h4; h3 = h3 * 5 + 0x96cd1c35;
        k4 *= c4; k4 = rotl32(k4, 18); k4 *= c1; h4 ^= k4;
        h4 = rotl32(h4, 13); h4 += h1; h4 = h4 * 5 + 0x32ac3b17;
    }
    const uint8_t *tail = p + nblocks * 16;
    uint32_t k1 = 0, k2 = 0, k3 = 0, k4 = 0;
    // The cases fall through from the highest leftover byte down, and a lane is mixed once its
    // lowest byte is in. For len 22 the tail has 6 bytes: cases 6 and 5 fill and mix k2, then
    // cases 4 to 1 do the same for k1.
    switch (len & 15) {
    case 15: k4 ^= (uint32_t)tail[14] << 16; [[fallthrough]];
    case 14: k4 ^= (uint32_t)tail[13] << 8; [[fallthrough]];
    case 13: k4 ^= (uint32_t)tail[12];
        k4 *= c4; k4 = rotl32(k4, 18); k4 *= c1; h4 ^= k4;
        [[fallthrough]];
    case 12: k3 ^= (uint32_t)tail[11] << 24; [[fallthrough]];
    case 11: k3 ^= (uint32_t)tail[10] << 16; [[fallthrough]];
    case 10: k3 ^= (uint32_t)tail[9] << 8; [[fallthrough]];
    case 9: k3 ^= (uint32_t)tail[8];
        k3 *= c3; k3 = rotl32(k3, 17); k3 *= c4; h3 ^= k3;
        [[fallthrough]];
    case 8: k2 ^= (uint32_t)tail[7] << 24; [[fallthrough]];
    case 7: k2 ^= (uint32_t)tail[6] << 16; [[fallthrough]];
    case 6: k2 ^= (uint32_t)tail[5] << 8; [[fallthrough]];
    case 5: k2 ^= (uint32_t)tail[4];
        k2 *= c2; k2 = rotl32(k2, 16); k2 *= c3; h2 ^= k2;
        [[fallthrough]];
    case 4: k1 ^= (uint32_t)tail[3] << 24; [[fallthrough]];
    case 3: k1 ^= (uint32_t)tail[2] << 16; [[fallthrough]];
    case 2: k1 ^= (uint32_t)tail[1] << 8; [[fallthrough]];
    case 1: k1 ^= (uint32_t)tail[0];
        k1 *= c1; k1 = rotl32(k1, 15); k1 *= c2; h1 ^= k1;
    }
    uint32_t l = (uint32_t)len;
    h1 ^= l; h2 ^= l; h3 ^= l; h4 ^= l;
    h1 += h2; h1 += h3; h1 += h4;
    h2 += h1; h3 += h1; h4 += h1;
    h1 = fmix32(h1); h2 = fmix32(h2); h3 = fmix32(h3); h4 = fmix32(h4);
    // Only h1 and h2 are returned, so the final sums for h3 and h4 are not needed.
    h1 += h2; h1 += h3; h1 += h4;
    h2 += h1;
    return ((uint64_t)h2 << 32) | h1;
}

uint64_t hash_xxh64(const void *data, size_t len) { return XXH64(data, len, 0); }
