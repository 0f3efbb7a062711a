#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "roreri/hash/crc.h"
#include "roreri/hash/md5.h"
#include "roreri/hash/sha1.h"
#include "roreri/hash/sha256.h"
#include "roreri/hash/sha512.h"
#include "roreri/hash/sm3.h"
#include "roreri/hash/xxh.h"
#include "roreri/tframe/file_hash.h"
#include "lib/roreri/tframe/mem_src.h"

namespace {


typedef void (*oneshot)(const void *, size_t, uint8_t *);
struct kind {
    uint32_t bit;
    int len;
    oneshot fn;
};
const kind kinds[] = {
    {FILE_HASH_MD5, 16, [](const void *d, size_t n, uint8_t *o) { pl_md5(d, n, o); }},
    {FILE_HASH_SHA1, 20, [](const void *d, size_t n, uint8_t *o) { pl_sha1(d, n, o); }},
    {FILE_HASH_SHA256, 32, [](const void *d, size_t n, uint8_t *o) { pl_sha256(d, n, o); }},
    {FILE_HASH_SHA512, 64, [](const void *d, size_t n, uint8_t *o) { pl_sha512(d, n, o); }},
    {FILE_HASH_SM3, 32, [](const void *d, size_t n, uint8_t *o) { pl_sm3(d, n, o); }},
    {FILE_HASH_XXH3, 16, [](const void *d, size_t n, uint8_t *o) { pl_xxh3_128(d, n, o); }},
};
const uint32_t pbits[] = {FILE_HASH_PMD5, FILE_HASH_PSHA1, FILE_HASH_PSHA256,
                          FILE_HASH_PSHA512, FILE_HASH_PSM3, FILE_HASH_PXXH3};

std::string hex(const uint8_t *d, size_t n) {
    std::string s;
    char b[3];
    for (size_t i = 0; i < n; i++) {
        snprintf(b, sizeof b, "%02x", d[i]);
        s += b;
    }
    return s;
}

// Expected result of a kind over data[0, n): the digest itself, or for a
// per-block kind the CRC-8 of each little-endian byte sum of the block digests.
std::string expect(const std::vector<uint8_t> &data, size_t n, int k, bool per_block, uint32_t bs) {
    uint8_t d[64];
    if (!per_block) {
        kinds[k].fn(data.data(), n, d);
        return hex(d, size_t(kinds[k].len));
    }
    std::vector<uint32_t> sums(size_t(kinds[k].len));
    for (size_t off = 0; off < n; off += bs) {
        kinds[k].fn(data.data() + off, std::min<size_t>(bs, n - off), d);
        for (int i = 0; i < kinds[k].len; i++) sums[size_t(i)] += d[i];
    }
    std::vector<uint8_t> out;
    for (uint32_t s : sums) {
        uint8_t le[4] = {uint8_t(s), uint8_t(s >> 8), uint8_t(s >> 16), uint8_t(s >> 24)};
        out.push_back(hash_crc8(le, 4, 0));
    }
    return hex(out.data(), out.size());
}

file_hash_ctx *open_on(mem_src *s, uint32_t flags, uint8_t parallel, uint32_t bs, pl_err *err,
                       const char *resume = nullptr, uint32_t block_count = 0) {
    file_hash_param p{};
    p.flags = flags;
    p.user = s;
    p.pread = mem_pread;
    p.vperror = mem_perror;
    p.block_size = bs;
    p.block_count = block_count;
    p.parallel = parallel;
    p.resume = resume;
    p.read_ahead_size = 64 << 10;
    return file_hash_open(&p, err);
}

std::string result(file_hash_ctx *ctx, uint32_t bit) {
    uint8_t d[64];
    if (file_hash_get(ctx, bit, d, sizeof d) != 0) return "fail";
    int len = 0;
    for (int k = 0; k < 6; k++)
        if (kinds[k].bit == bit || pbits[k] == bit) len = kinds[k].len;
    return hex(d, size_t(len));
}

std::vector<uint8_t> random_data(size_t n) {
    std::mt19937 rng(11);
    std::vector<uint8_t> d(n);
    for (auto &b : d) b = uint8_t(rng());
    return d;
}

TEST(FileHashEngine, EveryKindInEveryModeMatchesTheOracle) {
    mem_src s;
    s.data = random_data(200000 + 123);
    const uint32_t bs = 16384;
    struct { uint32_t flags; uint8_t parallel; uint32_t chunk; uint32_t step; } cases[] = {
        {FILE_HASH_ALL, 0, 0, 65536},              // consumer mode
        {FILE_HASH_ALL, 1, 777, 65536},            // whole kinds force the consumer, short reads
        {FILE_HASH_ALL & ~0x553u, 1, 0, 65536},    // p kinds only: pool mode (0x553 = whole kinds)
        {FILE_HASH_ALL & ~0x553u, 1, 1000, 49152}, // pool mode with short reads
    };
    for (auto &c : cases) {
        s.chunk = c.chunk;
        pl_err err{};
        file_hash_ctx *ctx = open_on(&s, c.flags, c.parallel, bs, &err);
        ASSERT_NE(ctx, nullptr) << errp_str(&err);
        uint64_t done = 0;
        for (uint64_t off = 0; off < s.data.size(); off += c.step) {
            ASSERT_EQ(file_hash_cal(ctx, off, c.step), 0) << errp_str(&err);
            done += file_hash_last_len(ctx);
        }
        EXPECT_EQ(done, s.data.size());
        EXPECT_EQ(ctx->pool != nullptr, (c.flags & 0x553u) == 0 && c.parallel) << "mode of " << std::hex << c.flags;
        for (int k = 0; k < 6; k++) {
            if (c.flags & kinds[k].bit) {
                EXPECT_EQ(result(ctx, kinds[k].bit), expect(s.data, s.data.size(), k, false, bs)) << k;
            }
            if (c.flags & pbits[k]) {
                EXPECT_EQ(result(ctx, pbits[k]), expect(s.data, s.data.size(), k, true, bs)) << k;
            }
        }
        file_hash_close(ctx);
    }
}

// The per-block lists of the last call, and the oracle's for data[off, off + n).
std::string block_lists(file_hash_ctx *ctx) {
    std::vector<char> out(1 << 16);
    if (file_hash_get_blocks(ctx, out.data(), out.size()) != 0) return "fail";
    return out.data();
}

std::string oracle_lists(const std::vector<uint8_t> &data, uint64_t off, size_t n, uint32_t bs) {
    std::string md5 = "pmd5 ", xxh = "pxxh3 ";
    for (size_t o = 0; o < n; o += bs) {
        uint8_t d[16];
        const size_t len = std::min<size_t>(bs, n - o);
        pl_md5(data.data() + off + o, len, d);
        md5 += (o != 0 ? "|" : "") + hex(d, 16);
        pl_xxh3_128(data.data() + off + o, len, d);
        xxh += (o != 0 ? "|" : "") + hex(d, 16);
    }
    return md5 + "\n" + xxh;
}

// Pool mode reads spans of whole blocks (here one or two batches of eight
// blocks) into a few reused buffers and hashes them in batches claimed by
// the pool's workers or by the reader.  Calls many spans long wrap the ring several
// times, with whole and short reads; a read that fails inside a call keeps
// the whole blocks read before it and leaves the pool ready for the next call.
TEST(FileHashEngine, PoolModeSpansWrapAndFail) {
    const uint32_t bs = 128 << 10, call = 48 * bs;
    struct { int32_t workers; uint32_t chunk; uint32_t span; } cases[] = {
        {1, 0, 1 << 20}, {2, 0, 2 << 20}, {3, 100000, 1 << 20}, {8, 3 * bs + 5, 2 << 20}};
    mem_src s;
    s.data = random_data(3 * call + 777);  // three whole calls and a short tail
    for (auto &c : cases) {
        s.chunk = c.chunk;
        s.fail_at = UINT64_MAX;
        thread_pool_param tp{c.workers, "test_phash", nullptr};
        thread_pool *pool = thread_pool_init(&tp);
        ASSERT_NE(pool, nullptr);
        file_hash_param p{};
        p.flags = FILE_HASH_PMD5 | FILE_HASH_PXXH3;
        p.user = &s;
        p.pread = mem_pread;
        p.vperror = mem_perror;
        p.block_size = bs;
        p.block_count = call / bs;
        p.parallel = 1;
        p.pool = pool;
        p.read_ahead_size = c.span;  // a span holds at least the read-ahead
        pl_err err{};
        file_hash_ctx *ctx = file_hash_open(&p, &err);
        ASSERT_NE(ctx, nullptr) << errp_str(&err);
        for (uint64_t off = 0; off < s.data.size(); off += call) {
            ASSERT_EQ(file_hash_cal(ctx, off, call), 0) << errp_str(&err);
            const size_t n = std::min<size_t>(call, s.data.size() - off);
            EXPECT_EQ(file_hash_last_len(ctx), n);
            EXPECT_EQ(block_lists(ctx), oracle_lists(s.data, off, n, bs)) << c.workers << " at " << off;
        }
        EXPECT_EQ(result(ctx, FILE_HASH_PMD5), expect(s.data, s.data.size(), 0, true, bs)) << c.workers;
        EXPECT_EQ(result(ctx, FILE_HASH_PXXH3), expect(s.data, s.data.size(), 5, true, bs)) << c.workers;

        s.fail_at = call + 6 * bs + 100;  // in the second call's seventh block
        EXPECT_EQ(file_hash_cal(ctx, call, call), -1);
        EXPECT_EQ(err.code, -5);
        const uint64_t kept = file_hash_last_len(ctx);
        EXPECT_EQ(kept % bs, 0u) << c.workers;
        EXPECT_LE(kept, 6u * bs) << c.workers;
        EXPECT_EQ(block_lists(ctx), oracle_lists(s.data, call, kept, bs)) << c.workers;
        err = {};
        // the failing area lies past this call's range: nothing reads there
        EXPECT_EQ(file_hash_cal(ctx, 0, call), 0) << errp_str(&err);
        EXPECT_EQ(block_lists(ctx), oracle_lists(s.data, 0, call, bs)) << c.workers;
        s.fail_at = UINT64_MAX;
        EXPECT_EQ(file_hash_cal(ctx, s.data.size(), call), -1);  // no data at all
        EXPECT_EQ(err.code, -110);
        file_hash_close(ctx);

        // a source of known size is read up to its end, not beyond
        p.total_size = call + 5 * bs + 3;
        err = {};
        ctx = file_hash_open(&p, &err);
        ASSERT_NE(ctx, nullptr) << errp_str(&err);
        EXPECT_EQ(file_hash_cal(ctx, call, call), 0) << errp_str(&err);
        EXPECT_EQ(file_hash_last_len(ctx), 5u * bs + 3) << c.workers;
        EXPECT_EQ(block_lists(ctx), oracle_lists(s.data, call, 5 * bs + 3, bs)) << c.workers;
        file_hash_close(ctx);
        thread_ctx_exit(pool);
    }
}

TEST(FileHashEngine, ResumeAfterEveryCallEqualsOneRun) {
    mem_src s;
    s.data = random_data(5 * 4096 + 100);
    const uint32_t bs = 4096;
    for (uint64_t cut = 4096; cut < s.data.size(); cut += 8192) {
        pl_err err{};
        file_hash_ctx *a = open_on(&s, FILE_HASH_ALL, 0, bs, &err);
        ASSERT_NE(a, nullptr);
        for (uint64_t off = 0; off < cut; off += 4096) ASSERT_EQ(file_hash_cal(a, off, 4096), 0);
        std::vector<char> text(65536);
        ASSERT_EQ(file_hash_get_ctx(a, text.data(), text.size()), 0);
        ASSERT_NE(std::string(text.data()).find("\npxxh3 "), std::string::npos);
        ASSERT_NE(text[strlen(text.data()) - 1], '\n');
        file_hash_close(a);

        file_hash_ctx *b = open_on(&s, FILE_HASH_ALL, 0, bs, &err, text.data());
        ASSERT_NE(b, nullptr) << errp_str(&err);
        for (uint64_t off = cut; off < s.data.size(); off += 4096) ASSERT_EQ(file_hash_cal(b, off, 4096), 0);
        for (int k = 0; k < 6; k++) {
            EXPECT_EQ(result(b, kinds[k].bit), expect(s.data, s.data.size(), k, false, bs)) << cut << " " << k;
            EXPECT_EQ(result(b, pbits[k]), expect(s.data, s.data.size(), k, true, bs)) << cut << " " << k;
        }
        file_hash_close(b);
    }
}

// With the source's size known the reader reads the block after a call
// while the consumer ends it; the next call that starts there takes it.
// Calls that go on, jump, repeat a range, end inside a block or beyond the
// data give the digests of the bytes of the calls, in call order.
TEST(FileHashEngine, BlockReadAheadForTheNextCall) {
    const uint32_t bs = 4096;
    struct call { uint64_t off; uint32_t len; };
    const std::vector<call> calls = {{0, 8192},     {8192, 8192},  {16384, 4096}, {24576, 8192}, {24576, 8192},
                                     {32768, 100},  {32868, 8192}, {41060, 8192}};
    const uint32_t flags = FILE_HASH_MD5 | FILE_HASH_SHA256 | FILE_HASH_PMD5;
    struct { uint32_t chunk; uint64_t extra; } cases[] = {{0, 0}, {1000, 0}, {0, 10000}};
    for (auto &c : cases) {
        mem_src s;
        s.data = random_data(10 * 4096 + 300);
        s.chunk = c.chunk;
        file_hash_param p{};
        p.flags = flags;
        p.user = &s;
        p.pread = mem_pread;
        p.vperror = mem_perror;
        p.block_size = bs;
        p.block_count = 2;
        p.total_size = s.data.size() + c.extra;  // extra: the source ends before its size
        pl_err err{};
        file_hash_ctx *ctx = file_hash_open(&p, &err);
        ASSERT_NE(ctx, nullptr) << errp_str(&err);
        std::vector<uint8_t> seen;
        std::vector<std::vector<uint8_t>> blocks;
        for (const call &k : calls) {
            ASSERT_EQ(file_hash_cal(ctx, k.off, k.len), 0) << k.off << " " << errp_str(&err);
            const size_t n = std::min<size_t>(k.len, s.data.size() - k.off);
            EXPECT_EQ(file_hash_last_len(ctx), n) << k.off;
            seen.insert(seen.end(), s.data.begin() + long(k.off), s.data.begin() + long(k.off + n));
            for (size_t o = 0; o < n; o += bs)
                blocks.emplace_back(s.data.begin() + long(k.off + o), s.data.begin() + long(k.off + std::min<size_t>(n, o + bs)));
        }
        EXPECT_EQ(result(ctx, FILE_HASH_MD5), expect(seen, seen.size(), 0, false, bs)) << c.chunk << " " << c.extra;
        EXPECT_EQ(result(ctx, FILE_HASH_SHA256), expect(seen, seen.size(), 2, false, bs)) << c.chunk;
        // the per-block sums over the calls' own blocks
        std::vector<uint32_t> sums(16);
        for (auto &b : blocks) {
            uint8_t d[16];
            pl_md5(b.data(), b.size(), d);
            for (int i = 0; i < 16; i++) sums[size_t(i)] += d[i];
        }
        std::vector<uint8_t> crc;
        for (uint32_t v : sums) {
            uint8_t le[4] = {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)};
            crc.push_back(hash_crc8(le, 4, 0));
        }
        EXPECT_EQ(result(ctx, FILE_HASH_PMD5), hex(crc.data(), crc.size())) << c.chunk;
        file_hash_close(ctx);
    }

    // A block read ahead that fails is no failure of the call that read
    // it; the next call reads it again and reports the error.
    mem_src s;
    s.data = random_data(8 * 4096);
    s.fail_at = 16384 + 100;
    file_hash_param p{};
    p.flags = FILE_HASH_MD5 | FILE_HASH_SHA1;
    p.user = &s;
    p.pread = mem_pread;
    p.vperror = mem_perror;
    p.block_size = bs;
    p.block_count = 2;
    p.total_size = s.data.size();
    p.read_ahead_size = bs;  // blocks are read as they are, not through the cache
    pl_err err{};
    file_hash_ctx *ctx = file_hash_open(&p, &err);
    ASSERT_NE(ctx, nullptr);
    EXPECT_EQ(file_hash_cal(ctx, 0, 8192), 0);
    EXPECT_EQ(file_hash_cal(ctx, 8192, 8192), 0);
    EXPECT_EQ(err.code, 0);
    EXPECT_EQ(file_hash_cal(ctx, 16384, 8192), -1);
    EXPECT_EQ(err.code, -5);
    EXPECT_EQ(result(ctx, FILE_HASH_MD5), expect(s.data, 16384, 0, false, bs));
    EXPECT_EQ(result(ctx, FILE_HASH_SHA1), expect(s.data, 16384, 1, false, bs));
    file_hash_close(ctx);
}

TEST(FileHashEngine, ResultsBeforeAnyDataAndBadSavedStates) {
    mem_src s;
    pl_err err{};
    // Nothing hashed: the empty input's digests, not zeros.
    file_hash_ctx *ctx = open_on(&s, FILE_HASH_MD5 | FILE_HASH_SHA256, 0, 4096, &err);
    ASSERT_NE(ctx, nullptr);
    EXPECT_EQ(result(ctx, FILE_HASH_MD5), "d41d8cd98f00b204e9800998ecf8427e");
    EXPECT_NE(result(ctx, FILE_HASH_MD5), "d41d8cd98f00b204e9800998ecf8427e");  // taken once
    uint8_t small[15];
    EXPECT_EQ(file_hash_get(ctx, FILE_HASH_SHA256, small, sizeof small), -1);
    EXPECT_EQ(file_hash_get(ctx, FILE_HASH_SHA1, small, sizeof small), -1);  // not selected
    EXPECT_EQ(file_hash_cal(ctx, 0, 4096), -1);  // no data at all
    EXPECT_EQ(err.code, -110);
    file_hash_close(ctx);

    struct { uint32_t flags; const char *resume; } bad[] = {
        {FILE_HASH_MD5, "md5 zz"},
        {FILE_HASH_SHA1 | FILE_HASH_PMD5, "sha1 0\npmd5 1,2,3"},
    };
    for (auto &b : bad) {
        pl_err e{};
        EXPECT_EQ(open_on(&s, b.flags, 0, 4096, &e, b.resume), nullptr) << b.resume;
        EXPECT_EQ(e.code, -2) << b.resume;
    }
    pl_err e{};
    EXPECT_EQ(open_on(&s, 0x1000, 0, 4096, &e), nullptr);
    EXPECT_EQ(e.code, -37);
    EXPECT_EQ(open_on(&s, 0, 0, 4096, &e), nullptr);
    EXPECT_EQ(e.code, -2);
}

TEST(FileHashEngine, BlockListsLimitsAndErrors) {
    mem_src s;
    s.data = random_data(3 * 512 + 10);
    pl_err err{};
    file_hash_ctx *ctx = open_on(&s, FILE_HASH_PMD5 | FILE_HASH_PSHA1, 1, 512, &err);
    ASSERT_NE(ctx, nullptr);
    ASSERT_EQ(file_hash_cal(ctx, 0, 2048), 0);
    EXPECT_EQ(file_hash_last_len(ctx), s.data.size());
    std::vector<char> out(4096);
    ASSERT_EQ(file_hash_get_blocks(ctx, out.data(), out.size()), 0);
    std::string want = "pmd5 ";
    uint8_t d[20];
    for (int i = 0; i < 4; i++) {
        pl_md5(s.data.data() + i * 512, std::min<size_t>(512, s.data.size() - size_t(i) * 512), d);
        want += (i ? "|" : "") + hex(d, 16);
    }
    std::string text(out.data());
    EXPECT_EQ(text.substr(0, text.find('\n')), want);
    char line[4096];
    snprintf(line, sizeof line, "%s", text.c_str());
    str_vector v;
    str_vector_init(&v, 0);
    ASSERT_EQ(file_hash_parse_blocks(line, &v), 0);
    EXPECT_EQ(v.count, 4);
    str_vector_exit(&v);
    char noblank[] = "pmd5";
    EXPECT_EQ(file_hash_parse_blocks(noblank, &v), -1);
    // Fetching reset the lists.
    ASSERT_EQ(file_hash_get_blocks(ctx, out.data(), out.size()), 0);
    EXPECT_STREQ(out.data(), "pmd5 \npsha1 ");
    EXPECT_EQ(file_hash_cal(ctx, 0, 2049), -1);  // longer than max_len
    file_hash_close(ctx);

    s.fail_at = 1024;
    ctx = open_on(&s, FILE_HASH_MD5, 0, 512, &err);
    ASSERT_NE(ctx, nullptr);
    EXPECT_EQ(file_hash_cal(ctx, 0, 1536), -1);
    EXPECT_EQ(err.code, -5);
    file_hash_close(ctx);

    char st[64];
    file_hash_find_ctx("sha1 x\nmd5 y", FILE_HASH_MD5, st, sizeof st);
    EXPECT_STREQ(st, "y");
    file_hash_find_ctx("sha1 x\nmd5 y", FILE_HASH_SM3, st, sizeof st);
    EXPECT_STREQ(st, "");
}

}  // namespace
