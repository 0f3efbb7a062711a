// AES-256 XTS over 512-byte units on the x86 AES instructions: eight blocks
// in flight, the tweaks of up to eight units encrypted together, unaligned
// loads and stores (pieces start anywhere in the caller's buffer).  Where the
// processor has the 256-bit forms (VAES), whole units go two blocks per
// instruction, sixteen blocks in flight; with the 512-bit forms (AVX-512) a
// unit is eight vectors of four blocks, all 32 in flight, the round keys
// held in registers and the whitening values of every vector made straight
// from the unit's tweak.
#include "libcrypt/aes.h"

#include <atomic>
#include <cstring>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
// g++ 12 warns inside its own AVX-512 intrinsics (their "undefined"
// operands initialise themselves); the warning points into the header.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"
#include <immintrin.h>
#pragma GCC diagnostic pop
#define ZV_AES_X86 1
#endif

namespace {

int aes_ni_available()
{
#ifdef ZV_AES_X86
    // CPUID itself: not every compiler names "vaes" for
    // __builtin_cpu_supports.  Leaf 1: AES ecx bit 25, SSE4.1 ecx bit 19,
    // OSXSAVE ecx bit 27; leaf 7: AVX2 ebx bit 5, VAES ecx bit 9.  The
    // 256-bit forms also need the system to save the YMM state (XCR0 bits
    // 1 and 2).
    unsigned a = 0, b = 0, c = 0, d = 0;
    if (!__get_cpuid(1, &a, &b, &c, &d))
        return 0;
    if ((c & (1u << 25)) == 0 || (c & (1u << 19)) == 0)
        return 0;
    const bool osxsave = (c & (1u << 27)) != 0;
    if (!osxsave || !__get_cpuid_count(7, 0, &a, &b, &c, &d))
        return 1;
    const bool avx2 = (b & (1u << 5)) != 0;
    const bool vaes = (c & (1u << 9)) != 0;
    // AVX-512 F, BW and VL: ebx bits 16, 30, 31; VPCLMULQDQ ecx bit 10.
    const bool avx512 = (b & (1u << 16)) != 0 && (b & (1u << 30)) != 0 && (b & (1u << 31)) != 0;
    const bool vpclmul = (c & (1u << 10)) != 0;
    unsigned lo = 0, hi = 0;
    __asm__("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
    const bool ymm = (lo & 6u) == 6u;
    // the opmask registers and both halves of the 32 ZMM registers
    const bool zmm = (lo & 0xe6u) == 0xe6u;
    if (!(avx2 && vaes && ymm))
        return 1;
    return avx512 && vpclmul && zmm ? 3 : 2;
#else
    return 0;
#endif
}

std::atomic<int> g_aes_ni{-1};

} // namespace

int aes_ni_enabled()
{
    int v = g_aes_ni.load(std::memory_order_relaxed);
    if (v < 0) {
        v = aes_ni_available();
        g_aes_ni.store(v, std::memory_order_relaxed);
    }
    return v;
}

void aes_ni_set(int level)
{
    const int avail = aes_ni_available();
    g_aes_ni.store(level < 0 ? 0 : (level > avail ? avail : level), std::memory_order_relaxed);
}

#ifdef ZV_AES_X86

#define ZV_AES_TARGET __attribute__((target("aes,sse4.1")))

namespace {

constexpr int kRounds = 14;
constexpr int kWide = 8;

// T times x in GF(2^128), the 16 bytes as one little-endian number.
ZV_AES_TARGET inline __m128i xts_mul_x(__m128i t)
{
    const __m128i poly = _mm_set_epi32(1, 1, 1, 0x87);
    __m128i carry = _mm_srai_epi32(t, 31);
    carry = _mm_shuffle_epi32(carry, 0x93);
    return _mm_xor_si128(_mm_slli_epi32(t, 1), _mm_and_si128(carry, poly));
}

// N blocks (1 to 8) through the encryption or decryption rounds.
template <bool Enc, int N>
ZV_AES_TARGET inline __attribute__((always_inline)) void rounds_n(const __m128i *rk, __m128i *b)
{
#pragma GCC unroll 8
    for (int i = 0; i < N; i++)
        b[i] = _mm_xor_si128(b[i], rk[0]);
#pragma GCC unroll 14
    for (int r = 1; r < kRounds; r++) {
        const __m128i k = rk[r];
#pragma GCC unroll 8
        for (int i = 0; i < N; i++)
            b[i] = Enc ? _mm_aesenc_si128(b[i], k) : _mm_aesdec_si128(b[i], k);
    }
#pragma GCC unroll 8
    for (int i = 0; i < N; i++)
        b[i] = Enc ? _mm_aesenclast_si128(b[i], rk[kRounds]) : _mm_aesdeclast_si128(b[i], rk[kRounds]);
}

template <int N>
ZV_AES_TARGET inline __attribute__((always_inline)) void enc_n(const __m128i *rk, __m128i *b)
{
    rounds_n<true, N>(rk, b);
}

// One run of N blocks under the whitening values starting at t (advanced).
template <bool Enc, int N>
ZV_AES_TARGET inline __attribute__((always_inline)) void xts_run(const __m128i *rk, uint8_t *p, __m128i &t)
{
    __m128i w[N];
    __m128i b[N];
#pragma GCC unroll 8
    for (int i = 0; i < N; i++) {
        w[i] = t;
        t = xts_mul_x(t);
        b[i] = _mm_xor_si128(_mm_loadu_si128(reinterpret_cast<const __m128i *>(p + 16 * i)), w[i]);
    }
    rounds_n<Enc, N>(rk, b);
#pragma GCC unroll 8
    for (int i = 0; i < N; i++)
        _mm_storeu_si128(reinterpret_cast<__m128i *>(p + 16 * i), _mm_xor_si128(b[i], w[i]));
}

// The round keys of the tweaks (ek) and of the data (rk) in registers.
template <bool Enc>
ZV_AES_TARGET inline __attribute__((always_inline)) void load_keys(const aes_ni_keys *nk, __m128i *ek, __m128i *rk)
{
    for (int r = 0; r <= kRounds; r++) {
        ek[r] = _mm_load_si128(reinterpret_cast<const __m128i *>(nk->enc[r]));
        rk[r] = Enc ? ek[r] : _mm_load_si128(reinterpret_cast<const __m128i *>(nk->dec[r]));
    }
}

// The encrypted tweaks of the next (up to) eight units, in one pass when
// all eight are needed.
ZV_AES_TARGET inline __attribute__((always_inline)) void next_tweaks(const __m128i *ek, __m128i *tw, uint64_t unit,
                                                                      uint64_t blocks)
{
    for (int u = 0; u < kWide; u++)
        tw[u] = _mm_set_epi64x(0, static_cast<long long>(unit + static_cast<uint64_t>(u)));
    if (blocks > 32 * (kWide - 1))
        enc_n<kWide>(ek, tw);
    else
        for (uint64_t u = 0; u < (blocks + 31) / 32; u++)
            enc_n<1>(ek, tw + u);
}

// nb blocks (at most one unit) from whitening value t on.
template <bool Enc>
ZV_AES_TARGET inline __attribute__((always_inline)) void xts_blocks(const __m128i *rk, uint8_t *buf, __m128i t,
                                                                     uint64_t nb)
{
    for (; nb >= kWide; nb -= kWide, buf += 16 * kWide)
        xts_run<Enc, kWide>(rk, buf, t);
    for (; nb > 0; nb--, buf += 16)
        xts_run<Enc, 1>(rk, buf, t);
}

template <bool Enc>
ZV_AES_TARGET void xts_units(const aes_ni_keys *nk, uint8_t *buf, uint64_t len, uint64_t unit)
{
    __m128i ek[kRounds + 1];
    __m128i rk[kRounds + 1];
    load_keys<Enc>(nk, ek, rk);
    __m128i tw[kWide];
    uint64_t blocks = len / 16;
    while (blocks > 0) {
        next_tweaks(ek, tw, unit, blocks);
        for (int u = 0; u < kWide && blocks > 0; u++, unit++) {
            const uint64_t nb = blocks < 32 ? blocks : 32;
            xts_blocks<Enc>(rk, buf, tw[u], nb);
            buf += 16 * nb;
            blocks -= nb;
        }
    }
    explicit_bzero(tw, sizeof(tw));
    explicit_bzero(ek, sizeof(ek));
    explicit_bzero(rk, sizeof(rk));
}

#define ZV_VAES_TARGET __attribute__((target("vaes,avx2,aes,sse4.1")))

// The whitening values of blocks 2v and 2v + 1 of a unit, T x^(2v) and
// T x^(2v + 1), from its encrypted tweak T in both lanes: each lane shifted
// left by its own count k (at most 31), the k bits shifted out of each half
// moved to the other half, those of the high half through the polynomial
// (c x^7 + c x^2 + c x + c, at most 38 bits).  Each pair comes from T
// alone, so that the pairs of a run start together instead of waiting on
// a chain of multiplications.
ZV_VAES_TARGET inline __m256i xts_whiten2(__m256i t, int v)
{
    const __m256i left = _mm256_add_epi64(_mm256_set_epi64x(1, 1, 0, 0), _mm256_set1_epi64x(2 * v));
    const __m256i right = _mm256_sub_epi64(_mm256_set1_epi64x(64), left);
    const __m256i c = _mm256_srlv_epi64(t, right);
    const __m256i h = _mm256_srli_si256(c, 8);
    const __m256i red = _mm256_xor_si256(_mm256_xor_si256(h, _mm256_slli_epi64(h, 1)),
                                         _mm256_xor_si256(_mm256_slli_epi64(h, 2), _mm256_slli_epi64(h, 7)));
    return _mm256_xor_si256(_mm256_xor_si256(_mm256_sllv_epi64(t, left), _mm256_slli_si256(c, 8)), red);
}

// Sixteen blocks (eight pairs) of one unit from pair v0 on, t the unit's
// encrypted tweak in both lanes.
template <bool Enc>
ZV_VAES_TARGET inline __attribute__((always_inline)) void xts_run_wide(const __m256i *rk, uint8_t *p, __m256i t,
                                                                        int v0)
{
    __m256i w[8];
    __m256i b[8];
#pragma GCC unroll 8
    for (int i = 0; i < 8; i++) {
        w[i] = xts_whiten2(t, v0 + i);
        b[i] = _mm256_xor_si256(_mm256_loadu_si256(reinterpret_cast<const __m256i *>(p + 32 * i)), w[i]);
        b[i] = _mm256_xor_si256(b[i], rk[0]);
    }
#pragma GCC unroll 14
    for (int r = 1; r < kRounds; r++) {
        const __m256i k = rk[r];
#pragma GCC unroll 8
        for (int i = 0; i < 8; i++)
            b[i] = Enc ? _mm256_aesenc_epi128(b[i], k) : _mm256_aesdec_epi128(b[i], k);
    }
#pragma GCC unroll 8
    for (int i = 0; i < 8; i++) {
        b[i] = Enc ? _mm256_aesenclast_epi128(b[i], rk[kRounds]) : _mm256_aesdeclast_epi128(b[i], rk[kRounds]);
        _mm256_storeu_si256(reinterpret_cast<__m256i *>(p + 32 * i), _mm256_xor_si256(b[i], w[i]));
    }
}

template <bool Enc>
ZV_VAES_TARGET void xts_units_wide(const aes_ni_keys *nk, uint8_t *buf, uint64_t len, uint64_t unit)
{
    __m128i ek[kRounds + 1];
    __m128i rk[kRounds + 1];
    __m256i rk2[kRounds + 1];
    load_keys<Enc>(nk, ek, rk);
    for (int r = 0; r <= kRounds; r++)
        rk2[r] = _mm256_broadcastsi128_si256(rk[r]);
    __m128i tw[kWide];
    uint64_t blocks = len / 16;
    while (blocks > 0) {
        next_tweaks(ek, tw, unit, blocks);
        for (int u = 0; u < kWide && blocks > 0; u++, unit++) {
            if (blocks < 32) {
                // a unit's first blocks: the 128-bit form
                xts_blocks<Enc>(rk, buf, tw[u], blocks);
                blocks = 0;
                break;
            }
            const __m256i t = _mm256_broadcastsi128_si256(tw[u]);
            xts_run_wide<Enc>(rk2, buf, t, 0);
            xts_run_wide<Enc>(rk2, buf + 256, t, 8);
            buf += 512;
            blocks -= 32;
        }
    }
    explicit_bzero(tw, sizeof(tw));
    explicit_bzero(ek, sizeof(ek));
    explicit_bzero(rk, sizeof(rk));
    explicit_bzero(rk2, sizeof(rk2));
}

#define ZV_VAES512_TARGET __attribute__((target("avx512f,avx512bw,avx512vl,vaes,vpclmulqdq,avx2,aes,sse4.1")))

// The whitening values of blocks 4v to 4v + 3 of a unit, T x^(4v) to
// T x^(4v + 3), from its encrypted tweak T in every lane: each lane shifted
// left by its own count k (at most 31), the k bits shifted out of each half
// moved to the other half, those of the high half through the polynomial
// (x^7 + x^2 + x + 1, a carry-less product of at most 39 bits).  Each
// vector comes from T alone, so that all eight of a unit are made at once
// rather than one after the other.
ZV_VAES512_TARGET inline __m512i xts_whiten4(__m512i t, int v)
{
    const __m512i left =
        _mm512_add_epi64(_mm512_set_epi64(3, 3, 2, 2, 1, 1, 0, 0), _mm512_set1_epi64(static_cast<long long>(4 * v)));
    const __m512i right = _mm512_sub_epi64(_mm512_set1_epi64(64), left);
    const __m512i poly = _mm512_set1_epi64(0x87);
    const __m512i c = _mm512_srlv_epi64(t, right);
    const __m512i red = _mm512_clmulepi64_epi128(c, poly, 0x01);
    return _mm512_ternarylogic_epi64(_mm512_sllv_epi64(t, left), _mm512_bslli_epi128(c, 8), red, 0x96);
}

// N vectors of four blocks through the rounds, whitened by w before and
// after; the keys are the 15 round keys in every lane.
template <bool Enc, int N>
ZV_VAES512_TARGET inline __attribute__((always_inline)) void rounds512(const __m512i *rk, __m512i *b,
                                                                        const __m512i *w)
{
#pragma GCC unroll 8
    for (int i = 0; i < N; i++)
        b[i] = _mm512_ternarylogic_epi64(b[i], w[i], rk[0], 0x96);
#pragma GCC unroll 14
    for (int r = 1; r < kRounds; r++) {
        const __m512i k = rk[r];
#pragma GCC unroll 8
        for (int i = 0; i < N; i++)
            b[i] = Enc ? _mm512_aesenc_epi128(b[i], k) : _mm512_aesdec_epi128(b[i], k);
    }
#pragma GCC unroll 8
    for (int i = 0; i < N; i++) {
        b[i] = Enc ? _mm512_aesenclast_epi128(b[i], rk[kRounds]) : _mm512_aesdeclast_epi128(b[i], rk[kRounds]);
        b[i] = _mm512_xor_si512(b[i], w[i]);
    }
}

// One whole unit (32 blocks, eight vectors) from its encrypted tweak t in
// every lane.
template <bool Enc>
ZV_VAES512_TARGET inline __attribute__((always_inline)) void xts_unit512(const __m512i *rk, uint8_t *p, __m512i t)
{
    __m512i w[8];
    __m512i b[8];
#pragma GCC unroll 8
    for (int i = 0; i < 8; i++)
        w[i] = xts_whiten4(t, i);
#pragma GCC unroll 8
    for (int i = 0; i < 8; i++)
        b[i] = _mm512_loadu_si512(p + 64 * i);
    rounds512<Enc, 8>(rk, b, w);
#pragma GCC unroll 8
    for (int i = 0; i < 8; i++)
        _mm512_storeu_si512(p + 64 * i, b[i]);
}

// The first nb blocks (1 to 31) of a unit, four at a time, the last vector
// through a mask so that nothing past the blocks is read or written.
template <bool Enc>
ZV_VAES512_TARGET void xts_part512(const __m512i *rk, uint8_t *p, __m512i t, uint64_t nb)
{
    for (int v = 0; nb > 0; v++, p += 64) {
        const uint64_t n = nb < 4 ? nb : 4;
        const __mmask8 m = static_cast<__mmask8>((1u << (2 * n)) - 1);
        const __m512i w = xts_whiten4(t, v);
        __m512i b = _mm512_maskz_loadu_epi64(m, p);
        rounds512<Enc, 1>(rk, &b, &w);
        _mm512_mask_storeu_epi64(p, m, b);
        nb -= n;
    }
}

template <bool Enc>
ZV_VAES512_TARGET void xts_units512(const aes_ni_keys *nk, uint8_t *buf, uint64_t len, uint64_t unit)
{
    __m512i ek[kRounds + 1];
    __m512i rk[kRounds + 1];
    for (int r = 0; r <= kRounds; r++) {
        ek[r] = _mm512_broadcast_i32x4(_mm_load_si128(reinterpret_cast<const __m128i *>(nk->enc[r])));
        rk[r] = Enc ? ek[r] : _mm512_broadcast_i32x4(_mm_load_si128(reinterpret_cast<const __m128i *>(nk->dec[r])));
    }
    const __m512i step = _mm512_set_epi64(0, 3, 0, 2, 0, 1, 0, 0);
    uint64_t blocks = len / 16;
    __m512i tw = _mm512_setzero_si512();
    while (blocks > 0) {
        // the tweaks of the next four units, encrypted together
        tw = _mm512_add_epi64(_mm512_set_epi64(0, static_cast<long long>(unit), 0, static_cast<long long>(unit), 0,
                                               static_cast<long long>(unit), 0, static_cast<long long>(unit)),
                              step);
        tw = _mm512_xor_si512(tw, ek[0]);
#pragma GCC unroll 14
        for (int r = 1; r < kRounds; r++)
            tw = _mm512_aesenc_epi128(tw, ek[r]);
        tw = _mm512_aesenclast_epi128(tw, ek[kRounds]);
        for (int u = 0; u < 4 && blocks > 0; u++, unit++) {
            // lane u in all four lanes
            const __m512i t = _mm512_permutexvar_epi64(
                _mm512_set_epi64(2 * u + 1, 2 * u, 2 * u + 1, 2 * u, 2 * u + 1, 2 * u, 2 * u + 1, 2 * u), tw);
            if (blocks < 32) {
                xts_part512<Enc>(rk, buf, t, blocks);
                blocks = 0;
                break;
            }
            xts_unit512<Enc>(rk, buf, t);
            buf += 512;
            blocks -= 32;
        }
    }
    explicit_bzero(&tw, sizeof(tw));
    explicit_bzero(ek, sizeof(ek));
    explicit_bzero(rk, sizeof(rk));
}

} // namespace

ZV_AES_TARGET void aes_ni_key_setup(aes_ni_keys *nk, const aes_key *enc)
{
    for (int r = 0; r <= kRounds; r++)
        for (int c = 0; c < 4; c++) {
            const uint32_t w = enc->rk[4 * r + c];
            nk->enc[r][4 * c] = static_cast<uint8_t>(w >> 24);
            nk->enc[r][4 * c + 1] = static_cast<uint8_t>(w >> 16);
            nk->enc[r][4 * c + 2] = static_cast<uint8_t>(w >> 8);
            nk->enc[r][4 * c + 3] = static_cast<uint8_t>(w);
        }
    auto load = [nk](int r) { return _mm_load_si128(reinterpret_cast<const __m128i *>(nk->enc[r])); };
    auto store = [nk](int r, __m128i v) { _mm_store_si128(reinterpret_cast<__m128i *>(nk->dec[r]), v); };
    store(0, load(kRounds));
    for (int r = 1; r < kRounds; r++)
        store(r, _mm_aesimc_si128(load(kRounds - r)));
    store(kRounds, load(0));
}

void aes_ni_xts_enc(int level, const aes_ni_keys *nk, uint8_t *buf, uint64_t len, uint64_t unit)
{
    if (level >= 3)
        xts_units512<true>(nk, buf, len, unit);
    else if (level >= 2)
        xts_units_wide<true>(nk, buf, len, unit);
    else
        xts_units<true>(nk, buf, len, unit);
}

void aes_ni_xts_dec(int level, const aes_ni_keys *nk, uint8_t *buf, uint64_t len, uint64_t unit)
{
    if (level >= 3)
        xts_units512<false>(nk, buf, len, unit);
    else if (level >= 2)
        xts_units_wide<false>(nk, buf, len, unit);
    else
        xts_units<false>(nk, buf, len, unit);
}

#else

void aes_ni_key_setup(aes_ni_keys *, const aes_key *) {}
void aes_ni_xts_enc(int, const aes_ni_keys *, uint8_t *, uint64_t, uint64_t) {}
void aes_ni_xts_dec(int, const aes_ni_keys *, uint8_t *, uint64_t, uint64_t) {}

#endif
