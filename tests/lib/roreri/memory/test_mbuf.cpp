// Block batches: creation rows, batches without wrap-around, short last
// blocks, waits, a writer and a reader streaming several batches, and the
// plain block array.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <random>
#include <string>
#include <thread>

#include "roreri/env/os_malloc.h"
#include "roreri/memory/mbuf.h"
#include "support/alloc_hook.h"
#include "support/log_capture.h"

namespace {

// The whole line must match at level 3, so expected texts carry their final newline and the same
// text at another level does not count.
bool logged(log_capture &cap, const std::string &text)
{
    for (const auto &l : cap.take())
        if (l.level == 3 && l.text == text) return true;
    return false;
}

TEST(Mbuf, InitRows)
{
    struct row {
        size_t all, bs;
        uint32_t mq;           // 0: fails
        const char *line;      // logged on failure
    };
    // The block count is all / bs rounded down: 10 / 4 gives 2, and 3 / 4 gives 0, which is
    // refused. The last two rows fail on the arguments themselves, a total that must exceed 2 and
    // a block size of 0.
    const row rows[] = {
        {10, 4, 2, nullptr},
        {12, 4, 3, nullptr},
        {3, 4, 0, "max_queue_size=0 <=0 error\n"},
        {2, 1, 0, "expr[all_size>2]: chk_assert failed\n"},
        {10, 0, 0, "expr[block_size>0]: chk_assert failed\n"},
    };
    for (const auto &r : rows) {
        log_capture cap;
        mbuf_ctx *m = mbuf_init(r.all, r.bs);
        if (r.mq == 0) {
            EXPECT_EQ(m, nullptr) << r.all << "/" << r.bs;
            EXPECT_TRUE(logged(cap, r.line)) << r.line;
            continue;
        }
        ASSERT_NE(m, nullptr);
        EXPECT_EQ(m->max_queue_size, r.mq);
        EXPECT_EQ(mbuf_exit(m), 0);
    }
    log_capture cap;
    EXPECT_EQ(mbuf_exit(nullptr), -1);
    EXPECT_TRUE(logged(cap, "expr[h!=NULL]: chk_assert failed\n"));
    // Each round makes a different allocation fail. Null and a working buffer are both accepted,
    // because init may need fewer allocations than the loop tries.
    for (long fail = 0; fail < 5; fail++) {
        alloc_hook hook(fail, true);
        mbuf_ctx *m = mbuf_init(64, 8);
        if (m) mbuf_exit(m);  // the leak checker sees what a failed init leaves
    }
}

TEST(Mbuf, ABatchNeverWrapsUntilReset)
{
    mbuf_ctx *m = mbuf_init(12, 4);
    ASSERT_NE(m, nullptr);
    // Twelve bytes hold three blocks of four, so these writes use up the batch.
    for (int i = 0; i < 3; i++) ASSERT_EQ(mbuf_write(m, "abcd", 4), 0);
    EXPECT_EQ(mbuf_is_full(m), 1);
    size_t len = 0;
    for (int i = 0; i < 3; i++) {
        ASSERT_NE(mbuf_get_read_block(m, &len), nullptr);
        EXPECT_EQ(mbuf_read_release(m), 0);
    }
    EXPECT_EQ(mbuf_is_full(m), 0);
    EXPECT_EQ(mbuf_read_done(m), 1);
    // Reading empties the blocks but gives no room back within a batch. The buffer is neither full
    // nor writable now, so a writer must not take "not full" as leave to write.
    EXPECT_EQ(mbuf_get_write_block(m), nullptr);
    EXPECT_EQ(mbuf_write(m, "abcd", 4), -1);
    EXPECT_EQ(mbuf_alloc_unref(m, 4), -1);
    // Nothing is left to release, and the call must report that rather than move the read position
    // past the written blocks.
    EXPECT_EQ(mbuf_read_release(m), -1);
    mbuf_reset(m);
    // Only a reset makes the first block available again.
    EXPECT_EQ(mbuf_get_write_block(m), m->data);
    EXPECT_EQ(mbuf_write(m, "abcd", 4), 0);
    mbuf_exit(m);
}

TEST(Mbuf, ShortBlockLengthAndArgumentChecks)
{
    mbuf_ctx *m = mbuf_init(16, 4);
    ASSERT_NE(m, nullptr);
    {
        log_capture cap;
        // A size from 1 to the block size is accepted, so 5 is too long for blocks of 4, and 0 is
        // refused further down.
        EXPECT_EQ(mbuf_write(m, "abcde", 5), -1);
        EXPECT_TRUE(logged(cap, "expr[size>0 && size<=ctx->block_size]: chk_assert failed\n"));
        EXPECT_EQ(mbuf_write(m, nullptr, 4), -1);
        EXPECT_TRUE(logged(cap, "expr[block!=NULL]: chk_assert failed\n"));
        EXPECT_EQ(mbuf_alloc_unref(m, 0), -1);
        EXPECT_TRUE(logged(cap, "expr[size>0 && size<=ctx->block_size]: chk_assert failed\n"));
    }
    ASSERT_EQ(mbuf_write(m, "abcd", 4), 0);
    // This is the two-step form of mbuf_write: take the block, fill it in place, then publish it
    // with its length through mbuf_alloc_unref. The contents must be complete before that last
    // call, since a reader may take the block right after it.
    char *w = mbuf_get_write_block(m);
    ASSERT_NE(w, nullptr);
    w[0] = 'z';
    ASSERT_EQ(mbuf_alloc_unref(m, 1), 0);

    char out[8] = {};
    // The result is the length given when the block was written, so the two calls return 4 and
    // then 1.
    EXPECT_EQ(mbuf_read_wait(m, out, sizeof out, 0), 4);
    EXPECT_EQ(std::string(out, 4), "abcd");
    EXPECT_EQ(mbuf_read_wait(m, out, sizeof out, 0), 1);
    EXPECT_EQ(out[0], 'z');
    // An empty buffer gives 0 once the wait is over, which keeps it apart from the -1 of a bad
    // argument.
    EXPECT_EQ(mbuf_read_wait(m, out, sizeof out, 1), 0);

    log_capture cap;
    // The output must have room for a full block whatever the length of the next one, so 3 is
    // refused for blocks of 4.
    EXPECT_EQ(mbuf_read_wait(m, out, 3, 0), -1);
    EXPECT_TRUE(logged(cap, "expr[len>=ctx->block_size]: chk_assert failed\n"));
    EXPECT_EQ(mbuf_read_wait(m, nullptr, 8, 0), -1);
    EXPECT_TRUE(logged(cap, "expr[buf!=NULL]: chk_assert failed\n"));
    EXPECT_EQ(mbuf_read_wait(nullptr, out, 8, 0), -1);
    EXPECT_TRUE(logged(cap, "expr[h!=NULL]: chk_assert failed\n"));
    mbuf_exit(m);
}

TEST(Mbuf, WaitsEndAfterTheirTimeOut)
{
    mbuf_ctx *m = mbuf_init(8, 4);
    ASSERT_NE(m, nullptr);
    auto t0 = std::chrono::steady_clock::now();
    size_t len = 0;
    EXPECT_EQ(mbuf_read_block_wait(m, &len, 1), nullptr);
    ASSERT_EQ(mbuf_write(m, "abcd", 4), 0);
    ASSERT_EQ(mbuf_write(m, "efgh", 4), 0);
    EXPECT_EQ(mbuf_write_wait(m, "ijkl", 4, 1), -1);  // full, nobody reads
    EXPECT_EQ(mbuf_wait_read_done(m, 1), 0);
    // The three waits of 1 together stay below two seconds, which they could not if the time were
    // counted in seconds.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2));
    mbuf_exit(m);
}

// Published blocks are handed out without waiting, even with no time limit.
TEST(Mbuf, PublishedBlocksComeWithoutWaiting)
{
    mbuf_ctx *m = mbuf_init(12, 4);
    ASSERT_NE(m, nullptr);
    ASSERT_EQ(mbuf_write(m, "aaaa", 4), 0);
    ASSERT_EQ(mbuf_write(m, "bbbb", 4), 0);
    ASSERT_EQ(mbuf_write(m, "cc", 2), 0);
    const char *want[] = {"aaaa", "bbbb", "cc"};
    for (const char *w : want) {
        size_t len = 0;
        char *b = mbuf_read_block_wait(m, &len, -1);
        ASSERT_NE(b, nullptr);
        EXPECT_EQ(std::string(b, len), w);
        mbuf_read_release(m);
    }
    EXPECT_EQ(mbuf_read_done(m), 1);
    mbuf_exit(m);
}

// A writer streams a range of several batches, the last block short; the
// reader's bytes equal the source.
TEST(Mbuf, WriterAndReaderStreamSeveralBatches)
{
    const size_t bs = 4096, batch = 8;
    // The source is five full batches of 32768 bytes and 123 more, 163963 in total. The odd rest
    // makes the last block short, which is how the reader learns that the stream has ended.
    std::string src(bs * batch * 5 + 123, '\0');
    std::mt19937 rng(99);
    for (auto &c : src) c = static_cast<char>(rng());
    mbuf_ctx *m = mbuf_init(bs * batch, bs);
    ASSERT_NE(m, nullptr);
    std::atomic<bool> stop{false};
    std::string got;
    std::thread reader([&] {
        // The wait is short so that the reader looks at the stop flag again even when no block
        // arrives.
        while (!stop.load()) {
            size_t len = 0;
            char *b = mbuf_read_block_wait(m, &len, 1);
            if (!b) continue;
            got.append(b, len);
            mbuf_read_release(m);
            // A source that is an exact multiple of the block size would not end here, and the
            // reader would then leave only through the flag.
            if (len < bs) return;
        }
    });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    size_t pos = 0;
    bool ok = true;
    while (pos < src.size() && ok) {
        // The reset comes after the previous batch was read to its end; earlier it would hand out
        // blocks the reader still needs.
        mbuf_reset(m);
        for (size_t i = 0; i < batch && pos < src.size(); i++) {
            char *w = mbuf_get_write_block(m);
            // At most eight blocks are taken after each reset, so a null here means the batch did
            // not start over.
            if (!w) {
                ok = false;
                break;
            }
            const size_t n = std::min(bs, src.size() - pos);
            memcpy(w, src.data() + pos, n);
            mbuf_alloc_unref(m, n);
            pos += n;
        }
        // Waits in short steps so that a reader that has stopped turns into a failed test after 20
        // seconds instead of a hang.
        while (!mbuf_wait_read_done(m, 1))
            if (std::chrono::steady_clock::now() > deadline) {
                ok = false;
                break;
            }
    }
    // On failure no short block arrives, so the flag is what lets the reader end. The join must
    // come before the received bytes are compared, as the reader appends to them without a lock.
    stop = true;
    reader.join();
    EXPECT_TRUE(ok);
    EXPECT_EQ(got.size(), src.size());
    EXPECT_TRUE(got == src);
    mbuf_exit(m);
}

TEST(Mbuf2, RowsOfTheBlockArray)
{
    mbuf2_ctx *a = mbuf2_init(8, 4);
    ASSERT_NE(a, nullptr);
    mbuf2_item *i0 = mbuf2_get_block(a);
    mbuf2_item *i1 = mbuf2_get_block(a);
    ASSERT_NE(i0, nullptr);
    ASSERT_NE(i1, nullptr);
    EXPECT_EQ(i0->block, a->data);
    EXPECT_EQ(i1->block, a->data + 4);
    i1->len = 3;
    // A value above 32 bits shows that the index is stored in full width.
    i1->block_idx = 1ull << 40;
    i1->owner = a;
    {
        log_capture cap;
        // Eight bytes give two blocks of four. The third request logs and returns null instead of
        // starting over at the first block.
        EXPECT_EQ(mbuf2_get_block(a), nullptr);
        EXPECT_TRUE(logged(cap, "expr[ctx->alloc_idx<ctx->max_idx]: chk_assert failed\n"));
    }
    // Clearing only rewinds the allocation position. The items keep their fields, as the index of
    // the second one shows, so a caller must set them again after each clear.
    mbuf2_clear(a);
    EXPECT_EQ(mbuf2_get_block(a), i0);
    EXPECT_EQ(i1->block_idx, 1ull << 40);
    mbuf2_exit(a);

    // Storage for ceil(all / bs) blocks, floor(all / bs) handed out.
    mbuf2_ctx *b = mbuf2_init(10, 4);
    ASSERT_NE(b, nullptr);
    // For 10 bytes in blocks of 4 that is 2 blocks handed out, with 3 blocks or 12 bytes behind
    // them.
    EXPECT_EQ(b->max_idx, 2u);
    memset(b->data, 1, 12);  // the sanitizer checks the third block exists
    mbuf2_exit(b);

    log_capture cap;
    EXPECT_EQ(mbuf2_init(2, 1), nullptr);
    EXPECT_TRUE(logged(cap, "expr[all_size>2]: chk_assert failed\n"));
    EXPECT_EQ(mbuf2_init(10, 0), nullptr);
    EXPECT_TRUE(logged(cap, "expr[block_size>0]: chk_assert failed\n"));
    for (long fail : {0L, 1L}) {
        alloc_hook hook(fail, true);
        EXPECT_EQ(mbuf2_init(64, 8), nullptr);
    }
}

}  // namespace

namespace {

// A ring of three slots carries a batch of many blocks, the last one short,
// from a writer thread to a reader in order; the writer waits while the
// ring is full and gives up on a stop.
TEST(MbufRing, WrapsInOrderAndWaitsWhileFull)
{
    // The first argument is a number of slots here, not a size in bytes as in mbuf_init.
    mbuf_ctx *m = mbuf_init_ring(3, 16);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->max_queue_size, 3u);
    constexpr int kBlocks = 200;
    std::atomic<uint8_t> stop{0};
    std::thread writer([&] {
        for (int i = 0; i < kBlocks; i++) {
            char *b = mbuf_get_write_block_wait(m, &stop, 10000);
            ASSERT_NE(b, nullptr);
            // With 200 blocks the index fits into one byte without repeating, so a lost, repeated
            // or overwritten block shows in its contents.
            memset(b, i & 0xff, 16);
            ASSERT_EQ(mbuf_alloc_unref(m, i == kBlocks - 1 ? 5 : 16), 0);
        }
    });
    for (int i = 0; i < kBlocks; i++) {
        size_t len = 0;
        char *b = nullptr;
        // A null only means that the wait ran out before the writer published, so the reader asks
        // again.
        while ((b = mbuf_read_block_wait(m, &len, 1000)) == nullptr) {
        }
        ASSERT_EQ(len, i == kBlocks - 1 ? 5u : 16u) << i;
        EXPECT_EQ(static_cast<unsigned char>(b[0]), i & 0xff);
        EXPECT_EQ(static_cast<unsigned char>(b[len - 1]), i & 0xff);
        EXPECT_EQ(mbuf_read_release(m), 0);
    }
    writer.join();
    EXPECT_EQ(mbuf_read_done(m), 1);
    // full: no block, and a stop ends the wait
    mbuf_reset(m);
    for (int i = 0; i < 3; i++) ASSERT_EQ(mbuf_write(m, "abcdefghijklmnop", 16), 0);
    EXPECT_EQ(mbuf_get_write_block(m), nullptr);
    // There is no time limit and nobody reads, so the stop flag alone can end this wait.
    stop = 1;
    EXPECT_EQ(mbuf_get_write_block_wait(m, &stop, -1), nullptr);
    stop = 0;
    // With the flag cleared, the time limit has to end the wait.
    EXPECT_EQ(mbuf_get_write_block_wait(m, &stop, 50), nullptr);
    size_t len = 0;
    // Unlike in a plain batch, releasing one block makes its slot writable again without a reset.
    ASSERT_NE(mbuf_read_block_wait(m, &len, 0), nullptr);
    mbuf_read_release(m);
    EXPECT_NE(mbuf_get_write_block_wait(m, &stop, 50), nullptr);
    mbuf_exit(m);
}

}  // namespace
