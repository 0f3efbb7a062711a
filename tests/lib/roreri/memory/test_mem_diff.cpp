// Difference recorder: byte and block modes, limits, statuses and positions;
// random buffer pairs against python.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "lib/roreri/basic/py_oracle.h"
#include "roreri/memory/mem_diff.h"
#include "support/alloc_hook.h"
#include "support/hard_stop.h"

namespace {

// One difference in a form that both recording modes share: its offset and the two byte values, or
// -1 twice when only a block offset was recorded. Comparing all three fields lets a test match a
// whole recording against an expected vector.
struct entry {
    uint64_t off;
    int a, b;
    bool operator==(const entry &o) const { return off == o.off && a == o.a && b == o.b; }
};

// Copies the recording out of the context's list buffer into a plain vector. The context's flag
// decides how each element is read, because the list holds a different record type in block mode.
// The closing check ties the number of elements walked to the count that the recorder itself
// reports.
std::vector<entry> entries(mem_diff_ctx *ctx)
{
    std::vector<entry> out;
    lbuf_iter it;
    lbuf_iter_init(mem_diff_get_lbuf(ctx), &it);
    const bool bs = ctx->flag & MDIFF_BS_MODE;
    while (void *p = lbuf_iter_next(&it)) {
        if (bs) {
            mem_diff_bs_entry e;
            // Copying into a local means that nothing here depends on the alignment of p.
            memcpy(&e, p, sizeof e);
            // A real byte is 0 to 255, so -1 can never be mistaken for a recorded value.
            out.push_back({e.off, -1, -1});
        } else {
            mem_diff_entry e;
            memcpy(&e, p, sizeof e);
            out.push_back({e.off, e.a, e.b});
        }
    }
    EXPECT_EQ(out.size(), mem_diff_get_entry_count(ctx));
    return out;
}

// Two buffers of 10 bytes that differ at 1, 3, 4, 7 and 9.
const unsigned char A[10] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
// Each differing byte is the byte of A plus 10, so at base offset 100 the difference at index 4 is
// recorded as {104, 4, 14}.
const unsigned char B[10] = {0, 11, 2, 13, 14, 5, 6, 17, 8, 19};

// Every row feeds ten bytes at base offset 100 to a fresh context, so status, count and position
// start clean. The rows vary the flag, the limit and the second buffer. A limit of zero or less
// still records one entry.
TEST(MemDiff, ByteModeRows)
{
    struct row {
        const char *name;
        uint32_t flag;
        int32_t limit;
        int known;
        const unsigned char *b;
        int result;
        int status;
        // Counts differences found, not entries kept: limit 3 without the stop flag keeps three
        // but counts all 5, while stopping at the limit ends the count at 3.
        uint64_t count;
        // A comparison that runs to its end moves the position to 100 + 10 = 110. One that stops
        // at the limit leaves it at 0.
        uint64_t pos;
        std::vector<entry> want;
        // Set once the entries reach the limit; with limit 100 and five differences it stays 0.
        uint8_t full;
    };
    const std::vector<entry> first3 = {{101, 1, 11}, {103, 3, 13}, {104, 4, 14}};
    const row rows[] = {
        {"equal", 0, 3, 0, A, 0, 0, 0, 110, {}, 0},
        {"equal, known to differ", 0, 3, 1, A, 0, 0, 0, 110, {}, 0},
        {"limit 3", 0, 3, 0, B, 0, -3, 5, 110, first3, 1},
        {"limit 3, known", 0, 3, 1, B, 0, -3, 5, 110, first3, 1},
        {"limit 3, stop", MDIFF_STOP_AT_LIMIT, 3, 0, B, -4, -4, 3, 0, first3, 1},
        {"limit 1", 0, 1, 0, B, 0, -3, 5, 110, {{101, 1, 11}}, 1},
        {"limit 0 records one", 0, 0, 0, B, 0, -3, 5, 110, {{101, 1, 11}}, 1},
        {"limit -5 records one", MDIFF_STOP_AT_LIMIT, -5, 0, B, -4, -4, 1, 0, {{101, 1, 11}}, 1},
        {"limit above", 0, 100, 0, B, 0, -3, 5, 110,
         {{101, 1, 11}, {103, 3, 13}, {104, 4, 14}, {107, 7, 17}, {109, 9, 19}}, 0},
    };
    for (const auto &r : rows) {
        mem_diff_ctx *ctx = mem_diff_new(r.flag, r.limit);
        ASSERT_NE(ctx, nullptr);
        // The known column chooses the entry point, and both must give the same outcome, even for
        // buffers that turn out to be equal.
        int res = r.known ? mem_diff_add_buf(ctx, 100, A, 10, r.b, 10) : mem_diff_buf(ctx, 100, A, 10, r.b, 10);
        EXPECT_EQ(res, r.result) << r.name;
        EXPECT_EQ(mem_diff_get_status(ctx), r.status) << r.name;
        EXPECT_EQ(mem_diff_get_count(ctx), r.count) << r.name;
        EXPECT_EQ(mem_diff_get_pos(ctx), r.pos) << r.name;
        EXPECT_EQ(ctx->full, r.full) << r.name;
        EXPECT_TRUE(entries(ctx) == r.want) << r.name;
        mem_diff_free(ctx);
    }
}

TEST(MemDiff, StatusStaysUntilSetAndLengthsMustMatch)
{
    mem_diff_ctx *ctx = mem_diff_new(0, 10);
    ASSERT_NE(ctx, nullptr);
    EXPECT_EQ(mem_diff_buf(ctx, 0, A, 10, B, 10), 0);
    // An equal pair moves the position on to 20 but does not clear the -3 left by the pair before
    // it.
    EXPECT_EQ(mem_diff_buf(ctx, 10, A, 10, A, 10), 0);
    EXPECT_EQ(mem_diff_get_status(ctx), -3);
    EXPECT_EQ(mem_diff_get_pos(ctx), 20u);
    // Unequal lengths are refused before anything is compared: the status becomes -2, while
    // position 20 and count 5 stay as they were.
    EXPECT_EQ(mem_diff_buf(ctx, 20, A, 10, B, 9), -2);
    EXPECT_EQ(mem_diff_get_status(ctx), -2);
    EXPECT_EQ(mem_diff_get_pos(ctx), 20u);
    EXPECT_EQ(mem_diff_get_count(ctx), 5u);
    EXPECT_EQ(mem_diff_set_status(ctx, 0), 0);
    EXPECT_EQ(mem_diff_get_status(ctx), 0);

    // Full without the stop flag: counted, not recorded, status -3.
    mem_diff_ctx *one = mem_diff_new(0, 2);
    EXPECT_EQ(mem_diff_buf(one, 0, A, 10, B, 10), 0);
    EXPECT_EQ(mem_diff_buf(one, 10, A, 10, B, 10), 0);
    EXPECT_EQ(mem_diff_get_entry_count(one), 2u);
    // Two passes with five differences each, although only two entries were kept.
    EXPECT_EQ(mem_diff_get_count(one), 10u);
    EXPECT_EQ(mem_diff_get_status(one), -3);
    mem_diff_free(one);
    mem_diff_free(ctx);
}

// In block mode a differing buffer counts as one difference and gives one entry with its start
// offset, however many of its bytes differ.
TEST(MemDiff, BlockModeRows)
{
    mem_diff_ctx *ctx = mem_diff_new(MDIFF_BS_MODE | MDIFF_STOP_AT_LIMIT, 2);
    ASSERT_NE(ctx, nullptr);
    EXPECT_EQ(mem_diff_buf(ctx, 0, A, 10, A, 10), 0);
    EXPECT_EQ(mem_diff_get_pos(ctx), 10u);
    EXPECT_EQ(mem_diff_get_status(ctx), 0);
    EXPECT_EQ(mem_diff_buf(ctx, 10, A, 10, B, 10), 0);
    EXPECT_EQ(mem_diff_get_status(ctx), -3);
    EXPECT_EQ(mem_diff_add_buf(ctx, 20, A, 10, B, 10), -4);  // second differing block
    EXPECT_EQ(mem_diff_get_status(ctx), -4);
    EXPECT_EQ(mem_diff_get_pos(ctx), 30u);  // set before recording
    // The -4 came from the call that filled the list. This later call returns 0 again even though
    // the stop flag is set.
    EXPECT_EQ(mem_diff_add_bs(ctx, 30, 10), 0);  // counted, no longer recorded
    EXPECT_EQ(mem_diff_get_count(ctx), 3u);
    EXPECT_EQ(mem_diff_get_pos(ctx), 40u);
    EXPECT_TRUE((entries(ctx) == std::vector<entry>{{10, -1, -1}, {20, -1, -1}}));
    EXPECT_EQ(mem_diff_buf(ctx, 40, A, 10, B, 4), -2);
    mem_diff_free(ctx);

    // Without the stop flag the limit only ends recording: the second block is still counted and
    // moves the position to 512 + 512 = 1024.
    mem_diff_ctx *nostop = mem_diff_new(MDIFF_BS_MODE, 1);
    EXPECT_EQ(mem_diff_add_bs(nostop, 0, 512), 0);
    EXPECT_EQ(mem_diff_add_bs(nostop, 512, 512), 0);
    EXPECT_EQ(mem_diff_get_status(nostop), -3);
    EXPECT_EQ(mem_diff_get_entry_count(nostop), 1u);
    EXPECT_EQ(mem_diff_get_count(nostop), 2u);
    EXPECT_EQ(mem_diff_get_pos(nostop), 1024u);
    mem_diff_free(nostop);
}

TEST(MemDiff, NoMemoryForAnEntry)
{
    // The lambda confines the failing allocator to the one call, so the assertion itself runs with
    // normal allocation.
    EXPECT_EQ(([] {
                  alloc_hook hook(0);
                  return mem_diff_new(0, 5);
              })(),
              nullptr);
    mem_diff_ctx *ctx = mem_diff_new(0, 5);
    ASSERT_NE(ctx, nullptr);
    {
        alloc_hook hook(0);
        EXPECT_EQ(mem_diff_buf(ctx, 0, A, 10, B, 10), -1);
    }
    EXPECT_EQ(mem_diff_get_status(ctx), -1);
    // The first difference is counted before its entry fails to get memory, and the position has
    // not moved.
    EXPECT_EQ(mem_diff_get_count(ctx), 1u);
    EXPECT_EQ(mem_diff_get_pos(ctx), 0u);
    mem_diff_free(ctx);
}

TEST(MemDiffDeath, AddBsOutsideBlockModeStops)
{
    // The brackets are escaped because the expected text is a pattern, in which a bare bracket
    // would open a character class.
    EXPECT_HARD_STOP(
        {
            mem_diff_ctx *ctx = mem_diff_new(0, 5);
            mem_diff_add_bs(ctx, 0, 512);
        },
        "expr\\[ctx->flag & MDIFF_BS_MODE\\]: assert failed");
}

// Random buffer pairs fed in pieces: the recorded entries are python's list
// of differences cut at the limit, and the count is the full length.
TEST(MemDiff, RandomPairsAgreeWithPython)
{
    // A fixed seed gives the same buffers on every run, so a failure can be repeated.
    std::mt19937 rng(777);
    struct round_t {
        std::vector<unsigned char> a, b;
        int32_t limit;
    };
    std::vector<round_t> rounds;
    std::ostringstream py;
    py << "rounds = [\n";
    for (int r = 0; r < 6; r++) {
        round_t rd;
        const size_t n = 1000 + rng() % 5000;
        rd.a.resize(n);
        rd.b.resize(n);
        const unsigned rate = 1 + rng() % 50;
        for (size_t i = 0; i < n; i++) {
            rd.a[i] = static_cast<unsigned char>(rng());
            // A redrawn byte can happen to equal the old one, so the rate does not fix the number
            // of differences; python counts them.
            rd.b[i] = rng() % 100 < rate ? static_cast<unsigned char>(rng()) : rd.a[i];
        }
        rd.limit = static_cast<int32_t>(rng() % 300) + 1;
        py << "(bytes.fromhex('";
        // Both nibbles are printed as integers, one digit each, which keeps leading zeros: 0x0a
        // becomes "0a", as fromhex needs.
        for (auto c : rd.a) py << std::hex << (c >> 4) << (c & 15);
        py << "'), bytes.fromhex('";
        for (auto c : rd.b) py << std::hex << (c >> 4) << (c & 15);
        // Without the switch back to decimal the limit would be written in hex, for example 255 as
        // ff.
        py << std::dec << "'), " << rd.limit << "),\n";
        rounds.push_back(std::move(rd));
    }
    py << "]\nfor a, b, limit in rounds:\n"
          "    d = [(i, a[i], b[i]) for i in range(len(a)) if a[i] != b[i]]\n"
          "    print(len(d), ' '.join('%d:%d:%d' % e for e in d[:limit]))\n";
    std::istringstream out(py_run(py.str()));
    for (auto &rd : rounds) {
        std::string line;
        ASSERT_TRUE(std::getline(out, line));
        std::istringstream ls(line);
        uint64_t total;
        ls >> total;
        std::vector<entry> want;
        std::string e;
        while (ls >> e) {
            entry x{};
            ASSERT_EQ(sscanf(e.c_str(), "%lu:%d:%d", &x.off, &x.a, &x.b), 3);
            want.push_back(x);
        }
        mem_diff_ctx *ctx = mem_diff_new(0, rd.limit);
        const size_t piece = 512;
        for (size_t off = 0; off < rd.a.size(); off += piece) {
            const size_t n = std::min(piece, rd.a.size() - off);
            // Passing off as the base makes recorded offsets count from the start of the pair,
            // like python's index. With no stop flag the result stays 0 even after the limit is
            // reached.
            ASSERT_EQ(mem_diff_buf(ctx, off, rd.a.data() + off, n, rd.b.data() + off, n), 0);
        }
        EXPECT_EQ(mem_diff_get_count(ctx), total);
        EXPECT_TRUE(entries(ctx) == want) << "limit " << rd.limit;
        EXPECT_EQ(mem_diff_get_pos(ctx), rd.a.size());
        mem_diff_free(ctx);
    }
}

}  // namespace
