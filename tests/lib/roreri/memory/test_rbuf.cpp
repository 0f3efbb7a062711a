// Ring buffer: creation rows, drops, waits, the four read modes, the block
// walk, clearing, a model of kept and dropped blocks, and several writers
// with one reader.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <deque>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "roreri/memory/rbuf.h"
#include "support/alloc_hook.h"
#include "support/log_capture.h"

namespace {

// Matches only when both the level is 3 and the whole text is equal, so an expected line must
// include its trailing newline.
bool logged(log_capture &cap, const std::string &text)
{
    for (const auto &l : cap.take())
        if (l.level == 3 && l.text == text) return true;
    return false;
}

rbuf_stat stat(rbuf_ctx *r)
{
    // Value-initialised, so every counter starts at zero before the ring fills the struct in.
    rbuf_stat s{};
    rbuf_get_stat(r, &s);
    return s;
}

TEST(Rbuf, InitRows)
{
    // The slot count is the total size divided by the block size, rounded down, where a block is
    // the payload size plus its length prefix. So 1048576 / 4098 gives 255 slots. A payload size
    // of 65535 still fits a 2-byte prefix, and 65536 needs 4 bytes. With 100 and 49 the division
    // 100 / 51 leaves a single slot, which is refused.
    struct row {
        size_t all, bs;
        uint32_t prefix, block, slots;  // slots 0: fails
        const char *line;
    };
    const row rows[] = {
        {1048576, 4096, 2, 4098, 255, nullptr},
        {1048576, 65535, 2, 65537, 15, nullptr},
        {1048576, 65536, 4, 65540, 15, nullptr},
        {100, 48, 2, 50, 2, nullptr},
        {100, 3, 2, 5, 20, nullptr},
        {100, 49, 0, 0, 0, "MaxQueueSize=1 <2 error\n"},
        {2, 10, 0, 0, 0, "expr[all_size>2]: chk_assert failed\n"},
        {100, 2, 0, 0, 0, "expr[block_size>2 && block_size<=UINT16_MAX]: chk_assert failed\n"},
    };
    for (const auto &r : rows) {
        // A fresh capture for each row keeps a message from one row from satisfying the check of
        // another.
        log_capture cap;
        rbuf_ctx *q = rbuf_init(r.all, r.bs);
        if (r.slots == 0) {
            EXPECT_EQ(q, nullptr) << r.all << "/" << r.bs;
            EXPECT_TRUE(logged(cap, r.line)) << r.line;
            continue;
        }
        ASSERT_NE(q, nullptr);
        EXPECT_EQ(q->bs_byte, r.prefix);
        EXPECT_EQ(q->wide, r.prefix == 4);
        EXPECT_EQ(q->BlockSize, r.block);
        EXPECT_EQ(q->MaxQueueSize, r.slots);
        EXPECT_EQ(rbuf_exit(q), 0);
    }
    EXPECT_EQ(rbuf_exit(nullptr), -1);
    EXPECT_EQ(rbuf_clear(nullptr), -1);
    log_capture cap;
    EXPECT_EQ(rbuf_get_drop_count(nullptr), 0u);
    EXPECT_TRUE(logged(cap, "expr[h!=NULL]: chk_assert failed\n"));
    // Varies the hook's first argument and accepts either result: init may return null or a ring,
    // and only a ring is handed to rbuf_exit.
    for (long fail = 0; fail < 5; fail++) {
        alloc_hook hook(fail, true);
        rbuf_ctx *q = rbuf_init(1000, 100);
        if (q) rbuf_exit(q);
    }
}

TEST(Rbuf, AFullRingDropsTheOldestBlock)
{
    // A 48-byte payload plus a 2-byte prefix makes 50-byte blocks, so 100 bytes hold exactly two.
    rbuf_ctx *q = rbuf_init(100, 48);
    ASSERT_NE(q, nullptr);
    ASSERT_EQ(rbuf_write(q, "first", 5), 0);
    // Full is already reported with one of the two slots in use, yet the plain write of "second"
    // still keeps both blocks. Only the third write drops one, which is why the drop count below
    // is 1.
    EXPECT_EQ(rbuf_is_full(q), 1);
    ASSERT_EQ(rbuf_write(q, "second", 6), 0);
    ASSERT_EQ(rbuf_write(q, "third!!", 7), 0);
    EXPECT_EQ(rbuf_has_drop(q), 1);
    EXPECT_EQ(rbuf_get_drop_count(q), 1u);
    rbuf_stat s = stat(q);
    EXPECT_EQ(s.drop_bytes, 5u);
    EXPECT_EQ(s.write_count, 3u);
    // Written bytes are payload only and include the block dropped later: 5 + 6 + 7 = 18. The
    // bytes still held are 18 - 5 = 13.
    EXPECT_EQ(s.write_bytes, 18u);
    EXPECT_EQ(rbuf_get_bytes(q), 13);
    char out[64];
    EXPECT_EQ(rbuf_read_block(q, out, 48), 6);
    EXPECT_EQ(std::string(out, 6), "second");
    EXPECT_EQ(rbuf_read_block(q, out, 48), 7);
    EXPECT_EQ(std::string(out, 7), "third!!");
    EXPECT_EQ(rbuf_is_empty(q), 1);
    s = stat(q);
    EXPECT_EQ(s.read_bytes, 13u);
    EXPECT_EQ(s.read_calls, 2u);

    // Clearing after drops.
    ASSERT_EQ(rbuf_write(q, "x", 1), 0);
    // One unread block is still in the ring here, so clearing has to discard data as well as reset
    // the counters.
    EXPECT_EQ(rbuf_clear(q), 0);
    EXPECT_EQ(rbuf_get_bytes(q), 0);
    EXPECT_EQ(rbuf_is_empty(q), 1);
    EXPECT_EQ(rbuf_has_drop(q), 0);
    s = stat(q);
    // Adding the counters lets one check cover all six: clearing restarts the statistics,
    // including the totals from before the drops.
    EXPECT_EQ(s.write_bytes + s.read_bytes + s.drop_bytes + s.write_count + s.read_calls + s.drop_count, 0u);
    rbuf_exit(q);
}

TEST(Rbuf, WriteChecksAndWriteWaitRefusal)
{
    rbuf_ctx *q = rbuf_init(100, 48);
    ASSERT_NE(q, nullptr);
    log_capture cap;
    EXPECT_EQ(rbuf_write(q, nullptr, 4), -1);
    EXPECT_TRUE(logged(cap, "expr[block!=NULL]: chk_assert failed\n"));
    EXPECT_EQ(rbuf_write(q, "x", 0), -1);
    EXPECT_TRUE(logged(cap, "expr[size>0 && size<=ctx->BlockSize-ctx->bs_byte]: chk_assert failed\n"));
    // One byte over the limit: the block is 50 bytes with a 2-byte prefix, leaving 48 for the
    // payload.
    std::string big(49, 'b');
    EXPECT_EQ(rbuf_write(q, big.data(), big.size()), -1);
    EXPECT_EQ(rbuf_write(q, big.data(), 48), 0);  // the largest payload fits

    // One block in a 2-slot ring: full, and nobody reads.
    auto t0 = std::chrono::steady_clock::now();
    // The waiting write gives up instead of dropping the oldest block. Either negative code is
    // accepted, the generous two-second bound only shows that the wait ends, and the write count
    // stays at 1 because refused writes are not counted.
    int r = rbuf_write_wait(q, "y", 1, 1);
    EXPECT_TRUE(r == -1 || r == -2) << r;
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2));
    EXPECT_EQ(stat(q).write_count, 1u);
    char out[64];
    EXPECT_EQ(rbuf_read_block(q, out, 48), 48);
    // The same call succeeds once the read has emptied the ring.
    EXPECT_EQ(rbuf_write_wait(q, "y", 1, 1), 0);
    rbuf_exit(q);
}

TEST(Rbuf, ReadModes)
{
    // Mode 0: a buffer of exactly one slot takes one whole block.
    rbuf_ctx *q = rbuf_init(1 << 20, 4096);
    ASSERT_NE(q, nullptr);
    ASSERT_EQ(rbuf_write(q, "hello", 5), 0);
    ASSERT_EQ(rbuf_write(q, "world", 5), 0);
    std::vector<char> buf(4098);
    // The result counts the prefix too: 2 + 5 = 7. "world" would fit in the 4091 bytes left, but
    // another block is taken only while a whole slot of 4098 bytes is free.
    EXPECT_EQ(rbuf_read(q, buf.data(), buf.size()), 7);
    uint16_t pfx;
    memcpy(&pfx, buf.data(), 2);
    EXPECT_EQ(pfx, 5);
    // The cursor gets the number of bytes filled, not the buffer's capacity, so the walk ends
    // after "hello" and never looks at the unfilled rest.
    rbuf_cursor cur{buf.data(), 7, 0};
    size_t n = 0;
    const char *p = rbuf_block_next(&cur, &n);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(std::string(p, n), "hello");
    EXPECT_EQ(rbuf_block_next(&cur, &n), nullptr);

    // A bigger buffer takes both remaining blocks back to back.
    ASSERT_EQ(rbuf_write(q, "abc", 3), 0);
    std::vector<char> big(3 * 4098);
    // Two prefixed blocks lie back to back: (2 + 5) + (2 + 3) = 12.
    EXPECT_EQ(rbuf_read(q, big.data(), big.size()), 12);
    cur = {big.data(), 12, 0};
    std::vector<std::string> seen;
    while ((p = rbuf_block_next(&cur, &n))) seen.emplace_back(p, n);
    EXPECT_EQ(seen, (std::vector<std::string>{"world", "abc"}));
    // A damaged length stops the walk inside the filled bytes.
    cur = {big.data(), 10, 0};
    // "world" uses 7 of the 10 bytes. The 3 left hold the prefix of "abc" but only one of its
    // three payload bytes, so that block is not returned.
    seen.clear();
    while ((p = rbuf_block_next(&cur, &n))) seen.emplace_back(p, n);
    EXPECT_EQ(seen, (std::vector<std::string>{"world"}));

    // Mode 3: 10,000 bytes take two payloads of 3000.
    std::string payload(3000, 'p');
    for (int i = 0; i < 3; i++) ASSERT_EQ(rbuf_write(q, payload.data(), payload.size()), 0);
    std::vector<char> out(10000);
    // Three payloads would need only 9000 bytes, but after two just 4000 are free. That is less
    // than the largest payload of 4096, so the third stays in the ring for the next call.
    EXPECT_EQ(rbuf_read_data(q, out.data(), out.size()), 6000);
    EXPECT_EQ(rbuf_get_bytes(q), 3000);
    EXPECT_EQ(rbuf_read_data_wait(q, out.data(), out.size(), 1), 3000);

    // Mode 1 and 3 buffer checks; mode 0 check.
    log_capture cap;
    // This mode copies no prefix, so 4096 bytes would be enough: 4095 + 2 is one short of the
    // 4098-byte block. Mode 0 stores the prefix as well and therefore refuses 4097 below.
    EXPECT_EQ(rbuf_read_block(q, out.data(), 4095), -1);
    EXPECT_TRUE(logged(cap, "expr[len+ctx->bs_byte>=ctx->BlockSize]: chk_assert failed\n"));
    EXPECT_EQ(rbuf_read(q, out.data(), 4097), -1);
    EXPECT_TRUE(logged(cap, "expr[len>=ctx->BlockSize]: chk_assert failed\n"));
    EXPECT_EQ(rbuf_read(q, nullptr, 5000), -1);
    EXPECT_TRUE(logged(cap, "expr[buf!=NULL]: chk_assert failed\n"));
    EXPECT_EQ(rbuf_read_proc(q, nullptr, nullptr), -1);
    EXPECT_TRUE(logged(cap, "expr[buf!=NULL]: chk_assert failed\n"));
    EXPECT_EQ(rbuf_read_imp(nullptr, out.data(), nullptr, nullptr, 5000, 0, 0), -1);
    EXPECT_TRUE(logged(cap, "expr[h!=NULL]: chk_assert failed\n"));
    rbuf_exit(q);
}

// Callback for rbuf_read_proc: user is the vector to append to. The length is passed on explicitly
// because a payload carries no terminator.
void collect(const void *p, size_t n, void *user)
{
    static_cast<std::vector<std::string> *>(user)->emplace_back(static_cast<const char *>(p), n);
}

TEST(Rbuf, EmptyRingReadsAndTheCallbackMode)
{
    rbuf_ctx *q = rbuf_init(1000, 100);
    ASSERT_NE(q, nullptr);
    char out[200];
    EXPECT_EQ(rbuf_read(q, out, sizeof out), 0);
    EXPECT_EQ(rbuf_read_block_wait(q, out, sizeof out, 1), 0);
    EXPECT_EQ(stat(q).read_calls, 0u);  // never reached the lock
    // No signal is pending yet, as the two reads of the empty ring gave none. This is the baseline
    // for the same check after the callback read.
    EXPECT_EQ(pcond_wait(q->space_ev, 0), -2);

    std::vector<std::string> got;
    // Unlike the buffer modes, the callback mode counts a call and signals free space even when
    // the ring is empty. It returns 0 with or without blocks, so only the collected strings show
    // what was read.
    EXPECT_EQ(rbuf_read_proc(q, collect, &got), 0);
    EXPECT_EQ(stat(q).read_calls, 1u);
    EXPECT_EQ(pcond_wait(q->space_ev, 0), 0);  // signalled though nothing was read
    ASSERT_EQ(rbuf_write(q, "one", 3), 0);
    ASSERT_EQ(rbuf_write(q, "two", 3), 0);
    EXPECT_EQ(rbuf_read_proc(q, collect, &got), 0);
    EXPECT_EQ(got, (std::vector<std::string>{"one", "two"}));
    EXPECT_EQ(rbuf_get_bytes(q), 0);
    rbuf_exit(q);
}

// Random writes and reads against a bounded deque: the same blocks are kept,
// read and dropped.
TEST(Rbuf, KeptAndDroppedBlocksFollowABoundedQueue)
{
    // One size for each prefix width, both giving five slots: 123 / 22 for the 2-byte prefix and
    // 350023 / 70004 for the 4-byte one.
    for (size_t bs : {20u, 70000u}) {
        rbuf_ctx *q = rbuf_init((bs + 4) * 5 + 3, bs);
        ASSERT_NE(q, nullptr);
        const size_t slots = q->MaxQueueSize;
        std::deque<std::string> model;
        uint64_t dropped = 0, dropped_bytes = 0;
        // A fixed seed for each size makes a failing sequence repeatable.
        std::mt19937 rng(static_cast<unsigned>(bs));
        std::vector<char> out(4 * q->BlockSize);
        for (int step = 0; step < 2000; step++) {
            // Six in ten steps write, two read a single block and two read into a larger buffer.
            // Writes outnumber reads so that the ring overflows often.
            const unsigned op = rng() % 10;
            if (op < 6) {
                std::string s(1 + rng() % bs, static_cast<char>('a' + step % 26));
                // The first byte carries the low bits of the step number, so neighbouring blocks
                // differ even when their lengths are equal.
                s[0] = static_cast<char>(step);
                // The model drops its oldest block before adding the new one, and only when all
                // slots are taken, as the ring is expected to do.
                if (model.size() == slots) {
                    dropped++;
                    dropped_bytes += model.front().size();
                    model.pop_front();
                }
                model.push_back(s);
                ASSERT_EQ(rbuf_write(q, s.data(), s.size()), 0);
            } else if (op < 8) {
                int64_t n = rbuf_read_block(q, out.data(), out.size());
                if (model.empty()) {
                    ASSERT_EQ(n, 0);
                    continue;
                }
                ASSERT_EQ(std::string(out.data(), static_cast<size_t>(n)), model.front());
                model.pop_front();
            } else {
                const size_t room = (rng() % 4 + 1) * q->BlockSize;
                int64_t n = rbuf_read(q, out.data(), room);
                size_t pos = 0;
                // Repeats the ring's own rule: another block is taken only while a whole slot of
                // room is left, even if a shorter block would fit. With one slot of room that
                // means exactly one block.
                while (room - pos >= q->BlockSize && !model.empty()) {
                    // Must start at zero, since only the 2 or 4 prefix bytes are copied in.
                    // Reading them as the low bytes relies on a little-endian host.
                    size_t len = 0;
                    memcpy(&len, out.data() + pos, q->bs_byte);
                    ASSERT_EQ(std::string(out.data() + pos + q->bs_byte, len), model.front());
                    pos += q->bs_byte + len;
                    model.pop_front();
                }
                // With an empty model pos stays 0, so this also checks that reading an empty ring
                // returns 0.
                ASSERT_EQ(static_cast<size_t>(n), pos);
            }
            int64_t bytes = 0;
            for (const auto &s : model) bytes += static_cast<int64_t>(s.size());
            ASSERT_EQ(rbuf_get_bytes(q), bytes);
            ASSERT_EQ(rbuf_get_drop_count(q), dropped);
        }
        EXPECT_EQ(stat(q).drop_bytes, dropped_bytes);
        // Guards the test itself: without a single overflow the drop comparisons would prove
        // nothing.
        EXPECT_GT(dropped, 0u);
        rbuf_exit(q);
    }
}

// Writers never block; every block is either read, whole and in its
// writer's order, or counted as dropped.
TEST(Rbuf, SeveralWritersOneReaderLoseNothingUncounted)
{
    constexpr int writers = 4, per = 20000;
    // Blocks are 34 bytes, so the ring has 75 slots for 80,000 writes and drops are to be expected
    // when the reader falls behind.
    rbuf_ctx *q = rbuf_init(64 * 40, 32);
    ASSERT_NE(q, nullptr);
    std::atomic<int> done{0};
    std::vector<std::thread> th;
    for (int w = 0; w < writers; w++)
        th.emplace_back([&, w] {
            for (int i = 0; i < per; i++) {
                char rec[12];
                // The third value is the xor of the first two, for example 3, 5 and 6, so a record
                // mixed from two writes is very likely to be noticed.
                const int v[3] = {w, i, w ^ i};
                memcpy(rec, v, sizeof rec);
                rbuf_write(q, rec, sizeof rec);
            }
            done++;
        });
    std::vector<int> last(writers, -1);
    uint64_t read = 0;
    bool bad = false;
    std::vector<char> buf(8 * q->BlockSize);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    for (;;) {
        // Sampled before the read on purpose. If the flag were read afterwards, a writer could add
        // its last blocks between an empty read and the check, and the loop would end too early.
        const bool finished = done.load() == writers;
        int64_t n = rbuf_read_data_wait(q, buf.data(), buf.size(), 1);
        for (int64_t pos = 0; pos + 12 <= n; pos += 12) {
            int v[3];
            memcpy(v, buf.data() + pos, sizeof v);
            // The range test comes first because v[0] indexes last. Numbers must strictly rise for
            // each writer: gaps are allowed, since blocks may be dropped, but a repeat or a step
            // back is an error.
            if (v[0] < 0 || v[0] >= writers || v[2] != (v[0] ^ v[1]) || v[1] <= last[v[0]]) bad = true;
            else last[v[0]] = v[1];
            read++;
        }
        // The deadline only keeps a stuck run from looping forever. Blocks left in the ring at
        // that point make the count check below fail.
        if ((finished && n == 0 && rbuf_is_empty(q)) || std::chrono::steady_clock::now() > deadline) break;
    }
    // Joined before the statistics are taken, so no writer can still change the counters.
    for (auto &t : th) t.join();
    EXPECT_FALSE(bad);
    rbuf_stat s = stat(q);
    EXPECT_EQ(s.write_count, static_cast<uint64_t>(writers) * per);
    EXPECT_EQ(read + s.drop_count, s.write_count);
    EXPECT_EQ(s.read_bytes, read * 12);
    EXPECT_EQ(s.drop_bytes, s.drop_count * 12);
    rbuf_exit(q);
}

}  // namespace
