/*
 * Checks the allocation layer: aligned blocks, the replaceable table of malloc, realloc and free,
 * the duplicating and formatting helpers, the safe_ forms that end the process, and the monotonic
 * clocks. Failures are provoked with a size that cannot be served, either directly or through a
 * replacement malloc that is switched on for one call. A failure is expected to return NULL and
 * leave two log lines, the message and the stack dump's. Cases that end the process run as death
 * tests in a child, so what they do to the table or the logger does not reach later tests.
 */
#include "roreri/env/os_malloc.h"

#include <gtest/gtest.h>
#include <time.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>

#include "liblog/log2.h"
#include "roreri/os/os_panic.h"
#include "support/log_capture.h"

namespace {

// No allocator can give this much; the default table logs the failure.
constexpr size_t k_huge = size_t(1) << 62;

TEST(os_malloc_align, aligned_blocks_keep_the_raw_block) {
    for (size_t align : {1u, 4u, 16u, 4096u}) {
        for (size_t size : {1u, 100u, 4097u}) {
            auto p = static_cast<unsigned char *>(os_malloc_align(size, align));
            ASSERT_NE(p, nullptr);
            EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % align, 0u) << align;
            void *raw;
            // The pointer to the raw block is stored right in front of the aligned one. It is read
            // with memcpy because with align 1 that place need not be aligned for a pointer.
            memcpy(&raw, p - sizeof(void *), sizeof(raw));
            auto r = static_cast<unsigned char *>(raw);
            // the block and the hidden pointer lie inside the raw block
            EXPECT_LE(r, p - sizeof(void *));
            // The upper bound is the room an aligned block can need: for size 100 and align 16
            // with 8-byte pointers, 100 + 15 + 8 = 123 bytes.
            EXPECT_LE(p + size, r + size + align - 1 + sizeof(void *));
            memset(p, 0xab, size);  // the sanitizer checks the bounds
            os_free_align(p);       // and that exactly the raw block is freed

            auto z = static_cast<unsigned char *>(os_malloc_align0(size, align));
            ASSERT_NE(z, nullptr);
            for (size_t i = 0; i < size; i++) ASSERT_EQ(z[i], 0) << i;
            os_free_align(z);
        }
    }
    os_free_align(nullptr);
    // Both a size far below 2 MiB and one that is no multiple of it must start on a 2 MiB
    // boundary.
    for (size_t size : {size_t(100), size_t(5) << 20}) {
        auto h = static_cast<unsigned char *>(os_malloc_huge(size));
        ASSERT_NE(h, nullptr);
        EXPECT_EQ(reinterpret_cast<uintptr_t>(h) % (size_t(2) << 20), 0u) << size;
        memset(h, 0xcd, size);
        os_free_align(h);
    }
    log_capture cap;
    // An alignment must be a power of two, so 3 and 0 are refused.
    EXPECT_EQ(os_malloc_align(10, 3), nullptr);
    EXPECT_EQ(os_malloc_align(10, 0), nullptr);
    EXPECT_EQ(os_malloc_align(SIZE_MAX - 8, 16), nullptr);  // the reserve overflows
}

TEST(os_malloc, default_table_logs_a_failure_once) {
    const struct {
        const char *name;
        std::function<bool()> call;
        const char *line;
    } cases[] = {
        {"malloc", [] { return os_malloc(k_huge) == nullptr; }, "size=4611686018427387904 malloc failed\n"},
        {"malloc0", [] { return os_malloc0(k_huge) == nullptr; }, "size=4611686018427387904 malloc failed\n"},
        {"calloc", [] { return os_calloc(k_huge, 1) == nullptr; }, "size=4611686018427387904 malloc failed\n"},
        {"realloc",
         [] {
             void *p = os_malloc(8);
             bool failed = os_realloc(p, k_huge) == nullptr;
             // A failed realloc does not free its argument, so the case has to, or the block would
             // leak.
             os_free(p);  // the old block stays valid
             return failed;
         },
         nullptr},
    };
    for (const auto &c : cases) {
        log_capture cap;
        EXPECT_TRUE(c.call()) << c.name;
        auto lines = cap.take();
        // Stops the test here if the count is off, because the checks below index both lines.
        ASSERT_EQ(lines.size(), 2u) << c.name << log_capture::join(lines);
        EXPECT_EQ(lines[0].level, LOG2_ERR);
        EXPECT_EQ(lines[0].tag, "pal");
        if (c.line != nullptr) {
            EXPECT_EQ(lines[0].text, c.line);
        } else {
            EXPECT_NE(lines[0].text.find(" size=4611686018427387904 realloc failed\n"), std::string::npos);
            // Searching backwards from position 0 can match at the start alone, so this is a test
            // for the prefix. The address differs from run to run, which is why this case has no
            // fixed line.
            EXPECT_EQ(lines[0].text.rfind("ptr=0x", 0), 0u) << lines[0].text;
        }
        EXPECT_EQ(lines[1].text, "[release no stack info]\n");
        EXPECT_EQ(lines[1].func, "pl_dump_stack");
    }
}

TEST(os_malloc, calloc_refuses_an_overflowing_product) {
    log_capture cap;
    EXPECT_EQ(os_calloc(SIZE_MAX / 2, 3), nullptr);
    // 2^33 * 2^33 = 2^66 wraps to 0 in 64 bits. Without the check for overflow, a tiny block would
    // pass for a huge one.
    EXPECT_EQ(os_calloc(size_t(1) << 33, size_t(1) << 33), nullptr);
    // A refused product never reaches the allocator, so nothing is logged, unlike a real failure.
    EXPECT_TRUE(cap.take().empty());
    auto p = static_cast<unsigned char *>(os_calloc(3, 5));
    ASSERT_NE(p, nullptr);
    for (int i = 0; i < 15; i++) EXPECT_EQ(p[i], 0);
    os_free(p);
}

// A replacement table whose malloc fails (through the default one, which
// logs) while t_fail is set.
pl_alloc_fns g_saved;
// Set per thread, so that allocations of other threads go on working while one thread tests a
// failure.
thread_local bool t_fail = false;
int g_fail_calls = 0;

void *failing_malloc(size_t size) {
    if (!t_fail) return g_saved.malloc(size);
    g_fail_calls++;
    // Setting bit 62 makes the request at least 2^62 bytes, so the saved malloc fails by itself
    // and takes its normal logging path.
    return g_saved.malloc(size | k_huge);
}

// Swaps the table for the life of the object. There is one g_saved, so two objects must not
// overlap: the second would save failing_malloc as the original, which would then call itself
// without end.
struct failing_table {
    failing_table() {
        g_saved = pl_alloc_table;
        pl_malloc_init(failing_malloc, g_saved.realloc, g_saved.free);
    }
    ~failing_table() { pl_malloc_init(g_saved.malloc, g_saved.realloc, g_saved.free); }
};

// Gives os_vasprintf the va_list it needs, so that tests can call it with plain arguments.
int vasprintf_of(char **out, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    int r = os_vasprintf(out, fmt, ap);
    va_end(ap);
    return r;
}

TEST(os_malloc, replaced_table_failures_reach_every_form) {
    failing_table ft;
    const struct {
        const char *name;
        std::function<bool()> call;
    } cases[] = {
        {"os_malloc", [] { return os_malloc(16) == nullptr; }},
        {"os_strdup", [] { return os_strdup("abc") == nullptr; }},
        {"os_strndup", [] { return os_strndup("abc", 2) == nullptr; }},
        {"os_memdup", [] { return os_memdup("abc", 3) == nullptr; }},
        {"os_vasprintf",
         [] {
             // Starts as a non-NULL value that is never dereferenced, to show that the failure
             // itself sets the pointer to NULL.
             char *p = reinterpret_cast<char *>(1);
             return vasprintf_of(&p, "%d", 42) == -1 && p == nullptr;
         }},
        {"os_malloc_align", [] { return os_malloc_align(64, 16) == nullptr; }},
        {"os_malloc_huge", [] { return os_malloc_huge(64) == nullptr; }},
    };
    for (const auto &c : cases) {
        log_capture cap;
        g_fail_calls = 0;
        // On for the one call, so that no allocation made by the checks around it fails or is
        // counted.
        t_fail = true;
        bool ok = c.call();
        t_fail = false;
        EXPECT_TRUE(ok) << c.name;
        // One failed request means that the helper does not retry and that writing the log lines
        // took no memory from the table.
        EXPECT_EQ(g_fail_calls, 1) << c.name;
        auto lines = cap.take();
        ASSERT_EQ(lines.size(), 2u) << c.name << log_capture::join(lines);
        EXPECT_NE(lines[0].text.find(" malloc failed\n"), std::string::npos) << c.name;
        EXPECT_EQ(lines[1].text, "[release no stack info]\n");
    }
}

TEST(os_malloc, failure_inside_the_logger_does_not_recurse) {
    // Without a forward callback the logger itself needs memory for the
    // failure's line; that second failure must neither log nor recurse.
    // The child starts afresh: the cases before it leave the logger holding
    // memory it would otherwise have to ask for.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The count must be at least 2, the request of os_strdup and one from the logger, and the
    // limit of 8 catches recursion. Status 3 reports a wrong result. The table is not restored
    // because the child exits here.
    EXPECT_EXIT(
        {
            log2_get(nullptr);
            g_saved = pl_alloc_table;
            pl_malloc_init(failing_malloc, g_saved.realloc, g_saved.free);
            t_fail = true;
            char *p = os_strdup("x");
            t_fail = false;
            exit(p == nullptr && g_fail_calls >= 2 && g_fail_calls <= 8 ? 0 : 3);
        },
        testing::ExitedWithCode(0), "vasprintf faild not msg");
}

TEST(os_malloc, pl_malloc_init_refuses_null) {
    const struct {
        pl_malloc_fn m;
        pl_realloc_fn r;
        pl_free_fn f;
        const char *expr;
    } cases[] = {
        {nullptr, realloc, free, "expr\\[m!=NULL\\]: assert failed"},
        {malloc, nullptr, free, "expr\\[r!=NULL\\]: assert failed"},
        {malloc, realloc, nullptr, "expr\\[f!=NULL\\]: assert failed"},
        {nullptr, nullptr, nullptr, "expr\\[m!=NULL\\]: assert failed"},
    };
    // The arguments are checked in the order m, r, f, so the case with three NULLs names m. The
    // brackets are escaped because the expected text is a regular expression.
    for (const auto &c : cases) {
        EXPECT_EXIT(
            {
                os_panic_install();
                pl_malloc_init(c.m, c.r, c.f);
            },
            testing::ExitedWithCode(254), c.expr);
    }
}

TEST(os_malloc, duplicates) {
    char *s = os_strdup("abc");
    EXPECT_STREQ(s, "abc");
    os_free(s);
    log_capture cap;
    EXPECT_EQ(os_strdup(nullptr), nullptr);
    EXPECT_TRUE(cap.take().empty());
    const struct {
        const char *text;
        size_t n;
        size_t len;
        const char *dup;
    } cases[] = {{"abcdef", 3, 3, "abc"}, {"ab", 5, 2, "ab"}, {"", 4, 0, ""}, {"abc", 0, 0, ""}};
    // The length is the smaller of n and the distance to the NUL: "abcdef" with 3 gives 3, "ab"
    // with 5 gives 2.
    for (const auto &c : cases) {
        EXPECT_EQ(os_strnlen(c.text, c.n), c.len);
        char *d = os_strndup(c.text, c.n);
        EXPECT_STREQ(d, c.dup);
        os_free(d);
    }
    const char raw[4] = {'w', 'x', 'y', 'z'};  // no NUL within n
    // With no NUL in the array, reading past n would leave its bounds.
    EXPECT_EQ(os_strnlen(raw, 4), 4u);
    auto m = static_cast<char *>(os_memdup(raw, 4));
    EXPECT_EQ(memcmp(m, raw, 4), 0);
    os_free(m);
    char *e = os_strdup_empty();
    EXPECT_STREQ(e, "");
    os_free(e);
}

TEST(os_malloc, strdup_of_a_huge_text_warns_and_copies) {
    std::string big(size_t(1) << 25, 'q');  // length + 1 = 2^25 + 1
    log_capture cap;
    char *d = os_strdup(big.c_str());
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(strlen(d), big.size());
    os_free(d);
    auto lines = cap.take();
    ASSERT_EQ(lines.size(), 2u);
    // 2^25 = 33554432, and the logged length counts the NUL, hence 33554433. The copy is still
    // made in full; the line is just a warning.
    EXPECT_EQ(lines[0].text, "len=33554433, str is too long, may invalid");
    EXPECT_EQ(lines[1].func, "pl_dump_stack");
    std::string edge(33554430, 'q');  // length + 1 = 2^25 - 1: no warning
    d = os_strdup(edge.c_str());
    os_free(d);
    EXPECT_TRUE(cap.take().empty());
}

// The error is logged for growing (8 to 64) and for shrinking (64 to 4), and the resized block is
// returned all the same.
TEST(os_malloc, realloc0_warns_on_every_call) {
    log_capture cap;
    auto p = static_cast<char *>(os_malloc(8));
    p = static_cast<char *>(os_realloc0(p, 64));
    ASSERT_NE(p, nullptr);
    p = static_cast<char *>(os_realloc0(p, 4));
    ASSERT_NE(p, nullptr);
    os_free(p);
    auto lines = cap.take();
    ASSERT_EQ(lines.size(), 2u);
    for (const auto &l : lines) {
        EXPECT_EQ(l.level, LOG2_ERR);
        EXPECT_EQ(l.text, "_realloc not support extend mem clear 0");
    }
}

TEST(os_malloc, vasprintf) {
    const struct {
        const char *fmt;
        const char *arg;
        int len;
    } cases[] = {{"%s", "", 0}, {"<%s>", "abc", 5}, {"%s", "x", 1}};
    // The result is the length without the NUL. An empty result still gives a block to free, not
    // NULL.
    for (const auto &c : cases) {
        char *p = nullptr;
        EXPECT_EQ(vasprintf_of(&p, c.fmt, c.arg), c.len);
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(strlen(p), static_cast<size_t>(c.len));
        os_free(p);
    }
    char *p = nullptr;
    EXPECT_EQ(os_asprintf(&p, "%d-%s", 7, "x"), 3);
    EXPECT_STREQ(p, "7-x");
    os_free(p);
}

// Installs a forward callback that drops each line and returns 0, so nothing of it shows up on
// stderr.
void quiet_forward_on() {
    log2_set_forward(nullptr, [](uint32_t, const char *, const char *, int, const char *, int, const char *,
                                 va_list) { return 0; });
}

TEST(safe_alloc, failures_end_with_status_1_whatever_the_logger_does) {
    // How the crit line is (not) handled: written, forwarded, filtered, after
    // the logger's shutdown.
    const std::function<void()> setups[] = {
        [] {},
        quiet_forward_on,
        [] { log2_get(nullptr)->level = 1; },
        [] { log2_exit(nullptr); },
    };
    const struct {
        const char *name;
        std::function<void()> call;
        const char *line;
    } cases[] = {
        {"strdup_null", [] { safe_strdup(nullptr); },
         "safe_strdup called with NULL which would have crashed strdup. Bailing out"},
        {"malloc", [] { safe_malloc(k_huge); }, "Failed to malloc 4611686018427387904 bytes of memory: .*Bailing out"},
        {"calloc", [] { safe_calloc(SIZE_MAX / 2, 3); }, "Failed to calloc [0-9]+-3 bytes of memory: .*Bailing out"},
        {"realloc", [] { safe_realloc(nullptr, k_huge); }, "Failed to realloc buffer to 4611686018427387904 bytes"},
    };
    for (const auto &c : cases) {
        // every way for the first case, written and forwarded for the others
        size_t n_setups = &c == &cases[0] ? std::size(setups) : 2;
        for (size_t s = 0; s < n_setups; s++) {
            // Status 7 shows that the call came back, which a safe_ form must not do on failure.
            // The text is checked for setup 0 alone, where the logger writes it; the empty pattern
            // matches any output.
            EXPECT_EXIT(
                {
                    setups[s]();
                    c.call();
                    exit(7);
                },
                testing::ExitedWithCode(1), s == 0 ? c.line : "")
                << c.name << " setup " << s;
        }
    }
}

TEST(safe_alloc, successes) {
    auto p = static_cast<unsigned char *>(safe_malloc(32));
    // safe_malloc hands out zeroed memory, unlike plain malloc.
    for (int i = 0; i < 32; i++) EXPECT_EQ(p[i], 0);
    p = static_cast<unsigned char *>(safe_realloc(p, 64));
    os_free(p);
    char *s = safe_strdup("abc");
    EXPECT_STREQ(s, "abc");
    os_free(s);
    char *t = nullptr;
    EXPECT_EQ(safe_asprintf(&t, "%s%d", "n", 5), 2);
    EXPECT_STREQ(t, "n5");
    os_free(t);
}

uint64_t mono_ns_now() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    // Widened before the multiplication, so that the product is computed in 64 bits whatever the
    // size of time_t.
    return uint64_t(ts.tv_sec) * 1000000000u + uint64_t(ts.tv_nsec);
}

TEST(os_mono, clocks_follow_the_monotonic_clock) {
    uint64_t before = mono_ns_now();
    uint64_t ns = os_mono_ns();
    uint64_t after = mono_ns_now();
    // Two direct readings enclose the tested one, so the check needs no tolerance for a slow
    // machine.
    EXPECT_LE(before, ns);
    EXPECT_LE(ns, after);
    uint64_t us = os_mono_us(), ms = os_mono_ms();
    // Dividing rounds down on both sides and so keeps the order: a reading of 1999999 ns allows
    // any value from 1 ms up.
    EXPECT_LE(before / 1000, us);
    EXPECT_LE(before / 1000000, ms);
    EXPECT_LE(us, mono_ns_now() / 1000);
    EXPECT_LE(ms, mono_ns_now() / 1000000);
    uint64_t last = os_mono_ms();
    for (int i = 0; i < 10000; i++) {
        uint64_t now = os_mono_ms();
        ASSERT_GE(now, last);
        last = now;
    }
}

TEST(os_mono, uptime_matches_proc) {
    double up = 0;
    std::ifstream("/proc/uptime") >> up;
    uint64_t ms = os_uptime_ms();
    // The uptime is in milliseconds but counts whole seconds, so the last three digits are 0. The
    // tolerance of 2 s covers that rounding and the time between the two readings.
    EXPECT_EQ(ms % 1000, 0u);
    EXPECT_NEAR(double(ms) / 1000.0, up, 2.0);
}

}  // namespace
