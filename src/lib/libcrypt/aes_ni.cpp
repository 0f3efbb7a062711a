// AES-256 XTS over 512-byte units on the x86 AES instructions: eight blocks
// in flight, the tweaks of up to eight units encrypted together, unaligned
// loads and stores (pieces start anywhere in the caller's buffer).
#include "libcrypt/aes.h"

#include <atomic>
#include <cstring>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define ZV_AES_X86 1
#endif

namespace {

bool aes_ni_available()
{
#ifdef ZV_AES_X86
    __builtin_cpu_init();
    return __builtin_cpu_supports("aes") && __builtin_cpu_supports("sse4.1");
#else
    return false;
#endif
}

std::atomic<int> g_aes_ni{-1};

} // namespace

int aes_ni_enabled()
{
    int v = g_aes_ni.load(std::memory_order_relaxed);
    if (v < 0) {
        v = aes_ni_available() ? 1 : 0;
        g_aes_ni.store(v, std::memory_order_relaxed);
    }
    return v;
}

void aes_ni_set(int on)
{
    g_aes_ni.store(on && aes_ni_available() ? 1 : 0, std::memory_order_relaxed);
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

// n blocks (1 to 8) through the encryption rounds.
template <int N>
ZV_AES_TARGET inline __attribute__((always_inline)) void enc_n(const __m128i *rk, __m128i *b)
{
    for (int i = 0; i < N; i++)
        b[i] = _mm_xor_si128(b[i], rk[0]);
    for (int r = 1; r < kRounds; r++)
        for (int i = 0; i < N; i++)
            b[i] = _mm_aesenc_si128(b[i], rk[r]);
    for (int i = 0; i < N; i++)
        b[i] = _mm_aesenclast_si128(b[i], rk[kRounds]);
}

template <int N>
ZV_AES_TARGET inline __attribute__((always_inline)) void dec_n(const __m128i *rk, __m128i *b)
{
    for (int i = 0; i < N; i++)
        b[i] = _mm_xor_si128(b[i], rk[0]);
    for (int r = 1; r < kRounds; r++)
        for (int i = 0; i < N; i++)
            b[i] = _mm_aesdec_si128(b[i], rk[r]);
    for (int i = 0; i < N; i++)
        b[i] = _mm_aesdeclast_si128(b[i], rk[kRounds]);
}

// One run of N blocks under the whitening values starting at t (advanced).
template <bool Enc, int N>
ZV_AES_TARGET inline __attribute__((always_inline)) void xts_run(const __m128i *rk, uint8_t *p, __m128i &t)
{
    __m128i w[N];
    __m128i b[N];
    for (int i = 0; i < N; i++) {
        w[i] = t;
        t = xts_mul_x(t);
        b[i] = _mm_xor_si128(_mm_loadu_si128(reinterpret_cast<const __m128i *>(p + 16 * i)), w[i]);
    }
    if constexpr (Enc)
        enc_n<N>(rk, b);
    else
        dec_n<N>(rk, b);
    for (int i = 0; i < N; i++)
        _mm_storeu_si128(reinterpret_cast<__m128i *>(p + 16 * i), _mm_xor_si128(b[i], w[i]));
}

template <bool Enc>
ZV_AES_TARGET void xts_units(const aes_ni_keys *nk, uint8_t *buf, uint64_t len, uint64_t unit)
{
    __m128i ek[kRounds + 1];
    __m128i rk[kRounds + 1];
    for (int r = 0; r <= kRounds; r++) {
        ek[r] = _mm_load_si128(reinterpret_cast<const __m128i *>(nk->enc[r]));
        rk[r] = Enc ? ek[r] : _mm_load_si128(reinterpret_cast<const __m128i *>(nk->dec[r]));
    }
    __m128i tw[kWide];
    uint64_t blocks = len / 16;
    while (blocks > 0) {
        // the tweaks of the next (up to) eight units in one pass
        for (int u = 0; u < kWide; u++)
            tw[u] = _mm_set_epi64x(0, static_cast<long long>(unit + static_cast<uint64_t>(u)));
        if (blocks > 32 * (kWide - 1))
            enc_n<kWide>(ek, tw);
        else
            for (uint64_t u = 0; u < (blocks + 31) / 32; u++)
                enc_n<1>(ek, tw + u);
        for (int u = 0; u < kWide && blocks > 0; u++, unit++) {
            __m128i t = tw[u];
            uint64_t nb = blocks < 32 ? blocks : 32;
            blocks -= nb;
            for (; nb >= kWide; nb -= kWide, buf += 16 * kWide)
                xts_run<Enc, kWide>(rk, buf, t);
            for (; nb > 0; nb--, buf += 16)
                xts_run<Enc, 1>(rk, buf, t);
        }
    }
    explicit_bzero(tw, sizeof(tw));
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

void aes_ni_xts_enc(const aes_ni_keys *nk, uint8_t *buf, uint64_t len, uint64_t unit)
{
    xts_units<true>(nk, buf, len, unit);
}

void aes_ni_xts_dec(const aes_ni_keys *nk, uint8_t *buf, uint64_t len, uint64_t unit)
{
    xts_units<false>(nk, buf, len, unit);
}

#else

void aes_ni_key_setup(aes_ni_keys *, const aes_key *) {}
void aes_ni_xts_enc(const aes_ni_keys *, uint8_t *, uint64_t, uint64_t) {}
void aes_ni_xts_dec(const aes_ni_keys *, uint8_t *, uint64_t, uint64_t) {}

#endif
