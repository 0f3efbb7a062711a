// The log call: line fields, levels, flags, colours, the re-entry guard, the
// recent-lines memory, errno, crit exits and shutdown.
#include <gtest/gtest.h>

#include <errno.h>
#include <pthread.h>
#include <regex.h>
#include <unistd.h>
#include <time.h>
#include <wchar.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "liblog/log2.h"
#include "roreri/env/pl_proc.h"

namespace {

// Redirects descriptor 2 into a temporary file until take().
class stderr_capture {
public:
    // The flush sends text that is already buffered to the old target before descriptor 2 is
    // switched. A duplicate of that target is kept so that take can put it back.
    stderr_capture()
    {
        fflush(stderr);
        tmp_ = tmpfile();
        saved_ = dup(2);
        dup2(fileno(tmp_), 2);
    }
    // Restores standard error when a test leaves its scope before calling take; a null tmp_ means
    // that this has already happened.
    ~stderr_capture()
    {
        if (tmp_ != nullptr)
            take();
    }
    // May be called once per object, because it closes both the saved descriptor and the file. The
    // flush has to come before dup2, or buffered text would go to the restored target and be
    // missing from the result.
    std::string take()
    {
        fflush(stderr);
        dup2(saved_, 2);
        close(saved_);
        std::string out;
        // The duplicated descriptor shares its file offset with tmp_, so after the writes the
        // offset stands at the end and reading must start over.
        rewind(tmp_);
        char buf[4096];
        size_t n;
        while ((n = fread(buf, 1, sizeof(buf), tmp_)) > 0)
            out.append(buf, n);
        fclose(tmp_);
        tmp_ = nullptr;
        return out;
    }

private:
    FILE *tmp_ = nullptr;
    int saved_ = -1;
};

// A logger of its own for every test; the default logger and its shutdown
// are process-wide and only touched in children.
class Log2 : public ::testing::Test {
protected:
    void SetUp() override
    {
        ctx = log2_new();
        ASSERT_NE(ctx, nullptr);
    }
    void TearDown() override { log2_exit(ctx); }
    log2_ctx *ctx = nullptr;
};

std::string g_cb_tag;
std::string g_cb_line;
int g_cb_calls = 0;
// Keeps only the latest tag and line but counts each call. Tests install it for both the low and
// the high callback, so the count shows whether a record was delivered once.
void record_cb(int, const char *tag, const char *line, int)
{
    g_cb_tag = tag;
    g_cb_line = line;
    g_cb_calls++;
}

// The whole text matches the POSIX extended regular expression.
bool re_full(const std::string &text, const std::string &pattern)
{
    regex_t re;
    // Without REG_NEWLINE the anchors match only at the ends of the whole text, so an extra line
    // fails the match and an empty pattern accepts only empty output. A pattern with a top-level
    // alternative would need parentheses to be anchored on both sides.
    if (regcomp(&re, ("^" + pattern + "$").c_str(), REG_EXTENDED) != 0)
        return false;
    bool ok = regexec(&re, text.c_str(), 0, nullptr, 0) == 0;
    regfree(&re);
    return ok;
}

std::string esc(const char *code)
{
    return std::string("\033") + code;
}

// Taken from the thread that initialises the statics, so it fits only lines logged on that same
// thread, as in LineTable.
const std::string kTid = std::to_string(gettid());
const std::string kTime = "[0-2][0-9]:[0-5][0-9]:[0-6][0-9]";

} // namespace

TEST_F(Log2, LineTable)
{
    const std::string tag256(256, 't');
    const std::string tag255(255, 't');
    struct row {
        const char *name;
        // The bits can be read off the rows: 0x27 is 0x20 colour, 0x04 function name, 0x02 time
        // and 0x01 thread id. 0x40 is time with milliseconds, 0x08 file and line, 0x10 shortens
        // the path to its base name and 0x80 adds the thread label.
        uint32_t flags;
        int level;
        uint32_t lf;
        const char *tag;
        const char *fmt;
        int eno;
        // The length of the formatted message alone, without prefixes, errno text or an added
        // newline: "n=5" gives 3 and "open x: " gives 8. A filtered call gives 0, while a raw one
        // still gives its length although nothing is written.
        int result;
        std::string line;  // regular expression for the whole of standard error
        // The tag the callback must receive: an empty tag arrives as "tag", one of 255 characters
        // arrives whole, and one of 256 arrives empty.
        std::string cb_tag;
    } rows[] = {
        {"level at limit", 0x27, 6, LOG2_INFO, "t", "n=%d", 0, 3, kTime + " \\[" + kTid + "\\] fn\\(\\): n=5\n", "t"},
        {"level above limit", 0x27, 6, LOG2_DBG, "t", "n=%d", 0, 0, "", ""},
        {"level below limit", 0x07, 6, LOG2_WARN, "t", "n=%d", 0, 3, kTime + " \\[" + kTid + "\\] fn\\(\\): n=5\n",
         "t"},
        {"example layout", 0x27, 7, LOG2_INFO, "t", "cmd=[x]", 0, 7,
         kTime + " \\[" + kTid + "\\] fn\\(\\): cmd=\\[x\\]\n", "t"},
        {"empty tag", 0x00, 7, LOG2_INFO, "", "m", 0, 1, "m\n", "tag"},
        {"tag of 255", 0x00, 7, LOG2_INFO, tag255.c_str(), "m", 0, 1, "m\n", tag255},
        {"tag of 256", 0x00, 7, LOG2_INFO, tag256.c_str(), "m", 0, 1, "m\n", ""},
        {"raw", 0x27, 7, LOG2_INFO | LOG_F_RAW, "t", "raw", 0, 3, "", ""},
        {"errno 2", 0x00, 7, LOG2_ERR | LOG_F_ERRNO, "t", "open x: ", ENOENT, 8,
         "open x: No such file or directory\n", "t"},
        {"errno 0", 0x00, 7, LOG2_ERR | LOG_F_ERRNO, "t", "open x: ", 0, 8, "open x: ok\n", "t"},
        {"newline kept", 0x00, 7, LOG2_INFO, "t", "m\n", 0, 2, "m\n", "t"},
        {"time with ms", 0x40, 7, LOG2_INFO, "t", "m", 0, 1, kTime + "\\.[0-9]{3} m\n", "t"},
        {"time wins over ms", 0x42, 7, LOG2_INFO, "t", "m", 0, 1, kTime + " m\n", "t"},
        {"file and line", 0x08, 7, LOG2_INFO, "t", "m", 0, 1, "\\[src/x/y\\.cpp:42\\] m\n", "t"},
        {"file base name", 0x18, 7, LOG2_INFO, "t", "m", 0, 1, "\\[y\\.cpp:42\\] m\n", "t"},
        {"thread label", 0x80, 7, LOG2_INFO, "t", "m", 0, 1, "\\[[0-9a-z_]+\\] m\n", "t"},
        {"colour", 0x20, 7, LOG2_ERR, "t", "m", 0, 1, "\033\\[01;31mm\n\033\\[0m", "t"},
        {"console level", 0x00, 7, LOG2_DBG, "t", "m", 0, 1, "", "t"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        ctx->flags = r.flags;
        ctx->level = r.level;
        // For this one row the console limit is 6 while the logger's is 7, so a debug line stays
        // off standard error but still reaches the callback.
        ctx->shell_level = strcmp(r.name, "console level") == 0 ? 6 : r.level;
        ctx->cb_low = record_cb;
        ctx->cb_high = record_cb;
        // A value no row expects, so a callback that never ran cannot be mistaken for one that
        // received an empty tag.
        g_cb_tag = "-";
        g_cb_calls = 0;
        std::string err;
        int res;
        {
            stderr_capture cap;
            errno = r.eno;
            if (r.lf & LOG_F_ERRNO) {
                errno = r.eno;
            }
            // The trailing 5 is used by "n=%d" and ignored by the formats that have no conversion.
            res = log2_printf(ctx, r.lf, r.tag, "src/x/y.cpp", 42, "fn", r.fmt, 5);
            err = cap.take();
        }
        EXPECT_EQ(res, r.result);
        EXPECT_TRUE(re_full(err, r.line)) << "stderr: [" << err << "]";
        // The row with 256 characters expects an empty tag and is let in by its result of 1. The
        // other rows with an empty cb_tag return 0 or 3 and are covered by the call count below.
        if (!r.cb_tag.empty() || r.result == 1) {
            EXPECT_EQ(g_cb_tag, r.cb_tag);
        }
        if (r.line.empty() && strcmp(r.name, "console level") != 0) {
            EXPECT_EQ(g_cb_calls, 0);
        }
    }
}

TEST_F(Log2, ColoursByLevel)
{
    struct {
        int level;
        std::string start;
    } rows[] = {
        {LOG2_CRIT, esc("[01;07;31m")}, {LOG2_ERR, esc("[01;31m")}, {LOG2_WARN, esc("[01;33m")},
        {LOG2_NOTI, esc("[07;37m")},    {LOG2_INFO, ""},            {LOG2_DBG, esc("[36m")},
        {LOG2_VERB, esc("[32m")},
    };
    ctx->level = LOG2_VERB;
    ctx->shell_level = LOG2_VERB;
    for (uint32_t flags : {0x20u, 0x00u}) {
        ctx->flags = flags;
        for (auto &r : rows) {
            stderr_capture cap;
            // LOG_F_NOEXIT keeps the critical row from ending the test process.
            log2_printf(ctx, static_cast<uint32_t>(r.level) | LOG_F_NOEXIT, "t", "f", 1, "fn", "x");
            // The reset code follows the newline, and a level without a colour gets no reset
            // either, so an info line is the same with and without the colour flag.
            std::string want = (flags && !r.start.empty()) ? r.start + "x\n" + esc("[0m") : "x\n";
            EXPECT_EQ(cap.take(), want) << "level " << r.level << " flags " << flags;
        }
    }
}

TEST_F(Log2, FormatFailure)
{
    ctx->flags = 0;
    stderr_capture cap;
    // A wide character that the C locale cannot convert fails the format.
    int res = log2_printf(ctx, LOG2_INFO, "t", "f", 1, "fn", "%lc", static_cast<wint_t>(0x100));
    std::string err = cap.take();
    EXPECT_EQ(res, -1);
    EXPECT_NE(err.find("!!! vasprintf faild not msg !!!\n"), std::string::npos) << err;
}

// The result is the full 10000 characters although only 8191 bytes are written. Prefix and newline
// count towards that limit: with a five-digit thread id the prefix takes 23 bytes, which leaves
// 8167 of the letters.
TEST_F(Log2, LongMessageIsCut)
{
    ctx->flags = 0x27;
    std::string big(10000, 'a');
    stderr_capture cap;
    int res = log2_printf(ctx, LOG2_INFO, "t", "f", 1, "fn", "%s", big.c_str());
    std::string err = cap.take();
    EXPECT_EQ(res, 10000);
    // Stops here on a wrong size, because back() and the index below need a string that is not
    // empty.
    ASSERT_EQ(err.size(), 8191u);
    EXPECT_EQ(err.back(), '\n');
    EXPECT_EQ(err[err.size() - 2], 'a');
}

TEST_F(Log2, ErrnoIsKept)
{
    ctx->shell_on = 0;
    struct {
        uint32_t lf;
        const char *fmt;
    } rows[] = {
        {LOG2_INFO, "plain"},          {LOG2_VERB, "filtered"}, {LOG2_ERR | LOG_F_ERRNO, "errno: "},
        {LOG2_INFO | LOG_F_RAW, "raw"}, {LOG2_CRIT | LOG_F_NOEXIT, "crit"},
    };
    for (auto &r : rows) {
        errno = 1234;
        log2_printf(ctx, r.lf, "t", "f", 1, "fn", "%s", r.fmt);
        EXPECT_EQ(errno, 1234) << r.fmt;
        // Set again so that the check of log2_puts does not depend on what log2_printf left
        // behind.
        errno = 1234;
        log2_puts(ctx, r.lf, "t", "f", 1, "fn", r.fmt);
        EXPECT_EQ(errno, 1234) << r.fmt;
    }
}

namespace {
struct fwd_seen {
    int calls = 0;
    uint32_t lf = 0;
    std::string tag, file, func, text;
    int line = 0, eno = 0;
} g_fwd;

// Formats the arguments at once, since the va_list is valid only during the call. The return value
// of 99 differs from the 0 that the test expects of log2_printf, which shows that it is not passed
// on.
int forward_cb(uint32_t lf, const char *tag, const char *file, int line, const char *func, int eno,
               const char *fmt, va_list ap)
{
    char buf[256];
    vsnprintf(buf, sizeof(buf), fmt, ap);
    g_fwd.calls++;
    g_fwd.lf = lf;
    g_fwd.tag = tag;
    g_fwd.file = file;
    g_fwd.line = line;
    g_fwd.func = func;
    g_fwd.eno = eno;
    g_fwd.text = buf;
    return 99;
}
} // namespace

// A verbose record gets through although the limit is LOG2_ERR, with the empty tag already
// replaced by "tag" and the caller's errno of 7 handed over. It is not written to standard error
// as well, since the capture holds only the line from log2_puts.
TEST_F(Log2, ForwardTakesEveryCallBeforeTheLevelFilter)
{
    ctx->level = LOG2_ERR;
    log2_set_forward(ctx, forward_cb);
    g_fwd = {};
    stderr_capture cap;
    errno = 7;
    int res = log2_printf(ctx, LOG2_VERB | LOG_F_ERRNO, "", "a.cpp", 9, "fn", "v=%d", 3);
    EXPECT_EQ(errno, 7);
    // puts does not consult the forward callback.
    ctx->flags = 0;
    int res2 = log2_puts(ctx, LOG2_ERR, "t", "a.cpp", 9, "fn", "direct");
    EXPECT_EQ(cap.take(), "direct\n");
    EXPECT_EQ(res, 0);
    EXPECT_EQ(res2, 0);
    EXPECT_EQ(g_fwd.calls, 1);
    EXPECT_EQ(g_fwd.lf, LOG2_VERB | LOG_F_ERRNO);
    EXPECT_EQ(g_fwd.tag, "tag");
    EXPECT_EQ(g_fwd.file, "a.cpp");
    EXPECT_EQ(g_fwd.line, 9);
    EXPECT_EQ(g_fwd.func, "fn");
    EXPECT_EQ(g_fwd.eno, 7);
    EXPECT_EQ(g_fwd.text, "v=3");
}

// With one of the two callbacks missing, neither level is delivered; with both set, a record leads
// to one call and not two.
TEST_F(Log2, LevelCallbacksNeedBoth)
{
    ctx->shell_on = 0;
    ctx->flags = 0;
    struct {
        bool low, high;
        int level;
        int calls;
    } rows[] = {
        {true, false, LOG2_ERR, 0}, {false, true, LOG2_INFO, 0}, {true, true, LOG2_WARN, 1}, {true, true, LOG2_NOTI, 1},
    };
    for (auto &r : rows) {
        ctx->cb_low = r.low ? record_cb : nullptr;
        ctx->cb_high = r.high ? record_cb : nullptr;
        g_cb_calls = 0;
        log2_printf(ctx, static_cast<uint32_t>(r.level), "t", "f", 1, "fn", "x");
        EXPECT_EQ(g_cb_calls, r.calls) << r.level;
    }
}

namespace {
log2_ctx *g_reentry_ctx;
// Starts at a value that neither outcome gives, so a nested call that never ran differs from a
// dropped one, which returns 0, and a written one, which returns 5.
std::atomic<int> g_inner{-9};
std::atomic<int> g_other{-9};
std::thread g_other_thread;
bool g_started = false;
void reentry_cb(int, const char *, const char *, int)
{
    if (g_started)
        return;
    // Set before the nested calls, because the other thread's record runs this callback again and
    // must return at once. A plain bool is enough: the write comes before the thread is created,
    // which orders it before that thread's read.
    g_started = true;
    g_inner = log2_printf(g_reentry_ctx, LOG2_INFO, "t", "f", 1, "fn", "inner");
    g_other_thread = std::thread([] { g_other = log2_printf(g_reentry_ctx, LOG2_INFO, "t", "f", 1, "fn", "other"); });
}
} // namespace

TEST_F(Log2, ReentryOnSameThreadDroppedOtherThreadWritten)
{
    ctx->flags = 0;
    ctx->cb_low = reentry_cb;
    ctx->cb_high = reentry_cb;
    g_reentry_ctx = ctx;
    stderr_capture cap;
    int outer = log2_printf(ctx, LOG2_INFO, "t", "f", 1, "fn", "outer");
    // The join has to come before take and the checks, so that the second line is written and
    // g_other holds its result. It is done here and not in the callback, which runs while the
    // outer call is still under way.
    g_other_thread.join();
    EXPECT_EQ(cap.take(), "outer\nother\n");
    EXPECT_EQ(outer, 5);
    EXPECT_EQ(g_inner.load(), 0);
    EXPECT_EQ(g_other.load(), 5);
    EXPECT_EQ(log2_get_busy(ctx), 0);
}

TEST_F(Log2, RecentLinesKeepNewestWholeLines)
{
    ctx->shell_on = 0;
    ctx->flags = 0;
    // A fixed seed gives the same line lengths on every run.
    std::mt19937 rng(12345);
    std::string all;
    for (int i = 0; i < 400; i++) {
        // At most 5 + 299 characters plus a newline, so each of these lines fits the 1023 bytes.
        // Three of the longest take 915; a fourth would make 1220 and push out the oldest.
        std::string msg = "l" + std::to_string(i) + ":" + std::string(rng() % 300, 'x');
        log2_printf(ctx, LOG2_INFO, "t", "f", 1, "fn", "%s", msg.c_str());
        all += msg + "\n";
        std::string recent = log2_get_last_msg(ctx);
        ASSERT_LE(recent.size(), 1023u);
        // a suffix of everything written that starts at a line start and
        // ends with the newest line
        ASSERT_GE(all.size(), recent.size());
        ASSERT_EQ(all.compare(all.size() - recent.size(), recent.size(), recent), 0) << i;
        size_t start = all.size() - recent.size();
        // Old text must be dropped by whole lines, so the kept part starts either at the very
        // beginning or just after a newline.
        ASSERT_TRUE(start == 0 || all[start - 1] == '\n') << i;
        ASSERT_GE(recent.size(), msg.size() + 1);
    }
    // A line that can never fit leaves the memory unchanged; so does RAW.
    std::string before = log2_get_last_msg(ctx);
    log2_printf(ctx, LOG2_INFO, "t", "f", 1, "fn", "%s", std::string(2000, 'y').c_str());
    log2_printf(ctx, LOG2_INFO | LOG_F_RAW, "t", "f", 1, "fn", "raw");
    EXPECT_EQ(before, log2_get_last_msg(ctx));
}

// The text is not a format, so "100% %s" comes out as it is. The result is 0 for a written line as
// well as a dropped one, unlike the length that log2_printf returns.
TEST_F(Log2, PutsTakesTheMessageUnchanged)
{
    ctx->flags = 0x04;
    stderr_capture cap;
    // Set although the first call lacks LOG_F_ERRNO, to show that no error text is added without
    // the flag.
    errno = ENOENT;
    int a = log2_puts(ctx, LOG2_INFO, "t", "f", 1, "fn", "100% %s");
    errno = ENOENT;
    int b = log2_puts(ctx, LOG2_ERR | LOG_F_ERRNO, "t", "f", 1, "fn", "x: ");
    int c = log2_puts(ctx, LOG2_VERB, "t", "f", 1, "fn", "dropped");
    EXPECT_EQ(cap.take(), "fn(): 100% %s\nfn(): x: No such file or directory\n");
    EXPECT_EQ(a, 0);
    EXPECT_EQ(b, 0);
    EXPECT_EQ(c, 0);
}

// The exit runs in a child, whose standard error must hold the complete line. LOG_F_NOEXIT and
// LOG_F_RAW each let a critical call return, and the raw one writes nothing.
TEST_F(Log2, CritExitsAfterItsLine)
{
    ctx->flags = 0;
    EXPECT_EXIT(log2_printf(ctx, LOG2_CRIT, "t", "f", 1, "fn", "fatal %d", 7), ::testing::ExitedWithCode(1),
                "^fatal 7\n$");
    stderr_capture cap;
    EXPECT_EQ(log2_printf(ctx, LOG2_CRIT | LOG_F_NOEXIT, "t", "f", 1, "fn", "goes on"), 7);
    EXPECT_EQ(log2_printf(ctx, LOG2_CRIT | LOG_F_RAW, "t", "f", 1, "fn", "raw"), 3);
    EXPECT_EQ(cap.take(), "goes on\n");
}

TEST(Log2Default, CreatedOnceByConcurrentFirstCalls)
{
    // In a child: the default logger is process-wide.
    EXPECT_EXIT(
        {
            std::atomic<int> go{0};
            std::vector<std::thread> th;
            std::vector<log2_ctx *> got(8);
            for (int i = 0; i < 8; i++)
                th.emplace_back([&, i] {
                    // Holds the threads until all eight have been started, so that their first
                    // calls overlap as closely as possible.
                    while (!go.load()) {
                    }
                    got[i] = log2_get(nullptr);
                });
            go = 1;
            for (auto &t : th)
                t.join();
            for (auto *p : got)
                if (p == nullptr || p != got[0])
                    _exit(2);
            _exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

// After shutdown each call returns -1, and even a critical one does not end the process. A second
// log2_exit still returns 0. The exit codes 2 to 7 tell which step failed, and the pattern allows
// no output but the first line.
TEST(Log2Default, ShutdownEndsEveryCall)
{
    EXPECT_EXIT(
        {
            log2_get(nullptr)->flags = 0;
            if (log2_printf(nullptr, LOG2_INFO, "t", "f", 1, "fn", "before") != 6)
                _exit(2);
            if (log2_exit(nullptr) != 0)
                _exit(3);
            if (log2_printf(nullptr, LOG2_INFO, "t", "f", 1, "fn", "after") != -1)
                _exit(4);
            if (log2_printf(nullptr, LOG2_CRIT, "t", "f", 1, "fn", "no exit") != -1)
                _exit(5);
            if (log2_puts(nullptr, LOG2_INFO, "t", "f", 1, "fn", "after") != -1)
                _exit(6);
            if (log2_exit(nullptr) != 0)
                _exit(7);
            _exit(0);
        },
        ::testing::ExitedWithCode(0), "^before\n$");
}

// Here the shutdown comes before any use of the default logger in this body, and a later log2_get
// must still not create one.
TEST(Log2Default, NoFreshLoggerAfterShutdown)
{
    EXPECT_EXIT(
        {
            log2_exit(nullptr);
            if (log2_default_peek() != nullptr || log2_get(nullptr) != nullptr)
                _exit(2);
            if (log2_printf(nullptr, LOG2_ERR, "t", "f", 1, "fn", "x") != -1)
                _exit(3);
            _exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

namespace {
// The two flags form a handshake: g_in_cb reports that the thread is inside the callback, and
// g_release lets it go on.
std::atomic<int> g_in_cb{0};
std::atomic<int> g_release{0};
void waiting_cb(int, const char *, const char *line, int)
{
    if (strstr(line, "slow") == nullptr)
        return;
    g_in_cb = 1;
    while (!g_release.load()) {
        struct timespec ts = {0, 1000000};
        nanosleep(&ts, nullptr);  // a cancellation point
    }
}

void cancel_inside_a_log_call()
{
    alarm(5);  // a blocked logger ends the child by SIGALRM
    // Static, so that the lambda can use it without a capture; pthread_create takes a plain
    // function pointer, to which only a lambda without captures converts.
    static log2_ctx *c = log2_new();
    c->flags = 0;
    c->cb_low = waiting_cb;
    c->cb_high = waiting_cb;
    pthread_t th;
    pthread_create(
        &th, nullptr,
        [](void *) -> void * {
            log2_printf(c, LOG2_INFO, "t", "f", 1, "fn", "slow");
            // If the cancel request did not take effect inside the log call, it does so here,
            // since pause is a cancellation point. Without the loop the thread could end normally
            // and the cancel would go untested.
            for (;;)
                pause();
            return nullptr;
        },
        nullptr);
    while (!g_in_cb.load())
        sched_yield();
    // Sent while the callback is still waiting and before it is released, so the request falls
    // inside the log call.
    pthread_cancel(th);
    g_release = 1;
    pthread_join(th, nullptr);
    // A lock left held by the cancelled thread would block this call until the alarm; a working
    // logger returns 5, the length of "after".
    _exit(log2_printf(c, LOG2_INFO, "t", "f", 1, "fn", "after") == 5 ? 0 : 2);
}
} // namespace

TEST(Log2Thread, CancelledInsideTheLogCallLeavesTheLoggerUsable)
{
    EXPECT_EXIT(cancel_inside_a_log_call(), ::testing::ExitedWithCode(0), "^slow\nafter\n$");
}

namespace {
int g_plug_eno = -1;
int plug_fwd(uint32_t, const char *, const char *, int, const char *, int eno, const char *, va_list)
{
    g_plug_eno = eno;
    return 0;
}
// Builds the va_list that log2_plug_vprintf takes from ordinary arguments.
int plug_v(uint32_t lf, int eno, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    int r = log2_plug_vprintf(lf, "t", "f", 1, "fn", eno, fmt, ap);
    va_end(ap);
    return r;
}
} // namespace

// errno is 9 and the argument is 5 in each row. Only the va_list form with LOG_F_ERRNO carries the
// argument; without the flag, or through log2_plug_printf, the record carries the 9.
TEST(Log2Plug, ErrnoOfTheModule)
{
    // The plug-in entries reach the default logger; its forward callback
    // shows the errno each record carries.
    log2_set_forward(nullptr, plug_fwd);
    struct {
        bool vform;
        uint32_t lf;
        int want;
    } rows[] = {
        {true, LOG2_ERR | LOG_F_ERRNO, 5},
        {true, LOG2_ERR, 9},
        {false, LOG2_ERR | LOG_F_ERRNO, 9},
    };
    for (auto &r : rows) {
        errno = 9;
        g_plug_eno = -1;
        if (r.vform)
            plug_v(r.lf, 5, "x");
        else
            log2_plug_printf(r.lf, "t", "f", 1, "fn", 5, "x");
        EXPECT_EQ(g_plug_eno, r.want) << r.vform << " " << r.lf;
    }
    // The default logger outlives this test, so the callback must be taken off again or later
    // records would go to it.
    log2_set_forward(nullptr, nullptr);
}

TEST(Log2ThreadName, SetsAndRemovesTheCallersLabel)
{
    // Runs in a thread of its own, so the label of the main thread stays as it was. The label goes
    // on after "lw_", so only the start is compared.
    std::thread([] {
        char buf[96];
        ASSERT_EQ(log2_set_thread_name("lw"), 0);
        std::string label = os_thread_name_get(buf, sizeof buf);
        EXPECT_EQ(label.rfind("lw_", 0), 0u) << label;
        ASSERT_EQ(log2_set_thread_name(nullptr), 0);
        label = os_thread_name_get(buf, sizeof buf);
        EXPECT_EQ(label.find("lw_"), std::string::npos) << label;
    }).join();
}
