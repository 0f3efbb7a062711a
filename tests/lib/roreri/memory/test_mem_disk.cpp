// Memory disk: page sizes, sparse reads and writes against a byte model,
// limits, allocation failures and writers racing for the same pages.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <random>
#include <thread>
#include <vector>

#include "roreri/memory/mem_disk.h"
#include "support/alloc_hook.h"
#include "support/log_capture.h"

namespace {

// The 64-bit type makes products such as 16384 * K 64-bit as well.
constexpr int64_t K = 1024;

// The rows sit on both sides of the sizes where the page size grows. One byte below 2^30 still
// uses 64 KiB pages, and the partial last page is rounded up to give 16384. At 2^30 the pages are
// 256 KiB and 4096 are enough. The largest accepted size, 2^58, needs pages of 2^30 bytes to stay
// at 2^28 slots.
TEST(MemDisk, PageSizeKeepsTheTableAtMost2To28Slots)
{
    struct row {
        int64_t size;
        int ok;
        int32_t page_size;
        int64_t page_count;
    };
    const row rows[] = {
        {0, 0, 64 * K, 0},
        {1, 0, 64 * K, 1},
        {(1ll << 30) - 1, 0, 64 * K, 16384},
        {1ll << 30, 0, 256 * K, 4096},
        {(1ll << 40) - 1, 0, 256 * K, 1ll << 22},
        {1ll << 40, 0, 1024 * K, 1ll << 20},
        {(1ll << 50) - 1, 0, 4096 * K, 1ll << 28},
        {1ll << 50, 0, 16384 * K, 1ll << 26},
        {1ll << 58, 0, 1 << 30, 1ll << 28},
        {(1ll << 58) + 1, -1, 0, 0},
        {INT64_MAX, -1, 0, 0},
        {-1, -1, 0, 0},
    };
    for (const auto &r : rows) {
        int32_t ps = 0;
        int64_t n = 0;
        ASSERT_EQ(mem_disk_geometry(r.size, &ps, &n), r.ok) << r.size;
        // For a refused size only the result matters; the outputs are not compared.
        if (r.ok != 0) continue;
        EXPECT_EQ(ps, r.page_size) << r.size;
        EXPECT_EQ(n, r.page_count) << r.size;
    }
}

TEST(MemDisk, AllocLogsItsPageSizeAndRefusesTooLargeOrNegativeSizes)
{
    {
        log_capture cap;
        mem_disk *d = mem_disk_alloc(1ll << 30);
        ASSERT_NE(d, nullptr);
        EXPECT_EQ(d->page_size, 256 * K);
        EXPECT_EQ(d->page_count, 4096);
        EXPECT_EQ(d->size, 1ll << 30);
        // A new disk has a table but no pages, since pages appear only when they are written.
        for (int64_t i = 0; i < d->page_count; i++) ASSERT_EQ(d->pages[i], nullptr);
        // Freed before the lines are taken, so a line logged by the free would break the count of
        // one as well.
        mem_disk_free(d);
        auto lines = cap.take();
        ASSERT_EQ(lines.size(), 1u) << log_capture::join(lines);
        EXPECT_EQ(lines[0].level, 7);
        EXPECT_EQ(lines[0].text, "size=1073741824 disk->page_size=262144");
    }
    {
        log_capture cap;
        EXPECT_EQ(mem_disk_alloc((1ll << 58) + 1), nullptr);
        auto lines = cap.take();
        ASSERT_EQ(lines.size(), 1u) << log_capture::join(lines);
        EXPECT_EQ(lines[0].level, 7);
        EXPECT_EQ(lines[0].text, "size=288230376151711745 page_size overflow");
    }
    EXPECT_EQ(mem_disk_alloc(-1), nullptr);
    // The hook's number is how many allocations succeed before one fails, so the two rounds fail
    // the first and the second allocation of the disk.
    for (long fail : {0L, 1L}) {
        alloc_hook hook(fail);
        EXPECT_EQ(mem_disk_alloc(1 << 20), nullptr);  // the leak checker sees a lost record
    }
}

// Random transfers against a plain byte array of the same size.
TEST(MemDisk, RandomTransfersAgreeWithAByteModel)
{
    // Three whole pages and 1000 bytes of a fourth, so that transfers also meet a partly used last
    // page.
    const int64_t size = 3 * 64 * K + 1000;
    mem_disk *d = mem_disk_alloc(size);
    ASSERT_NE(d, nullptr);
    std::vector<unsigned char> model(size, 0);
    std::mt19937_64 rng(12345);
    std::vector<unsigned char> buf;
    for (int step = 0; step < 400; step++) {
        // Offsets run from -1000 to size + 999, which puts some transfers outside the disk at
        // either end.
        int64_t off = static_cast<int64_t>(rng() % (size + 2000)) - 1000;
        size_t len = rng() % (2 * 64 * K);
        // The model's rule: a start outside the disk gives -1, otherwise the length is cut at the
        // end. Offset size - 10 with length 100 gives 10.
        const int64_t want = (off < 0 || off >= size) ? -1 : std::min<int64_t>(len, size - off);
        buf.assign(len, 0);
        if (rng() % 2) {
            for (auto &c : buf) c = static_cast<unsigned char>(rng());
            ASSERT_EQ(mem_disk_pwrite(d, buf.data(), len, off), want) << off << " " << len;
            if (want > 0) memcpy(model.data() + off, buf.data(), static_cast<size_t>(want));
        } else {
            // The pattern shows which bytes the read really stored, including those past the
            // transferred part.
            memset(buf.data(), 0xee, len);
            ASSERT_EQ(mem_disk_pread(d, buf.data(), len, off), want) << off << " " << len;
            if (want > 0) {
                ASSERT_EQ(memcmp(buf.data(), model.data() + off, static_cast<size_t>(want)), 0) << off;
            }
            // After a refused read want is -1, so the check starts at 0 and the whole buffer must
            // be untouched.
            for (size_t i = want > 0 ? static_cast<size_t>(want) : 0; i < len; i++)
                ASSERT_EQ(buf[i], 0xee) << "read past the transferred bytes at " << i;
        }
    }
    std::vector<unsigned char> all(size);
    ASSERT_EQ(mem_disk_pread(d, all.data(), all.size(), 0), size);
    // The last full comparison also finds stray bytes in ranges that no random read happened to
    // visit.
    EXPECT_EQ(all, model);
    mem_disk_free(d);
}

TEST(MemDisk, ReadsOfUnwrittenRangesGiveZerosAndAllocateNothing)
{
    mem_disk *d = mem_disk_alloc(4 * 64 * K);
    ASSERT_NE(d, nullptr);
    // Starting from 'x' proves that the zeros were stored by the read. From offset 100, three
    // pages' worth of bytes touches all four pages.
    std::vector<char> buf(3 * 64 * K, 'x');
    EXPECT_EQ(mem_disk_pread(d, buf.data(), buf.size(), 100), static_cast<int64_t>(buf.size()));
    EXPECT_EQ(std::count(buf.begin(), buf.end(), 0), static_cast<long>(buf.size()));
    for (int i = 0; i < 4; i++) EXPECT_EQ(d->pages[i], nullptr);

    // A write across a page border takes both pages and only them.
    const char text[] = "across the border";
    // The text is 18 bytes with its NUL: 5 go to the end of page 0 and 13 to the start of page 1.
    EXPECT_EQ(mem_disk_pwrite(d, text, sizeof text, 64 * K - 5), static_cast<int64_t>(sizeof text));
    EXPECT_EQ(d->pages[0] != nullptr, true);
    EXPECT_EQ(d->pages[1] != nullptr, true);
    EXPECT_EQ(d->pages[2], nullptr);
    std::vector<char> back(sizeof text + 20, 'x');
    // Reading from ten bytes before the text to ten bytes after it shows that the unwritten
    // neighbours in both pages are zero.
    EXPECT_EQ(mem_disk_pread(d, back.data(), back.size(), 64 * K - 15), static_cast<int64_t>(back.size()));
    EXPECT_EQ(std::string(back.data(), 10), std::string(10, '\0'));
    EXPECT_EQ(memcmp(back.data() + 10, text, sizeof text), 0);
    EXPECT_EQ(std::string(back.data() + 10 + sizeof text, 10), std::string(10, '\0'));
    mem_disk_free(d);
}

// An offset equal to the size is already outside, even for one byte, while a zero length at a
// valid offset succeeds with 0. Each row is written and then read, and both directions must follow
// the same rule.
TEST(MemDisk, OffsetsOutsideTheDiskAndCutsAtItsEnd)
{
    const int64_t size = 1000;
    mem_disk *d = mem_disk_alloc(size);
    ASSERT_NE(d, nullptr);
    char buf[100];
    memset(buf, 'a', sizeof buf);
    struct row {
        int64_t off;
        size_t len;
        int64_t want;
    };
    const row rows[] = {
        {-1, 10, -1}, {-64 * K, 100, -1}, {INT64_MIN, 1, -1}, {size, 1, -1},    {size + 5, 1, -1},
        {size - 10, 100, 10}, {size - 1, 100, 1}, {0, 0, 0},      {size - 1, 0, 0},
    };
    for (const auto &r : rows) {
        EXPECT_EQ(mem_disk_pwrite(d, buf, r.len, r.off), r.want) << r.off;
        EXPECT_EQ(mem_disk_pread(d, buf, r.len, r.off), r.want) << r.off;
    }
    // A huge length is cut as well.
    std::vector<char> all(size);
    // SIZE_MAX would be -1 as a signed 64-bit number, so the length has to be cut before it is
    // used as one.
    EXPECT_EQ(mem_disk_pread(d, all.data(), SIZE_MAX, 0), size);
    EXPECT_EQ(all[size - 10], 'a');
    // The earliest byte written by the rows is at size - 10, so the one before it still reads as
    // zero.
    EXPECT_EQ(all[size - 11], '\0');
    mem_disk_free(d);
}

TEST(MemDisk, NoMemoryForAPageKeepsWhatWasWritten)
{
    mem_disk *d = mem_disk_alloc(4 * 64 * K);
    ASSERT_NE(d, nullptr);
    ASSERT_EQ(mem_disk_pwrite(d, "k", 1, 64 * K - 1), 1);  // page 0 exists
    std::vector<char> buf(64 * K + 10, 'w');
    {
        alloc_hook hook(0);
        // The write covers offsets 10 to 64 KiB + 19. Its first part fits into the existing page
        // 0; the last 20 bytes need page 1, which cannot be allocated, so the call returns -1 with
        // page 0 already changed.
        EXPECT_EQ(mem_disk_pwrite(d, buf.data(), buf.size(), 10), -1);
    }
    EXPECT_EQ(d->pages[1], nullptr);
    std::vector<char> back(64 * K);
    ASSERT_EQ(mem_disk_pread(d, back.data(), back.size(), 0), 64 * K);
    EXPECT_EQ(back[9], '\0');
    EXPECT_EQ(back[10], 'w');
    // This byte held 'k' before, so the failed write did reach the end of page 0.
    EXPECT_EQ(back[64 * K - 1], 'w');
    mem_disk_free(d);
}

// Every thread writes its own bytes into every page of a fresh disk at the
// same time; none may be lost to another thread's new page.
TEST(MemDisk, WritersOfTheSameAbsentPagesKeepAllTheirBytes)
{
    constexpr int threads = 8, pages = 64, stripe = 16;
    // A page is absent only until its first write, so each round needs a new disk to give the race
    // another chance.
    for (int round = 0; round < 5; round++) {
        mem_disk *d = mem_disk_alloc(pages * 64 * K);
        ASSERT_NE(d, nullptr);
        std::atomic<int> ready{0};
        std::vector<std::thread> th;
        for (int k = 0; k < threads; k++)
            th.emplace_back([&, k] {
                char mine[stripe];
                memset(mine, 'A' + k, sizeof mine);
                ready++;
                // The threads spin until all eight have arrived, so that their first writes meet
                // on the same absent page.
                while (ready.load() < threads) {
                }
                // Thread k owns bytes k * 16 to k * 16 + 15 of each page. The ranges never
                // overlap, so a missing byte means that its page was replaced.
                for (int p = 0; p < pages; p++) mem_disk_pwrite(d, mine, stripe, p * 64 * K + k * stripe);
            });
        for (auto &t : th) t.join();
        for (int p = 0; p < pages; p++) {
            char back[threads * stripe];
            ASSERT_EQ(mem_disk_pread(d, back, sizeof back, p * 64 * K), static_cast<int64_t>(sizeof back));
            for (int k = 0; k < threads; k++)
                for (int i = 0; i < stripe; i++) ASSERT_EQ(back[k * stripe + i], 'A' + k) << "page " << p;
        }
        mem_disk_free(d);
    }
}

}  // namespace
