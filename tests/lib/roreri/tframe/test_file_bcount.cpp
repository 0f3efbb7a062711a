/*
 * Checks the byte value counter against a plain loop over the same data. An in-memory source feeds
 * it through read and error callbacks, with reads that can be cut short or fail, and each scenario
 * opens a context, counts ranges, looks at the counters and closes it. Counting runs with the pool
 * flag both off and on, and the results must agree. The counters are also saved as text, loaded
 * into a new context and printed as a table, and a real file is counted in one call.
 */
#include "roreri/tframe/file_bcount.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <vector>

namespace {

// An in-memory source that serves at most `chunk` bytes per read (a pipe-like
// device) and may fail at one offset.
struct mem_src {
    std::vector<uint8_t> data;
    uint32_t chunk = 0;          // 0: whole requests
    uint64_t fail_at = UINT64_MAX;
};

int32_t mem_pread(void *user, void *buf, uint32_t len, uint64_t off) {
    auto *s = static_cast<mem_src *>(user);
    // Only the start of a read is compared, so a read that begins before fail_at and runs across
    // it still succeeds in full.
    if (off >= s->fail_at) {
        errno = EIO;
        return -1;
    }
    if (off >= s->data.size()) return 0;
    uint32_t n = uint32_t(std::min<uint64_t>(len, s->data.size() - off));
    // A short count is not the end of the data; the caller has to read on from where it stopped.
    if (s->chunk != 0 && n > s->chunk) n = s->chunk;
    memcpy(buf, s->data.data() + off, n);
    return int32_t(n);
}

void mem_perror(void *, pl_err *errp) { ERRP_SET(errp, -5, "fake read error"); }

std::vector<uint64_t> oracle(const std::vector<uint8_t> &d) {
    std::vector<uint64_t> c(256);
    for (uint8_t b : d) c[b]++;
    return c;
}

// The context reads through the caller's source and err, so both must outlive it. A block size of
// 0 asks for the default, and resume may be null to start from zero.
file_bcount_ctx *open_on(mem_src *s, uint8_t pool, uint32_t bs, pl_err *err, const char *resume = nullptr) {
    file_bcount_param p{};
    p.user = s;
    p.pread = mem_pread;
    p.vperror = mem_perror;
    p.block_size = bs;
    p.pool = pool;
    p.resume = resume;
    return file_bcount_open(&p, err);
}

TEST(FileBcount, CountsAgreeInBothModesAndWithShortReads) {
    // A fixed seed gives the same bytes on every run.
    std::mt19937 rng(7);
    mem_src s;
    // 300077 is 73 blocks of 4096 plus 1069 bytes, so the last block is a partial one.
    s.data.resize(300000 + 77);
    // Value 0 is made far more frequent than the others, which keeps the counts uneven.
    for (auto &b : s.data) b = uint8_t(rng() % 7 == 0 ? 0 : rng());
    const auto want = oracle(s.data);
    // Chunks of 1000 and 999 are shorter than a block, so one block takes five reads. The last row
    // counts the whole source in a single call.
    struct { uint8_t pool; uint32_t chunk; uint32_t step; } cases[] = {
        {1, 0, 65536}, {0, 0, 65536}, {1, 1000, 65536}, {0, 999, 100000}, {0, 0, 300077},
    };
    for (auto &c : cases) {
        s.chunk = c.chunk;
        pl_err err{};
        file_bcount_ctx *ctx = open_on(&s, c.pool, 4096, &err);
        ASSERT_NE(ctx, nullptr);
        uint64_t done = 0;
        for (uint64_t off = 0; off < s.data.size(); off += c.step) {
            ASSERT_EQ(file_bcount_cal(ctx, off, c.step), 0) << errp_str(&err);
            // The last step may ask for more than is left: at offset 262144 with step 65536 only
            // 37933 bytes remain. The call still succeeds, and last_len tells the real amount.
            done += file_bcount_last_len(ctx);
        }
        EXPECT_EQ(done, s.data.size());
        for (int i = 0; i < 256; i++) ASSERT_EQ(ctx->counters[i], want[i]) << "value " << i << " pool " << int(c.pool);
        // Past the end: nothing counted, the end of the file.
        EXPECT_EQ(file_bcount_cal(ctx, s.data.size(), c.step), -1);
        // The end of the data has a code of its own, unlike the -5 of a failed read.
        EXPECT_EQ(err.code, -110);
        file_bcount_close(ctx);
    }
}

TEST(FileBcount, ReadFailuresAndLongCalls) {
    mem_src s;
    s.data.assign(50000, 1);
    s.fail_at = 20000;
    for (uint8_t pool : {0, 1}) {
        pl_err err{};
        file_bcount_ctx *ctx = open_on(&s, pool, 4096, &err);
        ASSERT_NE(ctx, nullptr);
        // This first call also sets the limit for later ones: 8192 bytes, exactly two blocks.
        EXPECT_EQ(file_bcount_cal(ctx, 0, 8192), 0);
        // The block at 16384 starts before fail_at and is read whole; the next one starts at 20480
        // and fails. That leaves 4096 more bytes counted.
        EXPECT_EQ(file_bcount_cal(ctx, 16384, 8192), -1);
        EXPECT_EQ(err.code, -5);
        EXPECT_STREQ(err.msg, "fake read error");
        // Blocks before the failing one stay counted.
        EXPECT_EQ(ctx->counters[1], 8192u + 4096u);
        // Longer than the first call rounded up to whole blocks.
        EXPECT_EQ(file_bcount_cal(ctx, 0, 8193), -1);
        file_bcount_close(ctx);
    }
}

TEST(FileBcount, ResumeTextRoundTrip) {
    mem_src s;
    // 1000 zeros and 24 letters make 1024 bytes, which gives the shares 97.66% and 2.34% in the
    // table below.
    s.data.assign(1000, 0);
    s.data.insert(s.data.end(), 24, 'A');
    pl_err err{};
    file_bcount_ctx *fresh = open_on(&s, 0, 0, &err);
    ASSERT_NE(fresh, nullptr);
    EXPECT_EQ(fresh->block_size, 2u << 20);
    std::vector<char> text(256 * 17);
    ASSERT_EQ(file_bcount_get_ctx(fresh, text.data(), text.size()), 0);
    std::string zeros = "0";
    // 256 zeros and 255 commas, 511 characters in all.
    for (int i = 1; i < 256; i++) zeros += ",0";
    EXPECT_EQ(std::string(text.data()), zeros);
    ASSERT_EQ(file_bcount_cal(fresh, 0, 1024), 0);
    ASSERT_EQ(file_bcount_get_ctx(fresh, text.data(), text.size()), 0);
    char small[64];
    // 64 bytes cannot hold the text. The buffer must come back empty, not with a cut list that
    // looks like valid counters.
    EXPECT_EQ(file_bcount_get_ctx(fresh, small, sizeof small), -1);
    EXPECT_STREQ(small, "");
    file_bcount_close(fresh);

    // Pool flag and block size differ from the first context, since the saved text depends on
    // neither.
    file_bcount_ctx *again = open_on(&s, 1, 512, &err, text.data());
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(again->counters[0], 1000u);
    EXPECT_EQ(again->counters[0x41], 24u);
    file_bcount_close(again);

    // 255 values: ignored at open, no table.
    std::string short_text = zeros.substr(2);
    // Dropping the first "0," leaves 255 values. Opening still succeeds with zero counters, while
    // the report refuses the same text.
    file_bcount_ctx *ignored = open_on(&s, 0, 512, &err, short_text.c_str());
    ASSERT_NE(ignored, nullptr);
    for (int i = 0; i < 256; i++) EXPECT_EQ(ignored->counters[i], 0u);
    file_bcount_close(ignored);
    EXPECT_EQ(file_bcount_report_ctx(short_text.c_str()), nullptr);

    char *table = file_bcount_report_ctx(text.data());
    ASSERT_NE(table, nullptr);
    std::string t(table);
    free(table);
    EXPECT_EQ(t.substr(0, t.find('\n') + 1), "Hex\tDec\tChr\tNo\t%\n");
    EXPECT_NE(t.find("\n41\t65\tA\t24\t2.34%\n"), std::string::npos);
    EXPECT_NE(t.find("\n00\t0\t.\t1000\t97.66%\n"), std::string::npos);
    // The next rows probe the edges of the printable range: 20 to 7E show the character itself, 1F
    // and 7F a dot.
    EXPECT_NE(t.find("\n1F\t31\t.\t0\t0.00%\n"), std::string::npos);
    EXPECT_NE(t.find("\n20\t32\t \t0\t0.00%\n"), std::string::npos);
    EXPECT_NE(t.find("\n7E\t126\t~\t0\t0.00%\n"), std::string::npos);
    EXPECT_NE(t.find("\n7F\t127\t.\t0\t0.00%\n"), std::string::npos);
    // One header line and 256 rows.
    EXPECT_EQ(std::count(t.begin(), t.end(), '\n'), 257);
}

TEST(FileBcount, EmptyTotalAndWholeFile) {
    // Slots 0 to 255 hold the counts and slot 256 the total. A total of 0 must print 0.00% and not
    // divide by zero.
    uint64_t counts[257] = {};
    char *table = file_bcount_report(counts);
    ASSERT_NE(table, nullptr);
    EXPECT_NE(std::string(table).find("\n00\t0\t.\t0\t0.00%\n"), std::string::npos);
    free(table);

    std::string path = ::testing::TempDir() + "bcount_file.bin";
    std::vector<uint8_t> d(70000);
    for (size_t i = 0; i < d.size(); i++) d[i] = uint8_t(i % 3 == 0 ? 0 : 200);
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before it is counted.
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<char *>(d.data()), std::streamsize(d.size()));
    file_bcount_stat st{};
    ASSERT_EQ(file_bcount_file(path.c_str(), 4096, counts, &st), 0);
    const auto want = oracle(d);
    for (int i = 0; i < 256; i++) EXPECT_EQ(counts[i], want[i]);
    EXPECT_EQ(counts[256], d.size());
    EXPECT_NEAR(st.percent[0], 100.0 * double(want[0]) / double(d.size()), 1e-9);
    // Only the values 0 and 200 occur, so the smallest share is 0; 200 makes up 46666 of 70000
    // bytes, about 66.67%.
    EXPECT_DOUBLE_EQ(st.min, 0.0);
    EXPECT_NEAR(st.max_nonzero, 100.0 * double(want[200]) / double(d.size()), 1e-9);
    EXPECT_EQ(file_bcount_file("/nonexistent/x", 4096, counts, &st), -1);
    remove(path.c_str());
}

}  // namespace
