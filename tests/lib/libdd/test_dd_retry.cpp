// Retry decision, retry settings and the cooling duty cycle of the engine,
// with a set clock and sleep: minutes of schedule run in milliseconds.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>

#include "libblock/block/block.h"
#include "libdd/dd_imp.h"
#include "libdd/libdd.h"
#include "roreri/env/os_malloc.h"
#include "roreri/string/str_url.h"

namespace {

uint64_t g_now = 0;
int g_sleeps = 0;
std::function<void()> g_on_sleep;

uint64_t test_clock()
{
    return g_now;
}

// One call stands for a one-second pause: it moves the set clock by 1000 ms, so g_sleeps counts
// seconds of schedule. The hook runs after the increment, so a test that compares g_sleeps with 2
// acts within the second sleep.
void test_sleep()
{
    g_now += 1000;
    g_sleeps++;
    if (g_on_sleep) g_on_sleep();
}

// A remote end for the keep-alive of the rest: "zvp://" paths are of scheme
// class 4.  Its size query fails when g_size_fails is set.
int g_size_calls = 0;
bool g_size_fails = false;

int zvp_probe(const char *path, uint32_t, void *)
{
    return strncmp(path, "zvp://cooltest", 14) == 0 ? 0 : -1;
}
// The handle is a zeroed 8-byte block that carries no state; zvp_close frees it.
void *zvp_open(const char *, bd_open_args *args)
{
    args->dev->fsize = 0;  // the size is asked of the driver every time
    return os_malloc0(8);
}
int zvp_close(void *h)
{
    os_free(h);
    return 0;
}
int32_t zvp_read(bd_dev *, void *, uint64_t, void *, uint32_t)
{
    return 0;
}
// Counts the call before looking at g_size_fails, so failed queries count too.
int64_t zvp_size(bd_dev *dev, void *)
{
    g_size_calls++;
    if (g_size_fails) {
        ERRP_SET(&dev->err, -40, "peer gone");
        return -1;
    }
    return 1 << 20;
}
// Answers just the raw-info query, as a virtual device with 512-byte sectors and the other fields
// zero; other commands fail with code -37.
int32_t zvp_ioctl(bd_dev *dev, void *, int32_t cmd, void *arg, int32_t)
{
    if (cmd == BLOCK_GET_RAW_INFO) {
        auto *info = static_cast<os_file_info *>(arg);
        memset(info, 0, sizeof(*info));
        info->type = BD_RAW_VIRTUAL;
        info->sector_size = 512;
        return 0;
    }
    ERRP_SET(&dev->err, -37, "Not supported.");
    return -1;
}
// The descriptor is static because its address is handed to bd_register_builtin and has to outlive
// this call.
bd_drv *zvp_desc()
{
    static bd_drv d = {};
    d.type = 94;
    d.name = "cooltest";
    d.probe = zvp_probe;
    d.open = zvp_open;
    d.close = zvp_close;
    d.read = zvp_read;
    d.size = zvp_size;
    d.ioctl = zvp_ioctl;
    return &d;
}

class Schedule : public ::testing::Test {
protected:
    void SetUp() override
    {
        dd_lib_init();
        ctx = dd_new();
        ASSERT_NE(ctx, nullptr);
        dd_set_clock(test_clock);
        dd_set_sleep(test_sleep);
        g_now = 1000;
        g_sleeps = 0;
        g_on_sleep = nullptr;
        err = open_memstream(&err_buf, &err_len);
        out = open_memstream(&out_buf, &out_len);
        dd_set_report_streams(out, err);
    }
    // The order matters: the engine lets go of the streams before they are closed, and the buffers
    // are freed after fclose, which may still write to them. g_on_sleep is cleared because a
    // test's hook captures the fixture.
    void TearDown() override
    {
        dd_set_report_streams(nullptr, nullptr);
        dd_set_clock(nullptr);
        dd_set_sleep(nullptr);
        g_on_sleep = nullptr;
        fclose(err);
        fclose(out);
        free(err_buf);
        free(out_buf);
        dd_close(ctx);
    }
    // Runs the options through dd_retry_setup, then marks 4096 bytes as done, since dd_retry_check
    // gives no retry to a run that has copied nothing.
    void setup_retry(int mode, int minutes, int delay, int open)
    {
        dd_opt o;
        dd_opt_init(&o);
        o.retry_mode = mode;
        o.retry_timeout_minutes = minutes;
        o.retry_delay_seconds = delay;
        o.retry_open = open;
        dd_retry_setup(ctx, &o);
        ctx->done_bytes = 4096;
    }
    // Retries given until the check says no, for a failure that persists.
    int retries(int r)
    {
        // The bound of 1000 turns a check that would agree forever into a wrong count instead of a
        // hang.
        int n = 0;
        while (dd_retry_check(ctx, r) == 1 && n < 1000) n++;
        return n;
    }
    // The buffer and length of a memory stream are valid only after a flush, so it comes before
    // the read.
    std::string err_text()
    {
        fflush(err);
        return std::string(err_buf, err_len);
    }
    dd_ctx *ctx = nullptr;
    FILE *err = nullptr;
    FILE *out = nullptr;
    char *err_buf = nullptr;
    char *out_buf = nullptr;
    size_t err_len = 0;
    size_t out_len = 0;
};

TEST_F(Schedule, RetrySettings)
{
    struct row {
        const char *name;
        int mode, minutes, delay, open;
        int64_t limit_ms;
        int delay_s, open_out;
    } rows[] = {
        {"by time, defaults", 1, 1, 5, 0, 60000, 5, 0},
        {"minutes 0 give one minute", 1, 0, 5, 0, 60000, 5, 0},
        {"delay 0 gives 5 s", 1, 1, 0, 0, 60000, 5, 0},
        {"delay capped at the window", 1, 2, 600, 0, 120000, 120, 0},
        {"by count", 2, 1, 2, 3, 0, 2, 3},
        {"count 0 gives 1, delay 0 gives 1 s", 2, 1, 0, 0, 0, 1, 1},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        // Cleared so that a limit left by an earlier row cannot satisfy this one. The capped row
        // shows the arithmetic: 2 minutes give 120000 ms, and the delay of 600 s is cut to 120 s.
        ctx->retry_limit_ms = 0;
        setup_retry(r.mode, r.minutes, r.delay, r.open);
        EXPECT_EQ(ctx->retry_mode, r.mode);
        if (r.mode == 1) {
            EXPECT_EQ(ctx->retry_limit_ms, r.limit_ms);
        }
        EXPECT_EQ(ctx->retry_delay_s, r.delay_s);
        if (r.mode == 2) {
            EXPECT_EQ(ctx->retry_open, r.open_out);
        }
    }
}

TEST_F(Schedule, ByTimeKeepsTheFirstDeadline)
{
    setup_retry(1, 1, 5, 0);
    g_now = 10000;
    // 5 s pauses inside a one-minute window fixed at the first failure
    EXPECT_EQ(retries(DD_E_READ), 13);
    // The checks fall at 10000, 15000 and so on up to 70000, which is 13 of them. The one at the
    // deadline itself is still granted; its pause ends at 75000, where the 14th check is refused.
    EXPECT_EQ(ctx->retry_deadline_ms, 70000);
    EXPECT_EQ(g_sleeps, 13 * 5);
    // a step that succeeds starts a new series with a new deadline
    ctx->retry_tries = 0;
    EXPECT_EQ(dd_retry_check(ctx, DD_E_WRITE), 1);
    EXPECT_EQ(ctx->retry_deadline_ms, static_cast<int64_t>(75000 + 60000));
}

TEST_F(Schedule, LongDelayPausesTheWholeWindow)
{
    setup_retry(1, 2, 600, 0);
    // The delay is capped at the two-minute window, so a single retry sleeps 120 times one second.
    EXPECT_EQ(dd_retry_check(ctx, DD_E_READ), 1);
    EXPECT_EQ(g_sleeps, 120);
}

TEST_F(Schedule, ByCountGivesOneMoreThanAsked)
{
    setup_retry(2, 1, 0, 3);
    // A count of 3 grants four retries and refuses the fifth check, each granted one after its own
    // pause.
    EXPECT_EQ(retries(DD_E_READ), 4);
    EXPECT_EQ(g_sleeps, 4);  // delay 0 gives 1 s
    ctx->retry_tries = 0;
    EXPECT_EQ(retries(DD_E_OPEN), 4);  // a failed reopen is retried the same way
}

// The settings would allow a retry by count, so each row's result, done bytes or flags must be
// what refuses it. No sleep may happen either: the refusal comes before the pause.
TEST_F(Schedule, WhatIsNeverRetried)
{
    struct row {
        const char *name;
        int r;
        int64_t done;
        uint32_t flags;
    } rows[] = {
        {"success", 0, 4096, 0},
        {"hard failure", DD_E_FAIL, 4096, 0},
        {"input shorter than it said", DD_E_OFFSET, 4096, 0},
        {"difference", DD_E_DIFF, 4096, 0},
        {"unequal length", DD_E_DIFF_LEN, 4096, 0},
        {"refused", DD_E_REFUSED, 4096, 0},
        {"nothing done yet", DD_E_READ, 0, 0},
        {"noerror", DD_E_READ, 4096, DD_CONV_NOERROR},
        {"stopped", DD_E_READ, 4096, DD_F_STOP},
        {"output without room for the rest", DD_E_WRITE, 4096, DD_F_NO_ROOM},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        setup_retry(2, 1, 1, 3);
        // These overwrite what setup_retry and the previous row left, so they must follow the
        // set-up call; flags is assigned, not added to.
        ctx->done_bytes = r.done;
        ctx->flags = r.flags;
        g_sleeps = 0;
        EXPECT_EQ(dd_retry_check(ctx, r.r), 0);
        EXPECT_EQ(g_sleeps, 0);
    }
}

TEST_F(Schedule, StopDuringThePauseStillReopens)
{
    setup_retry(2, 1, 10, 3);
    g_on_sleep = [this] {
        if (g_sleeps == 2) dd_stop(ctx);
    };
    // The stop cuts the 10 s pause to two sleeps, yet this check still grants its retry.
    EXPECT_EQ(dd_retry_check(ctx, DD_E_READ), 1);
    EXPECT_EQ(g_sleeps, 2);
    EXPECT_EQ(dd_retry_check(ctx, DD_E_READ), 0);  // the next failure ends the run
}

class CoolDown : public Schedule {
protected:
    void SetUp() override
    {
        Schedule::SetUp();
        static bool reg = false;
        // SetUp runs once per test, but the driver is registered once per process.
        if (!reg) {
            bd_register_builtin(zvp_desc());
            reg = true;
        }
        g_size_calls = 0;
        g_size_fails = false;
        pl_err e = {};
        ctx->in_dev = bd_open2s("zvp://cooltest/disk", BD_O_RDONLY, nullptr, &e);
        ASSERT_NE(ctx->in_dev, nullptr) << e.msg;
        ctx->in_proto = url_get_proto_type("zvp://cooltest/disk");
        ctx->out_proto = URL_PROTO_FILE;
        ctx->cool_work_ms = 10 * 60000;
        ctx->cool_rest_ms = 2 * 60000;
        ctx->cool_start_ms = g_now;
        ctx->last_progress_ms = 1;  // a progress line was shown before
        // Reset again after the open, so that only queries made during the rest are counted.
        g_size_calls = 0;
    }
};

TEST_F(CoolDown, RestsAfterTheWorkPeriod)
{
    ASSERT_EQ(ctx->in_proto, URL_PROTO_ZVP);
    // One millisecond short of the work period there is no rest; the next millisecond reaches it
    // exactly and starts one.
    g_now += 10 * 60000 - 1;
    EXPECT_EQ(dd_cool_down(ctx), 0);
    EXPECT_EQ(g_sleeps, 0);
    g_now += 1;
    const uint64_t rest_start = g_now;
    EXPECT_EQ(dd_cool_down(ctx), 0);
    EXPECT_EQ(g_sleeps, 120);
    // The queries fall after 30, 60 and 90 sleeps; the end of the rest at 120 adds none.
    EXPECT_EQ(g_size_calls, 3);  // every 30 s of the rest
    // With the clock at 601000 when the rest starts, the new period counts from 721000, so time
    // spent resting is not taken as work.
    EXPECT_EQ(ctx->cool_start_ms, rest_start + 120000);
    const std::string text = err_text();
    EXPECT_NE(text.find("SLEEP 119S"), std::string::npos) << text;
    EXPECT_LT(text.find("SLEEP 119S"), text.find("SLEEP 118S"));
    EXPECT_EQ(text.find("SLEEP 120S"), std::string::npos);
    // the next work period starts at the end of the rest
    EXPECT_EQ(dd_cool_down(ctx), 0);
    EXPECT_EQ(g_sleeps, 120);
}

// The first query comes after 30 sleeps and its failure ends the rest there. The remote end is the
// input, so the result is a read error, a kind dd_retry_check can retry.
TEST_F(CoolDown, RemoteEndThatDoesNotAnswer)
{
    g_size_fails = true;
    g_now += 10 * 60000;
    EXPECT_EQ(dd_cool_down(ctx), DD_E_READ);
    EXPECT_EQ(g_sleeps, 30);
}

TEST_F(CoolDown, StopDuringTheRest)
{
    g_now += 10 * 60000;
    g_on_sleep = [this] {
        if (g_sleeps == 5) dd_stop(ctx);
    };
    // Five sleeps lie before the first size query at 30, so the failure comes from the stop and
    // not from the remote end.
    EXPECT_EQ(dd_cool_down(ctx), DD_E_FAIL);
    EXPECT_EQ(g_sleeps, 5);
}

}  // namespace
