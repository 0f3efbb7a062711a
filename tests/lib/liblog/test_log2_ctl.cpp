// Control of a logger: command numbers, level names, flag words, the level
// setters and the settings dump.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "liblog/log2.h"
#include "roreri/roreri/pl_init.h"
#include "roreri/env/os_malloc.h"

namespace {

class Log2Ctl : public ::testing::Test {
protected:
    void SetUp() override
    {
        ctx = log2_new();
        ASSERT_NE(ctx, nullptr);
    }
    void TearDown() override { log2_exit(ctx); }
    log2_ctx *ctx = nullptr;
};

void high_cb(int, const char *, const char *, int) {}

// Every field a command may write, so a row can see that nothing else moved.
struct snap {
    int level, shell_level, flags, shell_on, file_on, syslog_on, max_size;
    log2_level_cb high, low;
    std::string dir, key;
    bool operator==(const snap &) const = default;
};

snap take(const log2_ctx *c)
{
    return {c->level, c->shell_level, static_cast<int>(c->flags), c->shell_on, c->file_on, c->syslog_on,
            c->file.max_size, c->cb_high, c->cb_low, c->file.dir, c->file.key};
}

TEST_F(Log2Ctl, CommandsSetTheirFieldOnlyAndReportTheirResult)
{
    int got = 0;
    struct row {
        int cmd;
        const void *arg;
        int len;
        int result;
        const char *err;          // standard error, exactly
        void (*change)(snap &);   // expected change of the fields
    };
    const row rows[] = {
        {1, LOG2_ARG(3), 0, 0, "", [](snap &s) { s.level = 3; }},
        {2, LOG2_ARG(0x41), 0, 0, "", [](snap &s) { s.flags = 0x41; }},
        {3, "warn", 0, 0, "", [](snap &s) { s.level = 4; }},
        {3, "debug", 0, 0, "error: invalid level [debug]\n", [](snap &s) { s.level = -1; }},
        {4, "crit", 0, 0, "", [](snap &s) { s.shell_level = 2; }},
        {4, "debug", 0, 0, "error: invalid level [debug]\n", [](snap &s) { s.shell_level = -1; }},
        {5, "time|func", 0, 0, "", [](snap &s) { s.flags = 0x26; }},
        {6, reinterpret_cast<const void *>(&high_cb), 0, 0, "", [](snap &s) { s.high = high_cb; }},
        {7, reinterpret_cast<const void *>(&high_cb), 0, 0, "", [](snap &s) { s.low = high_cb; }},
        {8, &got, 2, -1, "", [](snap &) {}},
        {8, &got, 4, 0, "", [](snap &) {}},
        {9, LOG2_ARG(1), 0, -1, "Invalid command code=9\n", [](snap &) {}},
        {41, LOG2_ARG(1), 0, -1, "Invalid command code=41\n", [](snap &) {}},
        {0, nullptr, 0, -1, "Invalid command code=0\n", [](snap &) {}},
        // Targets: an open that fails switches nothing on.
        {20, "/proc/zv_none/x.log", 0, -1, "", [](snap &) {}},
        {30, "udp://127.0.0.1:9", 0, 0, "", [](snap &) {}},
        {31, "udp://127.0.0.1:9", 0, 0, "", [](snap &) {}},
        {21, "/tmp", 0, 0, "", [](snap &s) { s.dir = "/tmp"; }},
        {22, LOG2_ARG(100), 0, 0, "", [](snap &s) { s.max_size = 1024; }},
        {22, LOG2_ARG(8 << 20), 0, 0, "", [](snap &s) { s.max_size = 8 << 20; }},
        {23, LOG2_ARG(5), 0, 0, "", [](snap &) {}},
        {24, "k", 0, -1, "", [](snap &s) { s.key = "k"; }},
        {40, LOG2_ARG(0), 0, 0, "", [](snap &s) { s.shell_on = 0; }},
        {42, LOG2_ARG(1), 0, 0, "", [](snap &s) { s.file_on = 1; }},
        {43, LOG2_ARG(1), 0, 0, "", [](snap &s) { s.syslog_on = 1; }},
    };
    pl_init();  // the file layer is up, as in the program
    for (const row &r : rows) {
        SCOPED_TRACE(r.cmd);
        log2_exit(ctx);
        ctx = log2_new();
        ASSERT_NE(ctx, nullptr);
        got = 0;
        snap want = take(ctx);
        r.change(want);
        testing::internal::CaptureStderr();
        EXPECT_EQ(log2_ioctl(ctx, r.cmd, r.arg, r.len), r.result);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), r.err);
        EXPECT_TRUE(take(ctx) == want);
        if (r.cmd == 8) {
            EXPECT_EQ(got, r.result == 0 ? LOG2_DBG : 0);
        }
    }
}

TEST_F(Log2Ctl, UnknownLevelNameDropsEveryRecordThroughTheCommand)
{
    testing::internal::CaptureStderr();
    log2_ioctl(ctx, LOG2_SET_LEVEL_STR, "debug", 0);
    testing::internal::GetCapturedStderr();
    testing::internal::CaptureStderr();
    EXPECT_EQ(log2_printf(ctx, LOG2_CRIT | LOG_F_NOEXIT, "t", "f.c", 1, "fn", "dropped\n"), 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST_F(Log2Ctl, SetLevelStrChangesBothLevelsOrNothing)
{
    testing::internal::CaptureStderr();
    EXPECT_EQ(log2_set_level_str(ctx, "debug"), -1);
    EXPECT_EQ(log2_set_level_str(ctx, nullptr), -1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "error: invalid level [debug]\n");
    EXPECT_EQ(ctx->level, LOG2_DBG);
    EXPECT_EQ(ctx->shell_level, LOG2_DBG);

    EXPECT_EQ(log2_set_level_str(ctx, "noti"), 0);
    EXPECT_EQ(ctx->level, 5);
    EXPECT_EQ(ctx->shell_level, 5);
    EXPECT_STREQ(log2_get_level_str(ctx), "noti");
    EXPECT_EQ(log2_set_level(ctx, 8), 8);
    EXPECT_EQ(log2_get_level(ctx), 8);
    EXPECT_EQ(ctx->shell_level, 8);
}

TEST(Log2Names, TablesAndUnknownLevels)
{
    struct row {
        int level;
        const char *name, *upper, *cls;
    };
    const row rows[] = {
        {8, "verb", "VERB", "debug"},   {7, "dbg", "DEBUG", "debug"},   {6, "info", "INFO", "info"},
        {5, "noti", "NOTI", "warning"}, {4, "warn", "WARN", "warning"}, {3, "err", "ERROR", "error"},
        {2, "crit", "CRIT", "error"},   {9, "unkown(9)", "unkown(9)", "unkown(9)"},
        {1, "unkown(1)", "unkown(1)", "unkown(1)"}, {-1, "unkown(-1)", "unkown(-1)", "unkown(-1)"},
    };
    testing::internal::CaptureStderr();
    for (const row &r : rows) {
        SCOPED_TRACE(r.level);
        EXPECT_STREQ(log2_level_to_str(r.level), r.name);
        EXPECT_STREQ(log2_level_to_upper(r.level), r.upper);
        EXPECT_STREQ(log2_level_to_class(r.level), r.cls);
        const int known = r.level >= 2 && r.level <= 8 ? r.level : -1;
        EXPECT_EQ(log2_level_from_str(r.name), known);
        EXPECT_EQ(log2_level_from_upper(r.upper), known);
    }
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "error: invalid level [unkown(9)]\nerror: invalid prefix [unkown(9)]\n"
              "error: invalid level [unkown(1)]\nerror: invalid prefix [unkown(1)]\n"
              "error: invalid level [unkown(-1)]\nerror: invalid prefix [unkown(-1)]\n");

    testing::internal::CaptureStderr();
    EXPECT_EQ(log2_level_from_str(nullptr), -1);
    EXPECT_EQ(log2_level_from_str("DEBUG"), -1);
    EXPECT_EQ(log2_level_from_upper("dbg"), -1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "error: invalid level [DEBUG]\nerror: invalid prefix [dbg]\n");
    EXPECT_STREQ(log2_level_names(), "verb|dbg|info|noti|warn|err|crit");
    EXPECT_STREQ(log2_level_values(),
                 "log.verb=8\nlog.dbg=7\nlog.info=6\nlog.noti=5\nlog.warn=4\nlog.err=3\nlog.crit=2");
}

TEST(Log2Flags, WordsGiveBitsAndUnknownWordsAreReported)
{
    const struct {
        const char *words;
        int flags;
        const char *err;
    } rows[] = {
        {"time|bogus", 0x22, "Invalid tags: [bogus]\n"},
        {"", 0x20, ""},
        {nullptr, 0x20, ""},
        {"no_colour", 0x00, ""},
        {"time_ms|tid|func|file", 0x7d, ""},
        {"time|time_ms", 0x60, ""},
        {"time_ms|time", 0x62, ""},
        {"tid_name|no_colour", 0x80, ""},
        {"tid|", 0x21, ""},
        {"Time|tim", 0x20, "Invalid tags: [Time]\nInvalid tags: [tim]\n"},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.words != nullptr ? r.words : "(null)");
        testing::internal::CaptureStderr();
        EXPECT_EQ(log_flags_2_int(r.words), r.flags);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), r.err);
    }
    log2_dbg_set(1);
    testing::internal::CaptureStderr();
    log_flags_2_int("time|func");
    const std::string dbg = testing::internal::GetCapturedStderr();
    log2_dbg_set(0);
    EXPECT_EQ(dbg, "log_flags_2_int=time|func 0x26\n");
}

TEST_F(Log2Ctl, DumpInfoLinesQuotedAndMasked)
{
    char *text = log2_dump_info(ctx);
    ASSERT_NE(text, nullptr);
    EXPECT_STREQ(text, "log_level=dbg\nlog_shell_enale_out=1\nlog_file_enale_out=0\nlog_file_name=''\n"
                       "log_file_max_size=2097152\nlog_syslog_enale_out=0\nlog_syslog_url=''\n"
                       "log_bsvlog_url=''\n");
    os_free(text);

    // What the targets store once they are set: a path with a blank and a
    // URL holding a password.
    snprintf(ctx->file.path, sizeof(ctx->file.path), "/var/log/my zv.log");
    snprintf(ctx->syslog.url, sizeof(ctx->syslog.url), "tcp://admin:s3cret@10.0.0.1:514");
    log2_ioctl(ctx, LOG2_SET_LEVEL, LOG2_ARG(9), 0);
    log2_ioctl(ctx, LOG2_SYSLOG_ENABLE, LOG2_ARG(1), 0);
    log2_ioctl(ctx, LOG2_SET_FILE_SIZE, LOG2_ARG(4096), 0);
    text = log2_dump_info(ctx);
    ASSERT_NE(text, nullptr);
    const std::string dump = text;
    os_free(text);
    EXPECT_EQ(dump.find("s3cret"), std::string::npos) << dump;
    EXPECT_NE(dump.find("log_level=unkown(9)\n"), std::string::npos) << dump;
    EXPECT_NE(dump.find("log_file_name='/var/log/my zv.log'\n"), std::string::npos) << dump;
    EXPECT_NE(dump.find("log_file_max_size=4096\nlog_syslog_enale_out=1\n"), std::string::npos) << dump;

    log2_info info;
    log2_get_info(ctx, &info);
    EXPECT_EQ(info.level, 9);
    EXPECT_EQ(info.syslog_on, 1);
    EXPECT_STREQ(info.file_name, "/var/log/my zv.log");
    EXPECT_EQ(log2_get_file(ctx), -1);
    EXPECT_EQ(log2_get_file_target(ctx), &ctx->file);
}

TEST(Log2CtlDefault, NullLoggerIsTheDefaultOne)
{
    EXPECT_EXIT(
        {
            log2_ioctl(nullptr, LOG2_SET_LEVEL_STR, "err", 0);
            log2_ioctl(nullptr, LOG2_SHELL_ENABLE, LOG2_ARG(0), 0);
            log2_set_file(nullptr, "/proc/zv_none/x.log");  // switches file output on even when the open fails
            const log2_ctx *c = log2_default_peek();
            const bool ok = c != nullptr && c->level == 3 && c->shell_on == 0 && c->file_on == 1 &&
                            log2_get_level(nullptr) == 3;
            _exit(ok ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
}

} // namespace
