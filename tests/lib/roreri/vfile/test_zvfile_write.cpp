// Mode texts, buffering, the write path over a counting driver, seeking,
// telling and flushing.
#include <gtest/gtest.h>

#include "liblog/log2.h"
#include "vfile_test_util.h"
#include "../../../support/log_capture.h"

using vftest::counting;
using vftest::over;

// Parses each mode text with a share value and checks both output words. Reading down the rows,
// "+" turns the low open bits 1 or 2 into 4 (0x2A becomes 0x2C) and drops stream flags 0x04 and
// 0x02, "b" adds 0x10, and "a" adds 0x08. A bad mode gives -1 and a bad share -2. Share 128 adds
// 0x100 to "r" but nothing to "w".
TEST(ZvfileMode, TextsAndShares) {
    struct Case {
        const char *mode;
        int share;
        int rc;
        uint32_t oflag;
        uint32_t flags;
    } cases[] = {
        {"r", 16, 0, 0x01, 0x04},
        {"rw", 16, 0, 0x01, 0x04},  // "w" ends the parse
        {"w", 16, 0, 0x2A, 0x02},
        {"a", 16, 0, 0x1A, 0x0A},
        {"r+", 16, 0, 0x04, 0x00},
        {"rb+", 16, 0, 0x04, 0x10},
        {"r+b", 16, 0, 0x04, 0x10},
        {"a+", 16, 0, 0x1C, 0x08},
        {"w+b", 16, 0, 0x2C, 0x10},
        {"rbb+", 16, 0, 0x01, 0x14},  // second "b" ends: still read-only
        {"r++", 16, 0, 0x04, 0x00},
        {"r+t", 16, 0, 0x04, 0x00},
        {"rbt+", 16, 0, 0x01, 0x14},  // "t" after "b" ends
        {"rx+", 16, 0, 0x01, 0x04},
        {"x", 16, -1, 0, 0},
        {"", 16, -1, 0, 0},
        {"+r", 16, -1, 0, 0},
        {"r", 32, 0, 0x501, 0x04},
        {"r", 48, 0, 0x601, 0x04},
        {"r", 64, 0, 0x701, 0x04},
        {"r", 128, 0, 0x101, 0x04},
        {"w", 128, 0, 0x2A, 0x02},
        {"r", 100, -2, 0, 0},
    };
    for (const auto &c : cases) {
        // The filler values make an output that the parser left unset fail the comparison. They
        // are compared only when rc is 0, so the zeros in the failing rows promise nothing.
        uint32_t of = 0xdead, fl = 0xdead;
        int rc = zvfile_parse_mode(c.mode, c.share, &of, &fl);
        EXPECT_EQ(rc, c.rc) << c.mode << " " << c.share;
        if (rc == 0) {
            EXPECT_EQ(of, c.oflag) << c.mode << " " << c.share;
            EXPECT_EQ(fl, c.flags) << c.mode << " " << c.share;
        }
    }
}

// The position a stream tells is the driver's position plus what is still buffered: 100 + 10 for
// "r+", and 1000 + 10 for "a", which counts from the end of the data.
TEST(ZvfileWrite, BufferedUntilFullThenOneHandOver) {
    struct Case {
        const char *mode;
        int64_t tell;
    } cases[] = {{"r+", 110}, {"a", 1010}};
    for (const auto &c : cases) {
        counting d;
        d.data.assign(1000, 'x');
        d.pos = 100;
        zvfile_ctx *f = over(&d, c.mode);
        ASSERT_NE(f, nullptr);
        EXPECT_EQ(zvwrite("0123456789", 1, 10, f), 10u);
        EXPECT_TRUE(d.writes.empty()) << c.mode;
        EXPECT_EQ(zvtell(f), c.tell) << c.mode;
        std::string big(300000, 'b');
        EXPECT_EQ(zvwrite(big.data(), 1000, 300, f), 300u);
        // The 10 buffered bytes and the new data go out in one hand-over, in order.
        ASSERT_EQ(d.writes.size(), 2u) << c.mode;
        EXPECT_EQ(d.writes[0], 10u);
        EXPECT_EQ(d.writes[1], 300000u);
        // The append stream's position query moved the driver to the end.
        size_t at = c.tell - 10;
        EXPECT_TRUE(d.data.substr(at, 10) == "0123456789") << c.mode;
        EXPECT_TRUE(d.data.substr(at + 10) == big) << c.mode;
        EXPECT_EQ(zvtell(f), c.tell + 300000);
        // Nothing is pending after the large write, so this flush adds no driver write, and the
        // driver's own flush count stays at 0.
        EXPECT_EQ(zvflush(f), 0);
        EXPECT_EQ(d.writes.size(), 2u);
        EXPECT_EQ(d.flushes, 0);
        EXPECT_EQ(zvclose(f), 0);
        EXPECT_EQ(d.closes, 1);
    }
}

// The script holds what the driver returns for each write call. Short writes are continued until
// all bytes are out, while 0 and -1 both end the write with the error set. Only whole items count:
// 150500 bytes taken at 1000 per item report 150.
TEST(ZvfileWrite, ShortZeroAndFailingDrivers) {
    struct Case {
        uint32_t size, count;
        std::vector<int64_t> script;
        uint32_t items;
        int err;
        size_t calls;
    } cases[] = {
        {1, 300000, {100000, 100000, 100000}, 300000, 0, 3},
        {1, 300000, {0}, 0, 1, 1},
        {1, 300000, {-1}, 0, 1, 1},
        {1, 300000, {100000, 0}, 100000, 1, 2},
        {1000, 300, {150500, -1}, 150, 1, 2},
        {1000, 300, {150500, 0}, 150, 1, 2},
    };
    for (const auto &c : cases) {
        counting d;
        d.script = c.script;
        zvfile_ctx *f = over(&d, "w");
        std::string big((size_t)c.size * c.count, 'q');
        EXPECT_EQ(zvwrite(big.data(), c.size, c.count, f), c.items);
        EXPECT_EQ(zverror(f), c.err);
        EXPECT_EQ(d.writes.size(), c.calls);
        // After a failure the stream is out of write mode: nothing is left to write.
        zvclose(f);
        EXPECT_EQ(d.writes.size(), c.calls);
    }
}

// With a 16-byte buffer holding 6 bytes, 16 more do not fit, so the buffered piece has to go out
// first. Its failure makes the second call report 0 items, although the first call had already
// reported its 6 as written.
TEST(ZvfileWrite, FailingBufferedPieceCountsNothing) {
    counting d;
    d.script = {-1};
    zvfile_ctx *f = over(&d, "w", counting::drv(), 16);
    EXPECT_EQ(zvwrite("abcdef", 1, 6, f), 6u);
    EXPECT_EQ(zvwrite("0123456789abcdef", 1, 16, f), 0u);
    EXPECT_EQ(zverror(f), 1);
    EXPECT_EQ(zvputc('z', f), 'z');  // write mode starts afresh
    zvclose(f);
}

// Writing is refused for two separate reasons: the driver has no write function, or the mode is
// read-only.
TEST(ZvfileWrite, NoWriteSlotNoWriteMode) {
    zvfile_drv nowrite = *counting::drv();
    nowrite.write = nullptr;
    struct Case {
        zvfile_drv *drv;
        const char *mode;
    } cases[] = {{&nowrite, "w"}, {counting::drv(), "r"}};
    for (const auto &c : cases) {
        counting d;
        zvfile_ctx *f = over(&d, c.mode, c.drv);
        EXPECT_EQ(zvwrite("abc", 1, 3, f), 0u);
        EXPECT_EQ(zverror(f), 1);
        // Clearing the error here lets the later check show that the failing zvputc and zvputs set
        // it again.
        zvclearerr(f);
        EXPECT_EQ(zvputc('a', f), -1);
        EXPECT_EQ(zvputs("x", f), -1);
        EXPECT_EQ(zverror(f), 1);
        EXPECT_TRUE(d.writes.empty());
        zvclose(f);
    }
}

// 0x10000 * 0x10000 is 2^32, which wraps to 0 in 32 bits, and 0x10000 * 0x10001 wraps to 0x10000.
// The totals must be refused before any byte moves, since b holds only 4 bytes.
TEST(ZvfileWrite, ItemTotalsBeyond32BitsFail) {
    counting d;
    zvfile_ctx *f = over(&d, "w+");
    char b[4] = {};
    EXPECT_EQ(zvwrite(b, 0x10000, 0x10000, f), 0u);
    EXPECT_EQ(zverror(f), 1);
    zvclearerr(f);
    EXPECT_EQ(zvread(b, 0x10000, 0x10001, f), 0u);
    EXPECT_EQ(zverror(f), 1);
    EXPECT_TRUE(d.writes.empty());
    EXPECT_EQ(d.reads, 0);
    zvclose(f);
}

TEST(ZvfileWrite, SeekWritesFirstAndReadSeesIt) {
    counting d;
    zvfile_ctx *f = over(&d, "w+b");
    EXPECT_EQ(zvwrite("hello world", 1, 11, f), 11u);
    EXPECT_TRUE(d.writes.empty());
    EXPECT_EQ(zvseek(f, 6, 0), 0);
    ASSERT_EQ(d.writes.size(), 1u);
    char b[16] = {};
    EXPECT_EQ(zvread(b, 1, 5, f), 5u);
    EXPECT_STREQ(b, "world");
    // A relative seek counts from the caller's position, 11 after the read, and not from wherever
    // read-ahead left the driver, so -5 lands on 6.
    EXPECT_EQ(zvseek(f, -5, 1), 0);
    EXPECT_EQ(zvtell(f), 6);
    EXPECT_EQ(zvputc('W', f), 'W');
    zvrewind(f);
    EXPECT_EQ(vftest::drain(f), "hello World");
    zvclose(f);
}

// The first zvgetc pulls all 10 bytes into the buffer, so the driver stands at 10 while the caller
// is at 1. Flushing moves the driver back over the 9 unread bytes, and the next zvgetc still gives
// '1'.
TEST(ZvfileWrite, FlushOfAReaderGivesBackUnreadBytes) {
    counting d;
    d.data = "0123456789";
    zvfile_ctx *f = over(&d, "rb");
    EXPECT_EQ(zvgetc(f), '0');
    EXPECT_EQ(zvtell(f), 1);
    EXPECT_EQ(d.pos, 10);  // the buffer took everything
    EXPECT_EQ(zvflush(f), 0);
    EXPECT_EQ(d.pos, 1);
    EXPECT_EQ(d.flushes, 0);
    EXPECT_EQ(zvgetc(f), '1');
    zvclose(f);
}

// A lone "\n" grows to "\r\n", while an existing "\r\n" is not doubled. The return value counts
// the caller's bytes, not the stored ones: "a\nb\n" reports 4 and stores 6. The 20000 newlines
// become 40000 bytes, which forces the 16-byte buffer to empty many times during one call.
TEST(ZvfileWrite, LineEndConversion) {
    struct Case {
        std::string in, out;
    } cases[] = {
        {"a\nb\n", "a\r\nb\r\n"},
        {"a\r\nb", "a\r\nb"},
        {"\n\n", "\r\n\r\n"},
        {std::string(20000, '\n'), [] {
             std::string s;
             for (int i = 0; i < 20000; ++i) s += "\r\n";
             return s;
         }()},
    };
    for (const auto &c : cases) {
        counting d;
        zvfile_ctx *f = over(&d, "w", counting::drv(), 16);
        f->flags |= ZVFILE_F_CRLF;
        EXPECT_EQ(zvwrite(c.in.data(), 1, (uint32_t)c.in.size(), f), c.in.size());
        EXPECT_EQ(zvflush(f), 0);
        EXPECT_EQ(d.data, c.out);
        zvclose(f);
    }
}

TEST(ZvfileWrite, PrintAndPut) {
    counting d;
    zvfile_ctx *f = over(&d, "w");
    EXPECT_EQ(zvprintf(f, "%d-%s", 42, "x"), 4);
    EXPECT_EQ(zvputs("line", f), '\n');
    // Only the low byte is written and returned, so 0xff comes back as 255 and stays distinct from
    // the -1 of a failure.
    EXPECT_EQ(zvputc(0x1ff, f), 0xff);
    zvflush(f);
    EXPECT_EQ(d.data, "42-xline\n\xff");
    zvclose(f);
}

TEST(ZvfileWrite, BufferSizeAppliesToLaterStreams) {
    vftest::start();
    counting d1, d2;
    zvfile_ctx *before = over(&d1, "w", counting::drv(), zvfile_get_rw_bsize());
    {
        log_capture cap;
        EXPECT_EQ(zvfile_set_rw_bsize(4096), 0);
        auto lines = cap.take();
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0].level, LOG2_WARN);
        EXPECT_EQ(lines[0].text, "bs=4096 error: may too small");
    }
    // This stream is opened without an explicit size, so it takes the new setting, while the one
    // opened earlier keeps its 262144 bytes.
    zvfile_ctx *after = zvtmpfile();
    ASSERT_NE(after, nullptr);
    EXPECT_EQ(after->buf_size, 4096u);
    EXPECT_EQ(before->buf_size, 262144u);
    // The setting outlives this test, so it is put back for streams opened later in the same
    // process.
    zvfile_set_rw_bsize(262144);
    zvclose(after);
    zvclose(before);
}
