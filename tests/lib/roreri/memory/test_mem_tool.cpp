// Memory start step, secure fills, byte order, byte tests, byte buffers and
// readers.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "lib/roreri/basic/py_oracle.h"
#include "roreri/env/os_malloc.h"
#include "roreri/hash/rand.h"
#include "roreri/memory/mem_tool.h"
#include "roreri/os/os_sysinfo.h"
#include "support/alloc_hook.h"
#include "support/log_capture.h"

namespace {

// Looks for an exact match of level and text anywhere in the capture, so other log lines do not
// disturb a test.
bool has_line(const std::vector<captured_line> &lines, int level, const std::string &text)
{
    for (const auto &l : lines)
        if (l.level == level && l.text == text) return true;
    return false;
}

TEST(MemInit, RecordsPageSizeItsLogAndPhysicalMemory)
{
    log_capture cap;
    EXPECT_EQ(mem_init(), 0);
    EXPECT_EQ(pl_page_size, static_cast<int>(sysconf(_SC_PAGESIZE)));
    // The shift must be the exact base-2 logarithm of the page size.
    EXPECT_EQ(1 << pl_page_shift, pl_page_size);
    auto lines = cap.take();
    EXPECT_TRUE(has_line(lines, 8, "pagesize=" + std::to_string(pl_page_size) + "\n")) << log_capture::join(lines);
    // Python multiplies the system's page count by its page size, independently of the code under
    // test; the added newline below matches the one that print writes.
    std::string py = py_run("import os\nprint(os.sysconf('SC_PHYS_PAGES') * os.sysconf('SC_PAGE_SIZE'))\n");
    EXPECT_EQ(std::to_string(pl_mem_total) + "\n", py);
    EXPECT_EQ(os_mem_total(), pl_mem_total);
}

TEST(MemInit, ReportedPageSizeOfZeroOrLessBecomes4096)
{
    for (long reported : {0L, -1L}) {
        log_capture cap;
        mem_set_page_size(reported);
        EXPECT_EQ(pl_page_size, 4096);
        EXPECT_EQ(pl_page_shift, 12);
        auto lines = cap.take();
        EXPECT_TRUE(has_line(lines, 4, "mem_pagesize get failed fix=4096")) << log_capture::join(lines);
    }
    // A usable value is taken as it is: 65536 is 1 << 16.
    mem_set_page_size(65536);
    EXPECT_EQ(pl_page_shift, 16);
    // The page size is global, so the real one is put back for the tests that follow.
    mem_init();
}

// Fills are the generator's words in host order; the tail is the first
// bytes of one more word.
TEST(MemRandom, FillsWordsThenTheFirstBytesOfOneMore)
{
    // Each length is filled once by the function and once word by word from the same generator,
    // and the two buffers must be equal.
    for (int gen : {0, 1}) {
        // long fills run several chains side by side: lengths around the
        // split (8 x 4096 words) and uneven stretches
        for (size_t len : {0u, 1u, 3u, 4u, 7u, 8u, 33u, 131071u, 131072u, 131075u, 131104u, 1048583u, 2097152u}) {
            // Only generator 0 is tried with the long lengths.
            if (gen != 0 && len > 33) continue;
            // Four extra 0xee bytes in both buffers make a write past the length show up in the
            // comparison.
            std::vector<unsigned char> got(len + 4, 0xee), want(len + 4, 0xee);
            pl_rand_seed(4242);
            srand(4242);
            ASSERT_EQ(memory_random_imp(gen, got.data(), len), static_cast<int64_t>(len));
            // Seeding again the same way puts the reference loop at the point where the fill
            // began, whichever generator is in use.
            pl_rand_seed(4242);
            srand(4242);
            for (size_t i = 0; i < len; i += 4) {
                uint32_t v = gen ? pl_rand_u32_proc() : pl_rand_next();
                // The last copy is cut to what remains: for length 7 the second word gives only
                // its first 3 bytes.
                memcpy(want.data() + i, &v, std::min<size_t>(4, len - i));
            }
            EXPECT_EQ(got, want) << "gen " << gen << " len " << len;
            if (gen == 0) {
                // the state goes on after the fill's last word
                const uint32_t next = pl_rand_next();
                // The value after the reference loop is known now, so a new fill from the same
                // seed must leave the generator exactly there. A fill of 7 bytes uses up two whole
                // words.
                pl_rand_seed(4242);
                ASSERT_EQ(memory_random_imp(gen, got.data(), len), static_cast<int64_t>(len));
                EXPECT_EQ(pl_rand_next(), next) << "len " << len;
            }
        }
    }
    pl_rand_seed(7);
    std::vector<unsigned char> a(7, 0);
    EXPECT_EQ(memory_random(a.data(), 7), 7);
    pl_rand_seed(7);
    uint32_t w0 = pl_rand_next(), w1 = pl_rand_next();
    EXPECT_EQ(memcmp(a.data(), &w0, 4), 0);
    EXPECT_EQ(memcmp(a.data() + 4, &w1, 3), 0);
    log_capture cap;
    EXPECT_EQ(memory_random(nullptr, 4), -1);
    auto lines = cap.take();
    EXPECT_TRUE(has_line(lines, 3, "expr[buf]: chk_assert failed\n")) << log_capture::join(lines);
}

// Fills running at the same time take distinct stretches of the one stream:
// no 4-byte word of one fill shows up in another, and every fill is a run of
// consecutive generator values.
TEST(MemRandom, FillsAtTheSameTimeNeverRepeatEachOther)
{
    pl_rand_seed(99);
    constexpr int kThreads = 4, kFills = 40;
    constexpr size_t kLen = 4096, kLongLen = 256u << 10;
    // every fourth fill is long enough to run on several chains
    auto length = [](int f) { return f % 4 == 3 ? kLongLen : kLen; };
    // All buffers are created before the threads start, so the outer vector does not move while
    // they write into it.
    std::vector<std::vector<unsigned char>> out;
    for (int t = 0; t < kThreads; t++)
        for (int f = 0; f < kFills; f++) out.emplace_back(length(f));
    std::vector<std::thread> th;
    for (int t = 0; t < kThreads; t++)
        th.emplace_back([&, t] {
            // The index t * kFills + f gives each fill its own buffer, so the threads share
            // nothing but the generator.
            for (int f = 0; f < kFills; f++) memory_random(out[size_t(t * kFills + f)].data(), length(f));
        });
    for (auto &x : th) x.join();
    std::set<uint32_t> firsts;
    for (auto &b : out) {
        uint32_t w0, w;
        memcpy(&w0, b.data(), 4);
        // There are 4 * 40 = 160 fills, and two that began at the same point of the stream would
        // have the same first word.
        EXPECT_TRUE(firsts.insert(w0).second) << "two fills start alike";
        uint32_t x = w0;
        for (size_t i = 4; i < b.size(); i += 4) {
            // One xorshift step, which derives the next value from the previous one alone.
            // Starting from the fill's first word, it predicts all the others, so a word taken by
            // another fill in between would break the chain.
            x ^= x << 13;
            x ^= x >> 17;
            x ^= x << 5;
            memcpy(&w, b.data() + i, 4);
            ASSERT_EQ(w, x) << "a fill is one run of the generator";
        }
    }
}

TEST(MemRandomSrand, FillsFromTheSecureSourceEvenWithinOneMillisecond)
{
    std::vector<unsigned char> a(64, 0), b(64, 0);
    EXPECT_EQ(memory_random_srand(a.data(), a.size()), 64);
    EXPECT_EQ(memory_random_srand(b.data(), b.size()), 64);
    // Two fills made directly after each other must differ, which a seed taken from a coarse clock
    // could not ensure.
    EXPECT_NE(a, b);
    EXPECT_NE(a, std::vector<unsigned char>(64, 0));

    unsigned char guard[4] = {1, 2, 3, 4};
    // A zero length succeeds with 0 and leaves the bytes at the pointer alone.
    EXPECT_EQ(memory_random_srand(guard, 0), 0);
    EXPECT_EQ(memcmp(guard, "\1\2\3\4", 4), 0);

    log_capture cap;
    EXPECT_EQ(memory_random_srand(nullptr, 8), -1);
    auto lines = cap.take();
    EXPECT_TRUE(has_line(lines, 3, "expr[buf]: chk_assert failed\n")) << log_capture::join(lines);
}

// Byte order against python's struct module: '<' is how the host stores a
// value (swap 0, and swap 2 when storing), '>' the swapped form.
TEST(MemByteOrder, AgreesWithStructPack)
{
    const uint64_t vals[] = {0, 1, 0x0102030405060708ull, 0xfedcba9876543210ull, 0x00ff00ff00ff00ffull,
                             0x8000000000000001ull};
    std::ostringstream py;
    py << "import struct\nfor v in [";
    for (uint64_t v : vals) py << v << ",";
    py << "]:\n  for f, m in (('H', 0xffff), ('I', 0xffffffff), ('Q', (1 << 64) - 1)):\n"
          "    print(struct.pack('<' + f, v & m).hex(), struct.pack('>' + f, v & m).hex())\n";
    std::istringstream out(py_run(py.str()));
    auto hex = [](const unsigned char *p, size_t n) {
        std::string s;
        char b[3];
        for (size_t i = 0; i < n; i++) {
            snprintf(b, sizeof b, "%02x", p[i]);
            s += b;
        }
        return s;
    };
    // The loops must follow the order in which python prints: for each value the widths 2, 4 and
    // 8, each as one line with the little-endian form first.
    for (uint64_t v : vals) {
        for (int w : {2, 4, 8}) {
            std::string le, be;
            ASSERT_TRUE(out >> le >> be);
            unsigned char buf[12];
            for (int swap : {0, 1, 2}) {
                memset(buf, 0xee, sizeof buf);
                // Offset 3 is odd, so the value is stored unaligned. The 0xee bytes at 2 and 3 + w
                // then show that exactly w bytes were written.
                if (w == 2) mem_set_u16(swap, buf, 3, static_cast<uint16_t>(v));
                if (w == 4) mem_set_u32(swap, buf, 3, static_cast<uint32_t>(v));
                if (w == 8) mem_set_u64(swap, buf, 3, v);
                // Storing swaps only for the value 1; both 0 and 2 give the little-endian form.
                EXPECT_EQ(hex(buf + 3, w), swap == 1 ? be : le) << v << " w" << w << " swap" << swap;
                EXPECT_EQ(buf[2], 0xee);
                EXPECT_EQ(buf[3 + w], 0xee);
                // Reading swaps for every non-zero swap value.
                uint64_t want = w == 8 ? v : (v & ((1ull << (8 * w)) - 1));
                memset(buf, 0, sizeof buf);
                if (w == 2) mem_set_u16(0, buf, 1, static_cast<uint16_t>(v));
                if (w == 4) mem_set_u32(0, buf, 1, static_cast<uint32_t>(v));
                if (w == 8) mem_set_u64(0, buf, 1, v);
                // The bytes were stored unswapped just before, so any swapping seen in this result
                // comes from the read.
                uint64_t got = w == 2 ? mem_get_u16(swap, buf, 1) : w == 4 ? mem_get_u32(swap, buf, 1) : mem_get_u64(swap, buf, 1);
                uint64_t swapped = w == 2 ? __builtin_bswap16(static_cast<uint16_t>(want))
                                   : w == 4 ? __builtin_bswap32(static_cast<uint32_t>(want))
                                            : __builtin_bswap64(want);
                EXPECT_EQ(got, swap ? swapped : want) << v << " w" << w << " swap" << swap;
            }
        }
    }
    const unsigned char b1234[] = {1, 2, 3, 4};
    // A fixed example without python: the bytes 1, 2, 3, 4 read swapped give 0x01020304, and
    // unswapped 0x04030201.
    EXPECT_EQ(mem_get_u32(1, b1234, 0), 0x01020304u);
    EXPECT_EQ(mem_get_u32(0, b1234, 0), 0x04030201u);
}

TEST(MemIsFill, ComparesEveryByteAndStaysInsideTheBuffer)
{
    struct row {
        std::vector<unsigned char> bytes;
        int value;
        int want;
    };
    // A wrong byte is placed first, last and alone, so that a comparison skipping either end would
    // fail. The value -1 has to match bytes of 0xff, since only its low byte counts.
    const row rows[] = {
        {{0}, 0, 1},
        {{7}, 0, 0},
        {{0, 0, 0, 0, 0}, 0, 1},
        {{0, 0, 0, 0, 1}, 0, 0},
        {{1, 0, 0, 0, 0}, 0, 0},
        {{0xff, 0xff, 0xff}, 0xff, 1},
        {{0xff, 0xff, 0xff}, -1, 1},
        {{0xab, 0xab, 0xab, 0xab, 0xab, 0xab, 0xab, 0xab, 0xab, 0xaa}, 0xab, 0},
    };
    for (const auto &r : rows) {
        // The bytes sit at the very end of their own block, so a read past
        // them is seen by the address sanitizer.
        auto *p = static_cast<unsigned char *>(os_malloc(r.bytes.size()));
        memcpy(p, r.bytes.data(), r.bytes.size());
        EXPECT_EQ(mem_is_fill(p, r.value, r.bytes.size()), r.want) << r.bytes.size();
        os_free(p);
    }
    std::vector<unsigned char> big(1 << 20, 0);
    EXPECT_EQ(mem_is_fill(big.data(), 0, big.size()), 1);
    // A single wrong byte in the middle of a megabyte must still be found.
    big[big.size() / 2] = 1;
    EXPECT_EQ(mem_is_fill(big.data(), 0, big.size()), 0);
    auto *one = static_cast<unsigned char *>(os_malloc(1));
    // An empty range counts as filled. The pointer is one past the block, so reading even one byte
    // would be out of bounds.
    EXPECT_EQ(mem_is_fill(one + 1, 0, 0), 1);
    os_free(one);
}

TEST(MemReplaceByte, CountsReplacements)
{
    char s[] = "a,b,,c";
    EXPECT_EQ(mem_replace_byte(s, 6, ',', '\0'), 3u);
    // Seven bytes are compared although only six were given to the call, which also covers the
    // string's own terminator.
    EXPECT_EQ(memcmp(s, "a\0b\0\0c", 7), 0);
    // Values above 127 check that bytes are compared unsigned; a signed 0xff would be -1 and never
    // match.
    unsigned char hi[] = {0xff, 1, 0xff};
    EXPECT_EQ(mem_replace_byte(hi, 3, 0xff, 0x80), 2u);
    EXPECT_EQ(hi[0], 0x80);
    EXPECT_EQ(mem_replace_byte(hi, 0, 1, 2), 0u);
}

// Capacities of a buffer after each append, starting empty.
TEST(MemBuf, CapacitiesAreMultiplesOf4096AndDataEndsInNul)
{
    struct row {
        std::vector<size_t> appends;
        // Entry i is the capacity after append i. One byte is kept for the NUL, so 4095 bytes
        // still fit into 4096, while 4096 bytes grow the buffer to 12288.
        std::vector<size_t> caps;
    };
    const row rows[] = {
        {{5000}, {12288}},
        {{10}, {4096}},
        {{4095}, {4096}},
        {{4095, 1}, {4096, 12288}},
        {{4096}, {12288}},
        {{0}, {4096}},
        {{3000, 3000, 3000}, {4096, 12288, 12288}},
    };
    for (const auto &r : rows) {
        mem_buf b;
        mem_buf_init(&b);
        std::string want;
        for (size_t i = 0; i < r.appends.size(); i++) {
            // Each append uses its own letter, so bytes lost or misplaced when the storage grows
            // are noticed.
            std::string piece(r.appends[i], static_cast<char>('a' + i));
            ASSERT_EQ(mem_buf_append(&b, piece.data(), piece.size()), 0);
            want += piece;
            EXPECT_EQ(b.capacity, r.caps[i]) << r.appends[0] << " step " << i;
            ASSERT_EQ(b.len, want.size());
            EXPECT_EQ(b.data[b.len], '\0');
            EXPECT_EQ(std::string(b.data, b.len), want);
        }
        mem_buf_exit(&b);
        EXPECT_EQ(b.data, nullptr);
        EXPECT_EQ(b.capacity, 0u);
    }
}

TEST(MemBuf, ReserveSetLenClearWriteAndTake)
{
    mem_buf b;
    ASSERT_EQ(mem_buf_init_size(&b, 1), 0);
    EXPECT_EQ(b.capacity, 4096u);
    // Reserving rounds up to the next multiple of 4096, here 8192, which is less than an append
    // needing the same 4097 bytes takes.
    EXPECT_EQ(mem_buf_reserve(&b, 4097), 0);
    EXPECT_EQ(b.capacity, 8192u);
    // A smaller request leaves the capacity alone; reserving does not shrink the buffer.
    EXPECT_EQ(mem_buf_reserve(&b, 10), 0);
    EXPECT_EQ(b.capacity, 8192u);
    EXPECT_EQ(mem_buf_set_len(&b, 9000), 0);
    EXPECT_EQ(b.len, 9000u);
    EXPECT_EQ(b.capacity, 12288u);
    EXPECT_EQ(mem_buf_clear(&b), 0);
    EXPECT_EQ(b.len, 0u);
    EXPECT_EQ(b.data[0], '\0');
    EXPECT_EQ(mem_buf_write(&b, "xyz", 3), 3);

    char *out = nullptr;
    // Taking hands the storage to the caller, who must release it with os_free, and leaves the
    // buffer empty.
    EXPECT_EQ(mem_buf_take(&b, &out), 0);
    ASSERT_NE(out, nullptr);
    EXPECT_STREQ(out, "xyz");
    EXPECT_EQ(b.data, nullptr);
    EXPECT_EQ(b.len, 0u);
    EXPECT_EQ(b.capacity, 0u);
    os_free(out);

    // Nothing in use: the storage is freed (the leak checker would see it).
    mem_buf *nb = mem_buf_new();
    ASSERT_NE(nb, nullptr);
    EXPECT_EQ(nb->capacity, 4096u);
    // The pointer starts out non-null, so the null below must have been stored by the call.
    out = reinterpret_cast<char *>(1);
    EXPECT_EQ(mem_buf_take(nb, &out), 0);
    EXPECT_EQ(out, nullptr);
    mem_buf_free(nb);
}

TEST(MemBuf, AllocationFailureLeavesTheBufferAsItWas)
{
    mem_buf b;
    mem_buf_init(&b);
    ASSERT_EQ(mem_buf_append(&b, "abc", 3), 0);
    char *data = b.data;
    {
        // 5000 bytes exceed the present capacity of 4096, so each buffer call below has to
        // allocate and therefore fails.
        alloc_hook hook(0);
        std::string big(5000, 'x');
        EXPECT_EQ(mem_buf_append(&b, big.data(), big.size()), -1);
        EXPECT_EQ(mem_buf_write(&b, big.data(), big.size()), -1);
        EXPECT_EQ(mem_buf_reserve(&b, 5000), -1);
        EXPECT_EQ(mem_buf_set_len(&b, 5000), -1);
        EXPECT_EQ(mem_buf_new(), nullptr);
        EXPECT_EQ(mem_reader_new_copy("ab", 2), nullptr);
    }
    // The same pointer, length and capacity as before show that a failed growth neither frees nor
    // moves the old storage.
    EXPECT_EQ(b.data, data);
    EXPECT_EQ(b.len, 3u);
    EXPECT_EQ(b.capacity, 4096u);
    EXPECT_STREQ(b.data, "abc");
    {
        alloc_hook hook(1);  // the record is allocated, the copy is not
        EXPECT_EQ(mem_reader_new_copy("ab", 2), nullptr);
    }
    mem_buf_exit(&b);
}

TEST(MemReader, ReadsAreBoundedBySize)
{
    std::string src(100, '\0');
    // Byte i holds the value i, so every byte read tells which position it came from.
    for (int i = 0; i < 100; i++) src[i] = static_cast<char>(i);
    mem_reader *r = mem_reader_new_copy(src.data(), src.size());
    ASSERT_NE(r, nullptr);
    char out[16];
    EXPECT_EQ(mem_reader_read(r, out, 10), 10u);
    EXPECT_EQ(out[9], 9);
    // With 5 of 100 bytes left, a request for 10 gives 5, and the next one gives 0 without moving
    // the position past the size.
    r->pos = 95;
    EXPECT_EQ(mem_reader_read(r, out, 10), 5u);
    EXPECT_EQ(out[0], 95);
    EXPECT_EQ(out[4], 99);
    EXPECT_EQ(mem_reader_read(r, out, 10), 0u);
    EXPECT_EQ(r->pos, 100u);
    mem_reader_free_copy(r);

    // A null source is accepted when the size is 0, and gives a reader that is at its end from the
    // start.
    mem_reader *empty = mem_reader_new_copy(nullptr, 0);
    ASSERT_NE(empty, nullptr);
    EXPECT_EQ(mem_reader_read(empty, out, 4), 0u);
    mem_reader_free_copy(empty);
}

// A reader over borrowed text must never free it: the address sanitizer
// stops the test on a free of memory that was not allocated.
TEST(MemReader, TakeBufFreesOnlyDataItOwns)
{
    static const char text[] = "borrowed text";
    mem_reader r;
    // The size leaves out the terminating NUL, so only the visible characters can be read.
    mem_reader_init(&r, text, sizeof text - 1);
    char out[32] = {};
    // Moves the position to 8, so that the check for 0 after the buffer is taken means something.
    EXPECT_EQ(mem_reader_read(&r, out, 8), 8u);

    mem_buf b;
    mem_buf_init(&b);
    ASSERT_EQ(mem_buf_append(&b, "owned", 5), 0);
    mem_reader_take_buf(&r, &b);
    EXPECT_EQ(b.data, nullptr);
    EXPECT_EQ(b.len, 0u);
    EXPECT_EQ(r.pos, 0u);
    EXPECT_EQ(r.size, 5u);
    memset(out, 0, sizeof out);
    // The request is for 32 bytes but only 5 exist. Clearing the output first supplies the NUL
    // that the string comparison needs.
    EXPECT_EQ(mem_reader_read(&r, out, sizeof out), 5u);
    EXPECT_STREQ(out, "owned");
    EXPECT_STREQ(text, "borrowed text");

    // Now the reader owns its data: taking another buffer frees it (the
    // leak checker sees it otherwise).
    ASSERT_EQ(mem_buf_append(&b, "second", 6), 0);
    mem_reader_take_buf(&r, &b);
    EXPECT_EQ(r.size, 6u);
    // The freeing call releases the record as well as its data, so the local reader is copied into
    // an allocated record first. From then on the data belongs to that copy, and the local one
    // must not free it too.
    auto *heap = static_cast<mem_reader *>(os_malloc0(sizeof(mem_reader)));
    *heap = r;
    mem_reader_free_copy(heap);
}

}  // namespace
