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

namespace {

inline uint32_t xorshift_step(uint32_t x) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    return x;
}

// The generator is linear over GF(2): k steps are one 32x32 bit matrix,
// held as the images of the 32 unit vectors.
struct gf2_matrix {
    uint32_t col[32];
};

uint32_t gf2_apply(const gf2_matrix &m, uint32_t x) {
    uint32_t y = 0;
    for (int i = 0; x != 0; i++, x >>= 1)
        if (x & 1u) y ^= m.col[i];
    return y;
}

// a after b
gf2_matrix gf2_mul(const gf2_matrix &a, const gf2_matrix &b) {
    gf2_matrix r;
    for (int i = 0; i < 32; i++) r.col[i] = gf2_apply(a, b.col[i]);
    return r;
}

// n steps of the generator
gf2_matrix gf2_steps(uint64_t n) {
    gf2_matrix r, m;
    for (int i = 0; i < 32; i++) {
        r.col[i] = 1u << i;
        m.col[i] = xorshift_step(1u << i);
    }
    for (; n != 0; n >>= 1) {
        if (n & 1u) r = gf2_mul(m, r);
        m = gf2_mul(m, m);
    }
    return r;
}

constexpr int kLanes = 8;
constexpr size_t kLaneMinWords = 4096;  // shorter fills run one chain

// Writes the words [0, words) of the stream after x into p and returns the
// state after the last one.  Long fills split the words into kLanes equal
// stretches, each started from its place in the stream (a jump matrix), and
// run the chains side by side: the bytes are those of one chain.
uint32_t fill_words(unsigned char *p, size_t words, uint32_t x) {
    if (words < kLanes * kLaneMinWords) {
        for (size_t i = 0; i < words; i++) {
            x = xorshift_step(x);
            memcpy(p + 4 * i, &x, 4);
        }
        return x;
    }
    const size_t seg = words / kLanes;
    static thread_local size_t jump_seg = 0;
    static thread_local gf2_matrix jump;
    if (jump_seg != seg) {
        jump = gf2_steps(seg);
        jump_seg = seg;
    }
    uint32_t lane[kLanes];
    lane[0] = x;
    for (int j = 1; j < kLanes; j++) lane[j] = gf2_apply(jump, lane[j - 1]);
    for (size_t i = 0; i < seg; i++) {
        for (int j = 0; j < kLanes; j++) {
            lane[j] = xorshift_step(lane[j]);
            memcpy(p + 4 * (size_t(j) * seg + i), &lane[j], 4);
        }
    }
    // the words after the last whole stretch follow the last chain
    x = lane[kLanes - 1];
    for (size_t i = kLanes * seg; i < words; i++) {
        x = xorshift_step(x);
        memcpy(p + 4 * i, &x, 4);
    }
    return x;
}

}  // namespace

void pl_rand_fill(void *buf, size_t len) {
    auto *p = static_cast<unsigned char *>(buf);
    uint32_t start = g_rand_state.load(std::memory_order_relaxed);
    for (;;) {
        const size_t words = len / 4;
        uint32_t x = fill_words(p, words, start);
        if (size_t tail = len - 4 * words) {
            x = xorshift_step(x);
            memcpy(p + 4 * words, &x, tail);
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
