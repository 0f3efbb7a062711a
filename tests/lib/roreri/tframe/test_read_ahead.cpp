#include "roreri/tframe/read_ahead.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace {

// A source of `len` bytes (byte i = i*7+3 mod 256) that counts its reads and
// may be told to come back short or to fail.
struct source {
    uint64_t len = 0;
    int reads = 0;
    uint32_t short_by = 0;  // next read returns this many bytes fewer
    bool fail = false;
    std::vector<std::pair<uint64_t, uint32_t>> calls;
};

uint8_t byte_at(uint64_t i) { return uint8_t(i * 7 + 3); }

int32_t src_pread(void *user, void *buf, uint32_t n, uint64_t off) {
    auto *s = static_cast<source *>(user);
    s->reads++;
    s->calls.emplace_back(off, n);
    if (s->fail) return -1;
    uint64_t end = std::min<uint64_t>(s->len, off + n);
    uint32_t got = off >= s->len ? 0 : uint32_t(end - off);
    if (s->short_by != 0 && got > s->short_by) {
        got -= s->short_by;
        s->short_by = 0;
    }
    for (uint32_t i = 0; i < got; i++) static_cast<uint8_t *>(buf)[i] = byte_at(off + i);
    return int32_t(got);
}

void expect_bytes(const std::vector<uint8_t> &b, uint64_t off, uint32_t n) {
    for (uint32_t i = 0; i < n; i++) ASSERT_EQ(b[i], byte_at(off + i)) << "at " << off + i;
}

struct cache_fixture {
    source src;
    read_ahead_cache *c;
    cache_fixture(uint64_t len, uint32_t size, uint64_t limit) {
        src.len = len;
        read_ahead_opt o{size, limit, &src, src_pread};
        c = read_ahead_new(&o);
    }
    ~cache_fixture() { read_ahead_free(c); }
};

TEST(ReadAhead, SequentialSmallReadsCostOneSourceRead) {
    cache_fixture f(4u << 20, 0, 0);
    ASSERT_EQ(f.c->size, 2u << 20);
    std::vector<uint8_t> b(64 << 10);
    for (int i = 0; i < 32; i++) {
        ASSERT_EQ(read_ahead_pread(f.c, b.data(), 64 << 10, uint64_t(i) << 16), 64 << 10);
        expect_bytes(b, uint64_t(i) << 16, 64 << 10);
    }
    EXPECT_EQ(f.src.reads, 1);
    // The 33rd read refills at its own offset.
    ASSERT_EQ(read_ahead_pread(f.c, b.data(), 100, 2u << 20), 100);
    EXPECT_EQ(f.src.reads, 2);
    EXPECT_EQ(f.src.calls.back().first, 2u << 20);
}

TEST(ReadAhead, RequestsThatBypassOrRestartTheBuffer) {
    struct step { uint32_t n; uint64_t off; int32_t ret; int reads_after; uint64_t call_off; };
    // 4 KiB cache over a 64 KiB source with a limit of 1000 in the second table.
    cache_fixture f(64 << 10, 4096, 0);
    std::vector<uint8_t> b(8192);
    const step steps[] = {
        {100, 0, 100, 1, 0},        // refill at 0
        {100, 100, 100, 1, 0},      // served from the buffer
        {50, 5000, 50, 2, 5000},    // not sequential: refill there
        {4096, 6000, 4096, 3, 6000},  // at least the cache size: straight to the source
        {10, 5050, 10, 4, 5050},    // the bypass emptied the buffer
        {4090, 5060, 4090, 5, 9146}, // 4086 left in the buffer, then a refill for the rest
    };
    for (const auto &s : steps) {
        ASSERT_EQ(read_ahead_pread(f.c, b.data(), s.n, s.off), s.ret) << s.off;
        expect_bytes(b, s.off, uint32_t(s.ret));
        EXPECT_EQ(f.src.reads, s.reads_after) << s.off;
        EXPECT_EQ(f.src.calls.back().first, s.call_off) << s.off;
    }

    cache_fixture g(64 << 10, 4096, 1000);
    ASSERT_EQ(read_ahead_pread(g.c, b.data(), 512, 768), 232);
    expect_bytes(b, 768, 232);
    EXPECT_EQ(g.src.calls.back().second, 232u);  // never asks past the limit
    int before = g.src.reads;
    EXPECT_EQ(read_ahead_pread(g.c, b.data(), 512, 1000), 0);
    EXPECT_EQ(g.src.reads, before);
}

TEST(ReadAhead, ShortAndFailedSourceReads) {
    cache_fixture f(1 << 20, 4096, 0);
    std::vector<uint8_t> b(4096);
    f.src.short_by = 4000;  // the refill brings only 96 bytes
    ASSERT_EQ(read_ahead_pread(f.c, b.data(), 200, 0), 96);
    expect_bytes(b, 0, 96);
    ASSERT_EQ(read_ahead_pread(f.c, b.data(), 200, 96), 200);
    expect_bytes(b, 96, 200);
    EXPECT_EQ(f.src.calls.back().first, 96u);
    f.src.fail = true;
    EXPECT_EQ(read_ahead_pread(f.c, b.data(), 100, 9000), -1);
    f.src.fail = false;
    ASSERT_EQ(read_ahead_pread(f.c, b.data(), 100, 9000), 100);
    expect_bytes(b, 9000, 100);
}

}  // namespace
