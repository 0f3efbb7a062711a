#include "roreri/hash/rand.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace {

std::atomic<uint32_t> g_rand_state{0x811c9dc5u};

struct rand31_state {
    uint32_t word[31];
    int i;
    int j;
};
rand31_state g_rand31{};
std::mutex g_rand31_lock;

void rand_fill(char *buf, size_t len, const char *alphabet, uint32_t n) {
    if (len < 2) return;
    for (size_t k = 0; k + 1 < len; k++) buf[k] = alphabet[pl_rand_next() % n];
    buf[len - 1] = 0;
}

}  // namespace

void pl_rand_seed(uint32_t seed) { g_rand_state.store(seed - 1, std::memory_order_relaxed); }

uint32_t pl_rand_next() {
    uint32_t x = g_rand_state.load(std::memory_order_relaxed);
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    g_rand_state.store(x, std::memory_order_relaxed);
    return x;
}

uint32_t pl_rand_next_proc() { return pl_rand_next(); }

void pl_rand_fill(void *buf, size_t len) {
    auto *p = static_cast<unsigned char *>(buf);
    uint32_t start = g_rand_state.load(std::memory_order_relaxed);
    for (;;) {
        uint32_t x = start;
        size_t i = 0;
        for (; i + 4 <= len; i += 4) {
            x ^= x << 13;
            x ^= x >> 17;
            x ^= x << 5;
            memcpy(p + i, &x, 4);
        }
        if (i < len) {
            x ^= x << 13;
            x ^= x >> 17;
            x ^= x << 5;
            memcpy(p + i, &x, len - i);
        }
        if (g_rand_state.compare_exchange_strong(start, x, std::memory_order_relaxed)) return;
        // start now holds the state another caller published
    }
}

uint32_t pl_rand_u32() {
    uint32_t hi = (uint32_t)rand();
    uint32_t lo = (uint32_t)rand();
    return (hi << 16) | (lo & 0xffff);
}

uint32_t pl_rand_u32_proc() { return pl_rand_u32(); }

uint32_t pl_rand_range(uint32_t lo, uint32_t hi) {
    for (;;) {
        uint32_t v = pl_rand_u32();
        if (lo <= v && v < hi) return v;
        v &= 0xffff;
        if (lo <= v && v < hi) return v;
    }
}

void pl_rand_str(char *buf, size_t len) {
    rand_fill(buf, len, "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ", 62);
}

void pl_rand_hex_str(char *buf, size_t len) { rand_fill(buf, len, "0123456789abcdef", 16); }

void pl_rand31_seed(uint64_t seed) {
    std::lock_guard<std::mutex> g(g_rand31_lock);
    uint64_t s = seed;
    for (int k = 0; k < 31; k++) {
        s = s * 6364136223846793005ull + 1;
        g_rand31.word[k] = (uint32_t)(s >> 32);
    }
    g_rand31.word[0] |= 1;
    g_rand31.i = 3;
    g_rand31.j = 0;
}

uint32_t pl_rand31_next() {
    std::lock_guard<std::mutex> g(g_rand31_lock);
    rand31_state &st = g_rand31;
    st.word[st.i] += st.word[st.j];
    uint32_t r = st.word[st.i] >> 1;
    st.i = (st.i + 1) % 31;
    st.j = (st.j + 1) % 31;
    return r;
}
