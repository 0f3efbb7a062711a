// Digest slots: order-independent sums, texts, restores, the result digest
// against python, and the checks that stop the process.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "lib/roreri/basic/py_oracle.h"
#include "roreri/memory/mem_add.h"
#include "support/alloc_hook.h"
#include "support/hard_stop.h"
#include "support/log_capture.h"

namespace {

// The call returns 0 even if the text does not fit; the result is then empty. The x filling
// ensures that the terminator read here was written by the call.
std::string sums_text(mem_add_ctx *c, size_t size = 4096)
{
    std::vector<char> buf(size, 'x');
    EXPECT_EQ(mem_add_get_sum(c, buf.data(), buf.size()), 0);
    return buf.data();
}

std::string records_text(mem_add_ctx *c, size_t size = 4096)
{
    std::vector<char> buf(size, 'x');
    EXPECT_EQ(mem_add_get_record(c, buf.data(), buf.size()), 0);
    return buf.data();
}

TEST(MemAdd, SumsDoNotDependOnOrder)
{
    const uint8_t d1[] = {1, 2}, d2[] = {3, 4};
    for (int order : {0, 1}) {
        mem_add_ctx *c = mem_add_malloc(2, 2, nullptr);
        ASSERT_NE(c, nullptr);
        // Only the order of arrival changes: d1 goes to slot 0 and d2 to slot 1 both times. Sums
        // are kept per byte position, 1 + 3 = 4 and 2 + 4 = 6.
        mem_add_buf(c, order ? d2 : d1, order ? 1 : 0);
        mem_add_buf(c, order ? d1 : d2, order ? 0 : 1);
        EXPECT_EQ(sums_text(c), "4,6");
        EXPECT_EQ(records_text(c), "0102|0304");
        EXPECT_EQ(mem_add_get_total(c), 2u);
        mem_add_free(c);
    }
}

TEST(MemAdd, TextsRestartResetAndWrap)
{
    mem_add_ctx *c = mem_add_malloc(3, 4, nullptr);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(sums_text(c), "0,0,0");
    EXPECT_EQ(records_text(c), "");
    // The sums are hexadecimal without leading zeros, and the text that is read can be set again
    // unchanged.
    ASSERT_EQ(mem_add_set_sum(c, "1fe,0,2a"), 0);
    EXPECT_EQ(sums_text(c), "1fe,0,2a");
    ASSERT_EQ(mem_add_set_sum(c, "ffffffff,FFFFFFFE,0"), 0);
    const uint8_t d[] = {1, 3, 0xff};
    // ffffffff + 1 gives 0, fffffffe + 3 gives 1 and 0 + ff gives ff. The digest lies in slot 2
    // but only one was added since the restore, so the record text shows slot 0 alone, still zero.
    mem_add_buf(c, d, 2);
    EXPECT_EQ(sums_text(c), "0,1,ff");  // wrapped around 2^32
    EXPECT_EQ(records_text(c), "000000");  // the restore restarted: slots 0 .. now_r_count - 1
    // With slots 1 and 0 filled the count is 3, and the digest stored earlier in slot 2 becomes
    // visible.
    mem_add_buf(c, d, 1);
    mem_add_buf(c, d, 0);
    EXPECT_EQ(records_text(c), "0103ff|0103ff|0103ff");
    // A restart drops the records but keeps the sums, while a reset clears both.
    mem_add_restart(c);
    EXPECT_EQ(records_text(c), "");
    // Three additions in total: 0,1,ff plus twice 1,3,ff gives 2, 7 and 2fd.
    EXPECT_EQ(sums_text(c), "2,7,2fd");
    mem_add_reset(c);
    EXPECT_EQ(sums_text(c), "0,0,0");
    EXPECT_EQ(records_text(c), "");
    // The total counts the three digests added and is lowered by neither restart nor reset.
    EXPECT_EQ(mem_add_get_total(c), 3u);
    mem_add_free(c);
    EXPECT_EQ(mem_add_free(nullptr), 0);
}

TEST(MemAdd, SetSumRefusesDamagedTexts)
{
    // Too many or too few items, letters beyond f, empty items, nine digits, a space, a sign, a
    // prefix and an empty text.
    const char *bad[] = {"4,6,8", "4", "4,xyz", "4,", ",4", "4,123456789", "4, 6", "4,-6", "4,0x6", ""};
    for (const char *t : bad) {
        mem_add_ctx *c = mem_add_malloc(2, 2, "a,b");
        ASSERT_NE(c, nullptr);
        const uint8_t d[] = {1, 1};
        mem_add_buf(c, d, 0);
        // The sums start at a,b and the added digest makes them b,c. A refused text must leave
        // them so, without taking over the items before the bad one.
        EXPECT_EQ(mem_add_set_sum(c, t), -1) << t;
        EXPECT_EQ(sums_text(c), "b,c") << t;
        // The record count goes back to 0 even though the text was refused, so a caller cannot
        // rely on the records after a failure.
        EXPECT_EQ(c->now_r_count, 0) << t;
        mem_add_free(c);
    }
    log_capture cap;
    // A damaged start text does not make the creation fail: it is logged and the sums begin at
    // zero, so a non-null result does not prove that the text was accepted.
    mem_add_ctx *c = mem_add_malloc(2, 0, "1,zz");
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(sums_text(c), "0,0");
    bool logged = false;
    for (const auto &l : cap.take())
        if (l.level == 3 && l.text == "set_sum [1,zz] failed\n") logged = true;
    EXPECT_TRUE(logged);
    mem_add_free(c);
}

TEST(MemAdd, TextsThatDoNotFitLeaveTheBufferEmpty)
{
    mem_add_ctx *c = mem_add_malloc(4, 3, "ffffffff,1,2,3");
    ASSERT_NE(c, nullptr);
    const uint8_t d[] = {0xaa, 0xbb, 0xcc, 0xdd};
    for (int r = 0; r < 3; r++) mem_add_buf(c, d, r);
    const std::string full_sums = sums_text(c);
    // Three records of eight digits and two separators make 26 characters, so 28 is the smallest
    // buffer that works.
    const std::string full_rec = records_text(c);
    EXPECT_EQ(full_rec, "aabbccdd|aabbccdd|aabbccdd");
    // The separator after the last item is appended before it is dropped,
    // so a text needs two bytes beyond its length.
    for (size_t size : {full_rec.size() + 2, full_rec.size() + 1, full_rec.size(), size_t{10}, size_t{2}}) {
        std::string got = records_text(c, size);
        EXPECT_EQ(got, size >= full_rec.size() + 2 ? full_rec : "") << size;
    }
    for (size_t size : {full_sums.size() + 2, full_sums.size() + 1, size_t{3}}) {
        std::string got = sums_text(c, size);
        EXPECT_EQ(got, size >= full_sums.size() + 2 ? full_sums : "") << size;
    }
    uint8_t out[4];
    // The digest takes one byte per digest position, so four bytes are needed and three are
    // refused.
    EXPECT_EQ(mem_add_get_digest(c, out, 3), -1);
    EXPECT_EQ(mem_add_get_digest(c, out, 4), 0);
    mem_add_free(c);
}

TEST(MemAdd, AllocationFailuresLeaveNothing)
{
    for (long fail = 0; fail < 6; fail++) {
        alloc_hook hook(fail, true);
        mem_add_ctx *c = mem_add_malloc(16, 4, nullptr);
        if (c) mem_add_free(c);  // the leak checker sees what a failure leaves
    }
    // A digest size of 0 and a negative slot count are refused, whereas a slot count of 0 is valid
    // for a context that only keeps sums.
    EXPECT_EQ(mem_add_malloc(0, 1, nullptr), nullptr);
    EXPECT_EQ(mem_add_malloc(4, -1, nullptr), nullptr);
}

// Block digests from python's hashlib added by eight threads in shuffled
// orders: the sums text and the result digest are python's (byte sums and
// CRC-8 with polynomial 0x07).
TEST(MemAdd, EightThreadsAgreeWithPython)
{
    const char *script =
        "import hashlib\n"
        "n = 64\n"
        "ds = [hashlib.md5(bytes([i % 251]) * (1000 + i)).digest() for i in range(n)]\n"
        "def crc8(data):\n"
        "    c = 0\n"
        "    for b in data:\n"
        "        c ^= b\n"
        "        for _ in range(8):\n"
        "            c = ((c << 1) ^ 0x07) & 0xff if c & 0x80 else (c << 1) & 0xff\n"
        "    return c\n"
        "sums = [sum(d[i] for d in ds) & 0xffffffff for i in range(16)]\n"
        "for d in ds: print(d.hex())\n"
        "print(','.join('%x' % s for s in sums))\n"
        "print(bytes(crc8(s.to_bytes(4, 'little')) for s in sums).hex())\n";
    std::istringstream out(py_run(script));
    std::vector<std::vector<uint8_t>> ds;
    std::string line;
    // The count is tested before the line is read. In the other order, the check at i = 64 would
    // swallow the sums line that follows the digests.
    for (int i = 0; i < 64 && std::getline(out, line); i++) {
        std::vector<uint8_t> d(16);
        for (int k = 0; k < 16; k++) d[k] = static_cast<uint8_t>(std::stoi(line.substr(2 * k, 2), nullptr, 16));
        ds.push_back(d);
    }
    std::string want_sums, want_digest;
    std::getline(out, want_sums);
    std::getline(out, want_digest);
    // Stops here if the script delivered too little, because the threads below index 64 digests.
    ASSERT_EQ(ds.size(), 64u);

    std::string first_sums, first_digest, first_rec;
    for (unsigned seed = 1; seed <= 4; seed++) {
        std::vector<int> order(64);
        for (int i = 0; i < 64; i++) order[i] = i;
        std::shuffle(order.begin(), order.end(), std::mt19937(seed));
        mem_add_ctx *c = mem_add_malloc(16, 64, nullptr);
        ASSERT_NE(c, nullptr);
        std::vector<std::thread> th;
        for (int t = 0; t < 8; t++)
            th.emplace_back([&, t] {
                // Thread t takes positions t, t + 8 and so on, eight digests each, so each digest
                // is added once. The slot is its original index, whatever the shuffle did.
                for (int k = t; k < 64; k += 8) mem_add_buf(c, ds[order[k]].data(), order[k]);
            });
        for (auto &x : th) x.join();
        EXPECT_EQ(sums_text(c), want_sums);
        uint8_t dig[16];
        ASSERT_EQ(mem_add_get_digest(c, dig, sizeof dig), 0);
        char hex[33];
        // Each call writes two digits and a null that the next call overwrites, so 16 bytes need
        // 33 characters.
        for (int i = 0; i < 16; i++) snprintf(hex + 2 * i, 3, "%02x", dig[i]);
        EXPECT_EQ(std::string(hex), want_digest);
        // 64 records of 32 digits and 63 separators are 64 * 33 - 1 characters, and the call needs
        // two bytes more.
        std::string rec = records_text(c, 64 * 33 + 1);
        EXPECT_EQ(rec.size(), 64u * 33 - 1);
        char slot0[33];
        for (int i = 0; i < 16; i++) snprintf(slot0 + 2 * i, 3, "%02x", ds[0][i]);
        EXPECT_EQ(rec.substr(0, 33), std::string(slot0) + "|");  // slot order, not arrival order
        if (seed == 1) first_rec = rec;
        EXPECT_EQ(rec, first_rec);

        // The sums text restores the same result.
        mem_add_ctx *back = mem_add_malloc(16, 0, want_sums.c_str());
        // This context has no slots, so an equal digest shows that the result depends on the sums
        // alone.
        ASSERT_NE(back, nullptr);
        EXPECT_EQ(sums_text(back), want_sums);
        uint8_t dig2[16];
        mem_add_get_digest(back, dig2, sizeof dig2);
        EXPECT_EQ(memcmp(dig, dig2, 16), 0);
        mem_add_free(back);
        mem_add_free(c);
    }
}

TEST(MemAddDeath, BadDigestsAndIndexesStop)
{
    const uint8_t d[] = {1, 2};
    EXPECT_HARD_STOP(
        {
            mem_add_ctx *c = mem_add_malloc(2, 2, nullptr);
            mem_add_buf(c, nullptr, 0);
        },
        "expr\\[buf != NULL\\]: assert failed");
    // Index 2 is the first one beyond two slots.
    EXPECT_HARD_STOP(
        {
            mem_add_ctx *c = mem_add_malloc(2, 2, nullptr);
            mem_add_buf(c, d, 2);
        },
        "expr\\[r_idx >= 0 && r_idx < ctx->r_count\\]: assert failed");
    // Without slots even index 0 is out of range, so such a context can be restored and read but
    // not added to.
    EXPECT_HARD_STOP(
        {
            mem_add_ctx *c = mem_add_malloc(2, 0, nullptr);
            mem_add_buf(c, d, 0);
        },
        "r_idx >= 0");
    // Filling the same slot twice is counted twice, so the count reaches 2 with a single slot and
    // the process stops.
    EXPECT_HARD_STOP(
        {
            mem_add_ctx *c = mem_add_malloc(2, 1, nullptr);
            mem_add_buf(c, d, 0);
            mem_add_buf(c, d, 0);
            char out[64];
            mem_add_get_record(c, out, sizeof out);
        },
        "expr\\[ctx->now_r_count <= ctx->r_count\\]: assert failed");
}

}  // namespace
