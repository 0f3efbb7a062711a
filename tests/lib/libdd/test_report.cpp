// Progress line and final report of the dd engine, with a set clock and
// captured streams.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>

#include "libdd/libdd.h"
#include "roreri/hash/md5.h"
#include "roreri/hash/sha1.h"
#include "roreri/string/str_hex.h"

namespace {

uint64_t g_now_ms = 0;
// Time in these tests moves only when g_now_ms is assigned, so elapsed times and rates come out
// the same on every run.
uint64_t fake_clock()
{
    return g_now_ms;
}

const std::string RED = "\033[01;31m";
const std::string DIGEST = "\033[07;37m";
const std::string RESET = "\033[0m";

class Report : public ::testing::Test {
protected:
    void SetUp() override
    {
        ctx = dd_new();
        ASSERT_NE(ctx, nullptr);
        // open_memstream stores the buffer address and length in these fields only at a flush or
        // close, so they must not be read before one.
        out = open_memstream(&out_buf, &out_len);
        err = open_memstream(&err_buf, &err_len);
        dd_set_report_streams(out, err);
        dd_set_clock(fake_clock);
        // The clock variable is global and would otherwise carry the previous test's time into
        // this one.
        g_now_ms = 0;
        ctx->mode = DD_MODE_COPY;
        ctx->ibs = ctx->obs = 1048576;
        ctx->need_bytes = -1;
        ctx->count = -1;
    }

    void TearDown() override
    {
        // The engine lets go of the streams before they are closed, and the buffers are freed only
        // after fclose, which may still write to them.
        dd_set_report_streams(nullptr, nullptr);
        dd_set_clock(nullptr);
        fclose(out);
        fclose(err);
        free(out_buf);
        free(err_buf);
        dd_close(ctx);
    }

    // Returns everything written since SetUp, so a test that reads twice must expect the earlier
    // text again or skip it with substr.
    std::string err_text()
    {
        fflush(err);
        return std::string(err_buf, err_len);
    }

    std::string out_text()
    {
        fflush(out);
        return std::string(out_buf, out_len);
    }

    // A copy of 1 MiB that took 1.234 s.
    void one_mib_copy()
    {
        // 2234 - 1000 is 1234 ms, and 1048576 bytes / 1.234 s / 1024 gives the 829.8KB/S of the
        // expected lines.
        ctx->start_ms = 1000;
        g_now_ms = 2234;
        ctx->done_bytes = 1048576;
        ctx->full_in = 1;
        ctx->full_out = 1;
    }

    dd_ctx *ctx = nullptr;
    FILE *out = nullptr;
    FILE *err = nullptr;
    char *out_buf = nullptr;
    char *err_buf = nullptr;
    size_t out_len = 0;
    size_t err_len = 0;
};

TEST_F(Report, FinalReportLines)
{
    const std::string records = "1+0 records in\n1+0 records out\n";
    const std::string copied = "1048576 bytes (1.0M) copied, [1.234 seconds], 829.8KB/S\n";
    struct {
        const char *name;
        std::function<void(dd_ctx *)> set;
        int r;
        std::string want;
    } cases[] = {
        {"plain copy", [](dd_ctx *) {}, 0, records + copied},
        {"after a progress line", [](dd_ctx *c) { c->progress_shown = 1; }, 0, "\n" + records + copied},
        {"short of the expected bytes", [](dd_ctx *c) { c->need_bytes = 1048576 + 4096; }, 0,
         records + RED + "need_bytes=4096 error: Unread completed\n" + RESET + copied},
        {"padding beyond the expected bytes is success", [](dd_ctx *c) { c->need_bytes = 1000000; }, 0,
         records + copied},
        {"no need line after a failure", [](dd_ctx *c) { c->need_bytes = 1048576 * 2; }, -4, records + copied},
        {"bad sectors filled", [](dd_ctx *c) {
             // The byte count, not this flag, turns the summary red and adds the bad_bytes field:
             // the next two rows set one without the other, and only the one with bytes is red.
             c->flags |= DD_CONV_BAD_READ;
             c->bad_bytes = 65536;
         },
         0,
         records + RED + "1048576 bytes (1.0M) copied, bad_bytes: 65536 (64.0K), [1.234 seconds], 829.8KB/S\n" +
             RESET},
        {"bad-sector handling without bad bytes", [](dd_ctx *c) { c->flags |= DD_CONV_BAD_READ; }, 0,
         records + copied},
        {"zero-filled block without bad-sector handling", [](dd_ctx *c) { c->bad_bytes = 1048576; }, 0,
         records + RED + "1048576 bytes (1.0M) copied, bad_bytes: 1048576 (1.0M), [1.234 seconds], 829.8KB/S\n" +
             RESET},
        {"hash mode has no records lines", [](dd_ctx *c) { c->mode = DD_MODE_HASH; }, -3,
         "1048576 bytes (1.0M) hash, [1.234 seconds], 829.8KB/S\n"},
        {"clear mode", [](dd_ctx *c) { c->mode = DD_MODE_CLEAR; }, 0,
         "1048576 bytes (1.0M) clear, [1.234 seconds], 829.8KB/S\n"},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        // gtest has already run SetUp and will run TearDown after the body, so tearing down first
        // keeps the pairs balanced and gives each row a new context and empty streams.
        TearDown();
        SetUp();
        one_mib_copy();
        c.set(ctx);
        dd_print_result(ctx, c.r);
        EXPECT_EQ(err_text(), c.want);
        EXPECT_EQ(out_text(), "");
    }
}

// With no bytes done, results -3 and -2 print nothing, while -7 still gets a report of zeros.
// Start and clock are equal there, yet the time is shown as 0.001 second.
TEST_F(Report, NothingDoneReportsOnlyOffsetResult)
{
    ctx->start_ms = 500;
    g_now_ms = 500;
    dd_print_result(ctx, -3);
    dd_print_result(ctx, -2);
    EXPECT_EQ(err_text(), "");
    dd_print_result(ctx, -7);
    EXPECT_EQ(err_text(), "0+0 records in\n0+0 records out\n0 bytes (0) copied, [0.001 second], 0B/S\n");
}

// A report must not finish the running hash contexts. The first one shows the digests of "ab";
// after "c" is added, the second must show those of "abc", which fails if the first call finalised
// the contexts in place.
TEST_F(Report, DigestLinesLeaveRunningContextsAlone)
{
    ctx->flags |= DD_STATUS_MD5 | DD_STATUS_SHA1;
    char name[] = "out.img";
    ctx->out_name = name;
    pl_md5_init(&ctx->md5);
    pl_sha1_init(&ctx->sha1);
    pl_md5_update(&ctx->md5, "ab", 2);
    pl_sha1_update(&ctx->sha1, "ab", 2);
    ctx->done_bytes = 2;
    dd_print_result(ctx, 0);  // interim, as on SIGUSR1
    pl_md5_update(&ctx->md5, "c", 1);
    pl_sha1_update(&ctx->sha1, "c", 1);
    ctx->done_bytes = 3;
    dd_print_result(ctx, 0);
    // The name is a local array that is gone by the time TearDown hands the context to dd_close,
    // so the pointer is cleared here.
    ctx->out_name = nullptr;

    uint8_t d5[PL_MD5_LEN], d1[PL_SHA1_LEN];
    char h5[33], h1[41];
    pl_md5("ab", 2, d5);
    pl_sha1("ab", 2, d1);
    str_bin_encode_hex(d5, sizeof(d5), h5, sizeof(h5));
    str_bin_encode_hex(d1, sizeof(d1), h1, sizeof(h1));
    std::string want = DIGEST + "MD5: " + h5 + "\n" + RESET + DIGEST + "SHA1: " + h1 + "\n" + RESET;
    want += DIGEST + "MD5: 900150983cd24fb0d6963f7d28e17f72\n" + RESET + DIGEST +
            "SHA1: a9993e364706816aba3e25717850c26c9cd0d89d\n" + RESET;
    EXPECT_EQ(out_text(), want);
    EXPECT_EQ(err_text().find("MD5"), std::string::npos);
}

TEST_F(Report, DigestLinesStayOutOfDataOnStdout)
{
    ctx->flags |= DD_STATUS_MD5;
    char name[] = "/dev/stdout";
    ctx->out_name = name;
    pl_md5_init(&ctx->md5);
    pl_md5_update(&ctx->md5, "abc", 3);
    ctx->done_bytes = 3;
    dd_print_result(ctx, 0);
    ctx->out_name = nullptr;
    EXPECT_EQ(out_text(), "");
    // rfind from position 0 can match only at the start, so this checks that the digest line comes
    // first and leaves the text after it open.
    EXPECT_EQ(err_text().rfind(DIGEST + "MD5: 900150983cd24fb0d6963f7d28e17f72\n" + RESET, 0), 0u);
}

// The first call sets the starting point at 1000. At 1999 only 999 ms have passed and nothing is
// printed; at 2000 the second is full and 2048 bytes / 1 s gives 2.0KB/S.
TEST_F(Report, ProgressAtMostOncePerSecond)
{
    g_now_ms = 1000;
    dd_print_progress(ctx, (uint64_t)-1, (uint64_t)-1, -1);  // only records
    ctx->done_bytes = 2048;
    g_now_ms = 1999;
    dd_print_progress(ctx, (uint64_t)-1, (uint64_t)-1, -1);
    EXPECT_EQ(err_text(), "");
    EXPECT_EQ(ctx->progress_shown.load(), 0);
    g_now_ms = 2000;
    dd_print_progress(ctx, (uint64_t)-1, (uint64_t)-1, -1);
    EXPECT_EQ(err_text(), "\r2048 bytes (2.0K), 2.0KB/S");
    EXPECT_EQ(ctx->progress_shown.load(), 1);
    // the rate is the one of the last interval
    ctx->done_bytes = 2048 + 3 * 1048576;
    // 3145728 new bytes in 1500 ms are 2.00MB/S; an average since the first call would give about
    // 1.2MB/S.
    g_now_ms = 3500;
    dd_print_progress(ctx, (uint64_t)-1, (uint64_t)-1, -1);
    EXPECT_EQ(err_text(), "\r2048 bytes (2.0K), 2.0KB/S\r3147776 bytes (3.0M), 2.00MB/S");
}

TEST_F(Report, ProgressForms)
{
    struct {
        const char *name;
        std::function<void(dd_ctx *)> set;
        uint64_t count;
        uint64_t bad;
        int sleep;
        std::string want;
    } cases[] = {
        {"count known", [](dd_ctx *c) { c->full_in = 5; }, 10, (uint64_t)-1, -1,
         "\r5120 bytes (5.0K), 5.0KB/S, 1.000 second, 50%"},
        {"count 0", [](dd_ctx *c) { c->full_in = 5; }, 0, (uint64_t)-1, -1,
         "\r5120 bytes (5.0K), 5.0KB/S, 0.000 second, 100%"},
        {"resume counts from the steps already there", [](dd_ctx *c) {
             // 362 - 106 = 256 blocks remain, and 256 * 1024 / 5120 B/s is 51.200 seconds. The
             // percentage includes the 150 blocks from before: (150 + 106) / 512 = 50%.
             c->flags |= DD_CONV_RESUME;
             c->off_count = 150;
             c->all_count = 512;
             c->full_in = 106;
         },
         362, (uint64_t)-1, -1, "\r5120 bytes (5.0K), 5.0KB/S, 51.200 seconds, 50%"},
        {"resume with no total", [](dd_ctx *c) { c->flags |= DD_CONV_RESUME; }, 4, (uint64_t)-1, -1,
         "\r5120 bytes (5.0K), 5.0KB/S, 0.800 second, 100%"},
        {"bad sector offset", [](dd_ctx *) {}, 10, 65536, -1, "\r5120 bytes (5.0K), bad_sector_offset=65536"},
        {"cooling rest", [](dd_ctx *) {}, 10, (uint64_t)-1, 119, "\r5120 bytes (5.0K), SLEEP 119S"},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        ctx->ibs = 1024;
        g_now_ms = 1000;
        // This call only records time and byte count, so the one a second later sees 5120 bytes in
        // 1 s, or five blocks of 1024 per second.
        dd_print_progress(ctx, c.count, c.bad, c.sleep);
        c.set(ctx);
        ctx->done_bytes = 5120;
        g_now_ms = 2000;
        dd_print_progress(ctx, c.count, c.bad, c.sleep);
        EXPECT_EQ(err_text(), c.want);
    }
}

// Each line starts with "\r" and overwrites the last one on a terminal, so without the blanks the
// tail of a longer line would stay visible.
TEST_F(Report, ShorterLineIsPaddedToTheLastLength)
{
    // 70 characters, then 60: the second is followed by 10 blanks
    g_now_ms = 1000;
    dd_print_progress(ctx, (uint64_t)-1, (uint64_t)-1, -1);
    ctx->done_bytes = 1000000000000000LL;
    g_now_ms = 2000;
    dd_print_progress(ctx, (uint64_t)-1, 100000000000000000ULL, -1);
    std::string first = err_text();
    EXPECT_EQ(first, "\r1000000000000000 bytes (909.5T), bad_sector_offset=100000000000000000");
    ASSERT_EQ(first.size(), 70u);
    g_now_ms = 3000;
    dd_print_progress(ctx, (uint64_t)-1, 10000000, -1);
    EXPECT_EQ(err_text().substr(70),
              "\r1000000000000000 bytes (909.5T), bad_sector_offset=10000000" + std::string(10, ' '));
    // and a longer line needs no padding
    g_now_ms = 4000;
    dd_print_progress(ctx, (uint64_t)-1, 100000000000000000ULL, -1);
    // The second line takes 60 characters plus 10 blanks, so the third starts at 70 + 70 = 140.
    EXPECT_EQ(err_text().substr(140), first);
}

TEST_F(Report, NoxferMutesProgressOnly)
{
    ctx->flags |= DD_STATUS_NOXFER;
    g_now_ms = 1000;
    dd_print_progress(ctx, (uint64_t)-1, (uint64_t)-1, -1);
    ctx->done_bytes = 8192;
    g_now_ms = 5000;
    dd_print_progress(ctx, (uint64_t)-1, (uint64_t)-1, -1);
    EXPECT_EQ(err_text(), "");
    ctx->start_ms = 1000;
    ctx->part_in = 1;
    ctx->part_out = 1;
    // No progress line was shown, so the report starts without the extra newline. 8192 bytes in 4
    // s give 2.0KB/S.
    dd_print_result(ctx, 0);
    EXPECT_EQ(err_text(), "0+1 records in\n0+1 records out\n8192 bytes (8.0K) copied, [4.000 seconds], 2.0KB/S\n");
}

}  // namespace
