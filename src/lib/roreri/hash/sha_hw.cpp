// SHA-1 and SHA-256 block functions on the x86 SHA extensions.
#include "roreri/hash/sha_hw.h"

#include <atomic>
#include <utility>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#include <immintrin.h>
// Selects both the CPUID probe and the intrinsic code. On other processors the probe reports false
// and the empty functions at the end are built instead.
#define ZV_SHA_X86 1
#endif

namespace {

bool sha_hw_available()
{
#ifdef ZV_SHA_X86
    // CPUID itself: every compiler knows it (not all of them name "sha"
    // for __builtin_cpu_supports).  Leaf 1: SSSE3 ecx bit 9, SSE4.1 ecx
    // bit 19; leaf 7: SHA ebx bit 29.
    unsigned a = 0, b = 0, c = 0, d = 0;
    // Returns 0 when the processor does not offer the requested leaf.
    if (!__get_cpuid(1, &a, &b, &c, &d))
        return false;
    // Both bits are saved now because the second query overwrites c.
    const bool ssse3 = (c & (1u << 9)) != 0;
    const bool sse41 = (c & (1u << 19)) != 0;
    if (!__get_cpuid_count(7, 0, &a, &b, &c, &d))
        return false;
    // All three are required, since the block functions also use SSSE3 byte shuffles and SSE4.1
    // blend and extract instructions.
    return ssse3 && sse41 && (b & (1u << 29)) != 0;
#else
    return false;
#endif
}

// -1 means not probed yet; 0 and 1 are the settled answers.
std::atomic<int> g_sha_hw{-1};

} // namespace

int sha_hw_enabled()
{
    // Relaxed order is enough, as no other data is published through this value. Threads that
    // probe at the same time reach the same answer.
    int v = g_sha_hw.load(std::memory_order_relaxed);
    if (v < 0) {
        v = sha_hw_available() ? 1 : 0;
        g_sha_hw.store(v, std::memory_order_relaxed);
    }
    return v;
}

void sha_hw_set(int on)
{
    // Asking for the instructions where the processor lacks them stores 0. Either result is
    // settled, so sha_hw_enabled does not probe afterwards.
    g_sha_hw.store(on && sha_hw_available() ? 1 : 0, std::memory_order_relaxed);
}

#ifdef ZV_SHA_X86

// Enables the instructions for the marked functions only, so the rest of the file still runs on
// processors without them. Call the marked functions only after sha_hw_enabled has returned 1.
#define ZV_SHA_TARGET __attribute__((target("sha,sse4.1,ssse3")))

namespace {

// Four SHA-1 rounds (group G of 20) with their message schedule.
template <int G>
ZV_SHA_TARGET inline __attribute__((always_inline)) void sha1_group(__m128i &abcd, __m128i &e0, __m128i &e1,
                                                                     __m128i *m)
{
    // The two registers swap roles each group: cur is consumed now, while nxt keeps the old abcd,
    // from which the next group derives its E.
    __m128i &cur = (G % 2 == 0) ? e0 : e1;
    __m128i &nxt = (G % 2 == 0) ? e1 : e0;
    // In the first group E is already a plain value in the top lane and only needs adding. Later
    // cur holds an earlier abcd, and sha1nexte rotates its A by 30 to obtain E.
    if constexpr (G == 0)
        cur = _mm_add_epi32(cur, m[0]);
    else
        cur = _mm_sha1nexte_epu32(cur, m[G % 4]);
    nxt = abcd;
    // A schedule slot is renewed in three steps spread over three groups. m[0] gets msg1 in group
    // 1, the xor in group 2 and msg2 in group 3, and is then ready for group 4. The bounds stop
    // each step once group 19 has its words.
    if constexpr (G >= 3 && G <= 18)
        m[(G + 1) % 4] = _mm_sha1msg2_epu32(m[(G + 1) % 4], m[G % 4]);
    // G / 5 picks the round function and constant, 0 for rounds 0 to 19 up to 3 for rounds 60 to
    // 79. The instruction takes it as an immediate, so G is a template parameter.
    abcd = _mm_sha1rnds4_epu32(abcd, cur, G / 5);
    if constexpr (G >= 1 && G <= 16)
        m[(G + 3) % 4] = _mm_sha1msg1_epu32(m[(G + 3) % 4], m[G % 4]);
    if constexpr (G >= 2 && G <= 17)
        m[(G + 2) % 4] = _mm_xor_si128(m[(G + 2) % 4], m[G % 4]);
}

// The comma fold runs its calls from left to right, which keeps the groups in order.
template <int... G>
ZV_SHA_TARGET inline __attribute__((always_inline)) void sha1_groups(__m128i &abcd, __m128i &e0, __m128i &e1,
                                                                      __m128i *m, std::integer_sequence<int, G...>)
{
    (sha1_group<G>(abcd, e0, e1, m), ...);
}

// The 16-byte alignment is required by the aligned load in sha256_group.
alignas(16) constexpr uint32_t K256[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2,
};

// Four SHA-256 rounds (group G of 16) with their message schedule.
template <int G>
ZV_SHA_TARGET inline __attribute__((always_inline)) void sha256_group(__m128i &s0, __m128i &s1, __m128i *m)
{
    __m128i msg = _mm_add_epi32(m[G % 4], _mm_load_si128(reinterpret_cast<const __m128i *>(K256 + 4 * G)));
    // Does two rounds with the low two words of msg. The shuffle below moves the upper two down
    // for the other two rounds, after which s0 and s1 have their original roles again.
    s1 = _mm_sha256rnds2_epu32(s1, s0, msg);
    if constexpr (G >= 3 && G <= 14) {
        // Collects the words seven places back: in group 3 it joins words 8 to 11 and 12 to 15
        // into 9 to 12, needed for words 16 to 19.
        __m128i t = _mm_alignr_epi8(m[G % 4], m[(G + 3) % 4], 4);
        m[(G + 1) % 4] = _mm_add_epi32(m[(G + 1) % 4], t);
        m[(G + 1) % 4] = _mm_sha256msg2_epu32(m[(G + 1) % 4], m[G % 4]);
    }
    msg = _mm_shuffle_epi32(msg, 0x0e);
    s0 = _mm_sha256rnds2_epu32(s0, s1, msg);
    if constexpr (G >= 1 && G <= 12)
        m[(G + 3) % 4] = _mm_sha256msg1_epu32(m[(G + 3) % 4], m[G % 4]);
}

template <int... G>
ZV_SHA_TARGET inline __attribute__((always_inline)) void sha256_groups(__m128i &s0, __m128i &s1, __m128i *m,
                                                                        std::integer_sequence<int, G...>)
{
    (sha256_group<G>(s0, s1, m), ...);
}

} // namespace

ZV_SHA_TARGET void sha1_transform_hw(uint32_t state[5], const uint8_t *p, size_t nblocks)
{
    // Reverses all 16 bytes, which makes the words big-endian and puts the earliest in the top
    // lane, where the SHA-1 instructions expect it.
    const __m128i mask = _mm_set_epi64x(0x0001020304050607LL, 0x08090a0b0c0d0e0fLL);
    __m128i abcd = _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i *>(state)), 0x1b);
    __m128i e0 = _mm_set_epi32((int)state[4], 0, 0, 0);
    for (; nblocks; nblocks--, p += 64) {
        const __m128i abcd_save = abcd, e0_save = e0;
        __m128i e1 = _mm_setzero_si128();
        __m128i m[4];
        for (int i = 0; i < 4; i++)
            m[i] = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i *>(p + 16 * i)), mask);
        sha1_groups(abcd, e0, e1, m, std::make_integer_sequence<int, 20>{});
        // After group 19, e0 holds abcd from before the last four rounds. This derives the final E
        // from it and adds the E the block started with.
        e0 = _mm_sha1nexte_epu32(e0, e0_save);
        abcd = _mm_add_epi32(abcd, abcd_save);
    }
    _mm_storeu_si128(reinterpret_cast<__m128i *>(state), _mm_shuffle_epi32(abcd, 0x1b));
    state[4] = (uint32_t)_mm_extract_epi32(e0, 3);
}

ZV_SHA_TARGET void sha256_transform_hw(uint32_t state[8], const uint8_t *p, size_t nblocks)
{
    // Reverses the bytes within each word but leaves the words in ascending lanes, unlike the
    // SHA-1 mask.
    const __m128i mask = _mm_set_epi64x(0x0c0d0e0f08090a0bLL, 0x0405060700010203LL);
    __m128i t = _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i *>(state)), 0xb1); // CDAB
    __m128i s1 = _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i *>(state + 4)), 0x1b); // EFGH
    // The lane names read from highest to lowest. The round instruction wants the state split as
    // ABEF and CDGH, so it is repacked once before the loop and unpacked once after it.
    __m128i s0 = _mm_alignr_epi8(t, s1, 8);    // ABEF
    s1 = _mm_blend_epi16(s1, t, 0xf0);         // CDGH
    for (; nblocks; nblocks--, p += 64) {
        const __m128i s0_save = s0, s1_save = s1;
        __m128i m[4];
        for (int i = 0; i < 4; i++)
            m[i] = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i *>(p + 16 * i)), mask);
        sha256_groups(s0, s1, m, std::make_integer_sequence<int, 16>{});
        s0 = _mm_add_epi32(s0, s0_save);
        s1 = _mm_add_epi32(s1, s1_save);
    }
    t = _mm_shuffle_epi32(s0, 0x1b);           // FEBA
    s1 = _mm_shuffle_epi32(s1, 0xb1);          // DCHG
    s0 = _mm_blend_epi16(t, s1, 0xf0);         // DCBA
    s1 = _mm_alignr_epi8(s1, t, 8);            // HGFE
    _mm_storeu_si128(reinterpret_cast<__m128i *>(state), s0);
    _mm_storeu_si128(reinterpret_cast<__m128i *>(state + 4), s1);
}

#else

// Not reached through sha_hw_enabled, which stays 0 in this build even after sha_hw_set(1).
void sha1_transform_hw(uint32_t *, const uint8_t *, size_t) {}
void sha256_transform_hw(uint32_t *, const uint8_t *, size_t) {}

#endif
