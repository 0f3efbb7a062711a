/*
 * Checks the bounded copy, append and printf helpers for what they return, what they leave in the
 * buffer and what they log. Strict copies and appends that don't fit empty the buffer, set errno
 * and log two lines, while the truncating forms cut the text in silence. The formatted append
 * differs by keeping the old text when it fails. Misuse such as a NULL pointer must end the
 * process, so those calls run in a child process whose exit code and output are examined. Log
 * lines are captured by an object that has to exist before the call under test.
 */
#include "roreri/string/str_safe.h"

#include <gtest/gtest.h>
#include <sys/mman.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>

#include "roreri/os/os_panic.h"
#include "support/log_capture.h"

namespace {

// The needed size counts the terminator, so "abcd" copied into 4 bytes reports 5.
std::string report(size_t size, size_t need, const char *head) {
    return "buf_size=" + std::to_string(size) + " need_size=" + std::to_string(need) + " head=[" + head + "]\n";
}

// One row: an operation on a buffer of `size` bytes that starts as `init`.
struct edge_case {
    const char *name;
    size_t size;
    const char *init;
    std::function<int(char *, size_t)> op;
    int result;
    // A std::string with its own length lets a row expect bytes after an embedded NUL, as in the
    // "a\0b" copy.
    std::string buf;   // text left in the buffer (may hold NULs)
    size_t need;       // need_size of the report; 0: no report, errno untouched
    const char *head;  // head of the report
};

// A width the C library refuses; volatile keeps the compiler from judging it.
const char *volatile k_bad_fmt = "%2147483648d";

// The first 31 bytes end after "and a third ". Dropping one CR and two LF from them leaves the 28
// characters that the last row expects as head.
const std::string k_long_src = "line one\r\nline two\nand a third line that is long";

// An append reports the size of the joined text: "ab" plus "cd" plus the terminator is 5. The head
// shows the source from its start and isn't cut to the count, so appending 2 bytes of "cdef" still
// reports "cdef". Copying a buffer onto itself returns before the size is judged, which is why
// that row may pass size 0.
const edge_case k_edges[] = {
    {"copy fits", 4, "", [](char *d, size_t s) { return str_safecopy(d, s, "abc"); }, 0, "abc", 0, ""},
    {"copy overflow", 4, "zz", [](char *d, size_t s) { return str_safecopy(d, s, "abcd"); }, 34, "", 5, "abcd"},
    {"copy empty", 1, "q", [](char *d, size_t s) { return str_safecopy(d, s, ""); }, 0, "", 0, ""},
    {"copy trunc", 4, "", [](char *d, size_t s) { return str_safecopy_trunc(d, s, "abcd"); }, 0, "abc", 0, ""},
    {"copy trunc len", 4, "", [](char *d, size_t s) { return str_safecopy_trunc_len(d, s, "abcd"); }, 3, "abc", 0,
     ""},
    {"copy trunc len fits", 8, "", [](char *d, size_t s) { return str_safecopy_trunc_len(d, s, "ab"); }, 2, "ab", 0,
     ""},
    {"copy to itself, size 0", 0, "self", [](char *d, size_t s) { return str_safecopy(d, s, d); }, 0, "self", 0, ""},
    {"ncopy needs n+1", 3, "", [](char *d, size_t s) { return str_safencopy(d, s, "abc", 3); }, 34, "", 4, "abc"},
    {"ncopy fits", 4, "", [](char *d, size_t s) { return str_safencopy(d, s, "abcdef", 3); }, 0, "abc", 0, ""},
    {"ncopy keeps NULs", 4, "", [](char *d, size_t s) { return str_safencopy(d, s, "a\0b", 3); }, 0,
     std::string("a\0b", 3), 0, ""},
    {"cat fits", 5, "ab", [](char *d, size_t s) { return str_safecat(d, s, "cd"); }, 0, "abcd", 0, ""},
    {"cat overflow empties all", 4, "ab", [](char *d, size_t s) { return str_safecat(d, s, "cd"); }, 34, "", 5,
     "cd"},
    {"cat trunc", 4, "ab", [](char *d, size_t s) { return str_safecat_trunc(d, s, "cd"); }, 0, "abc", 0, ""},
    {"cat into full buffer trunc", 3, "ab", [](char *d, size_t s) { return str_safecat_trunc(d, s, "cd"); }, 0, "ab",
     0, ""},
    {"ncat fits", 5, "ab", [](char *d, size_t s) { return str_safencat(d, s, "cdef", 2); }, 0, "abcd", 0, ""},
    {"ncat overflow", 4, "ab", [](char *d, size_t s) { return str_safencat(d, s, "cdef", 2); }, 34, "", 5, "cdef"},
    {"cat chr", 4, "ab", [](char *d, size_t s) { return str_safecat_chr(d, s, 'x'); }, 0, "abx", 0, ""},
    {"cat chr overflow", 3, "ab", [](char *d, size_t s) { return str_safecat_chr(d, s, 'x'); }, 34, "", 4, "x"},
    {"head drops CR LF, 31 bytes", 8, "",
     [](char *d, size_t s) { return str_safecopy(d, s, k_long_src.c_str()); }, 34, "", k_long_src.size() + 1,
     "line oneline twoand a third "},
};

TEST(str_safe, edge_cases) {
    for (const auto &c : k_edges) {
        char mem[64];
        // The filler makes a missing terminator or a stray write visible, since untouched stack
        // bytes could happen to be zero.
        memset(mem, 'Z', sizeof(mem));
        strcpy(mem, c.init);
        log_capture cap;
        // An arbitrary value that a successful call must leave in errno.
        errno = 4242;
        int r = c.op(mem, c.size);
        // errno is read at once, before the capture or the checks can make library calls that
        // change it.
        int eno = errno;
        auto lines = cap.take();
        EXPECT_EQ(r, c.result) << c.name;
        // Comparing by length rather than up to the first NUL is what makes the embedded-NUL row
        // meaningful.
        EXPECT_EQ(std::string(mem, c.buf.size()), c.buf) << c.name;
        EXPECT_EQ(mem[c.buf.size()], '\0') << c.name;
        if (c.need == 0) {
            EXPECT_EQ(eno, 4242) << c.name;
            EXPECT_TRUE(lines.empty()) << c.name << log_capture::join(lines);
        } else {
            EXPECT_EQ(eno, ERANGE) << c.name;
            // Stops the test if a line is missing, because both are indexed below.
            ASSERT_EQ(lines.size(), 2u) << c.name << log_capture::join(lines);
            EXPECT_EQ(lines[0].level, LOG2_ERR);
            EXPECT_EQ(lines[0].tag, "pal");
            EXPECT_EQ(lines[0].text, report(c.size, c.need, c.head)) << c.name;
            EXPECT_EQ(lines[1].level, LOG2_ERR);
            EXPECT_EQ(lines[1].func, "pl_dump_stack");
            EXPECT_EQ(lines[1].text, "[release no stack info]\n");
        }
        // nothing is written past the buffer
        for (size_t i = c.size; i < sizeof(mem) && i >= strlen(c.init) + 1; i++) ASSERT_EQ(mem[i], 'Z') << c.name;
    }
}

TEST(str_safe, sprintf_overflow) {
    char buf[4];
    log_capture cap;
    // The strict form returns the full length, 5, though the buffer ends up empty, so a caller
    // detects overflow by comparing the result with the size.
    EXPECT_EQ(str_sprintf_s(buf, sizeof(buf), "%d", 12345), 5);
    EXPECT_STREQ(buf, "");
    auto lines = cap.take();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].text, "buf_size=4 need_size=6 fmt=[%d]\n");
    EXPECT_EQ(lines[1].func, "pl_dump_stack");
    // The loose form returns what it stored: three digits plus the terminator fill the 4 bytes.
    EXPECT_EQ(str_sprintf_s2(buf, sizeof(buf), "%d", 12345), 3);
    EXPECT_STREQ(buf, "123");
    EXPECT_TRUE(cap.take().empty());
}

// The C library's snprintf is the oracle for the counts and texts.
TEST(str_safe, printf_forms_match_snprintf) {
    const struct {
        const char *fmt;
        int i;
        const char *s;
        double d;
    } cases[] = {
        {"%d|%s|%.2f", -17, "text", 3.14159}, {"%08x %s %g", 0xbeef, "", 1e10}, {"[%5d] [%-6s] %e", 42, "ab", -0.5},
        {"%s%s", 0, "long text that needs room", 0.0},
    };
    for (const auto &c : cases) {
        // Size 1 has room for the terminator alone. The first row formats to "-17|text|3.14", 13
        // characters, so 12 overflows and 200 fits.
        for (size_t size : {1u, 5u, 12u, 200u}) {
            char want[256];
            // snprintf returns the length of the uncut text and stores the cut one, so this single
            // call gives the expected values for both forms.
            int n = snprintf(want, size, c.fmt, c.i, c.s, c.d);
            ASSERT_GE(n, 0);
            char got[256];
            log_capture cap;
            int strict = str_sprintf_s(got, size, c.fmt, c.i, c.s, c.d);
            EXPECT_EQ(strict, n) << c.fmt << " " << size;
            EXPECT_STREQ(got, static_cast<size_t>(n) < size ? want : "") << c.fmt << " " << size;
            int loose = str_sprintf_s2(got, size, c.fmt, c.i, c.s, c.d);
            // On overflow the count is the stored length: with size 5 the first row leaves "-17|"
            // and returns 4.
            EXPECT_EQ(loose, static_cast<size_t>(n) < size ? n : static_cast<int>(size) - 1);
            EXPECT_STREQ(got, want);
            // The capture spans both calls, so the two lines on overflow come from the strict one
            // and the loose one adds none.
            EXPECT_EQ(cap.take().size(), static_cast<size_t>(n) < size ? 0u : 2u);
        }
    }
}

TEST(str_safe, sprintf_format_failure) {
    char buf[16] = "old";
    const char *fmt = k_bad_fmt;
    log_capture cap;
    // The width is one above INT_MAX, so the C library reports an error instead of a length. The
    // old text is lost here, whereas strcat_printf keeps it.
    int r = str_sprintf_s(buf, sizeof(buf), fmt, 1);
    EXPECT_LT(r, 0);
    EXPECT_STREQ(buf, "");
    auto lines = cap.take();
    ASSERT_EQ(lines.size(), 2u);
    // Only the start of the line is compared, since the error number and what follows it are left
    // open.
    EXPECT_EQ(lines[0].text.rfind("buf_size=16 fmt=[%2147483648d] eno=[", 0), 0u) << lines[0].text;
}

TEST(str_safe, strcat_printf) {
    const struct {
        const char *name;
        size_t size;
        const char *init;
        // Selects strcat_printf when true and strcat_printf2 when false.
        bool strict;
        const char *arg;
        int result;  // INT_MIN: "not below size"
        const char *text;
        // Counts captured log lines: a strict overflow writes two, a loose cut writes none.
        size_t lines;
    } cases[] = {
        {"fits", 8, "ab", true, "cd", 4, "abcd", 0},
        {"fits loose", 8, "ab", false, "cd", 4, "abcd", 0},
        {"overflow keeps the old text", 8, "ab", true, "cdefghij", INT_MIN, "ab", 2},
        {"overflow loose cuts", 8, "ab", false, "cdefghij", 7, "abcdefg", 0},
        {"no room loose", 8, "abcdefg", false, "x", 7, "abcdefg", 0},
        {"no room strict", 8, "abcdefg", true, "x", INT_MIN, "abcdefg", 2},
        {"empty append", 8, "abcdefg", true, "", 7, "abcdefg", 0},
    };
    for (const auto &c : cases) {
        char buf[32];
        strcpy(buf, c.init);
        log_capture cap;
        int r = c.strict ? strcat_printf(buf, c.size, "%s", c.arg) : strcat_printf2(buf, c.size, "%s", c.arg);
        // For a strict overflow only the lower bound is fixed: the result must not look like a
        // length that fitted.
        if (c.result == INT_MIN)
            EXPECT_GE(r, static_cast<int>(c.size)) << c.name;
        else
            EXPECT_EQ(r, c.result) << c.name;
        // A buffer of 8 that holds 7 letters has room for the terminator alone. Appending nothing
        // then succeeds with 7, and appending "x" leaves the text as it was in both forms.
        EXPECT_STREQ(buf, c.text) << c.name;
        EXPECT_EQ(cap.take().size(), c.lines) << c.name;
    }
    // the text already there does not leave room: -1, nothing written
    char full[4] = {'a', 'b', 'c', 'd'};
    EXPECT_EQ(strcat_printf(full, sizeof(full), "%s", "x"), -1);
    EXPECT_EQ(strcat_printf2(full, sizeof(full), "%s", "x"), -1);
    EXPECT_EQ(memcmp(full, "abcd", 4), 0);
    char buf[8] = "abc";
    // The terminator sits at index 3, just outside the given size, so the text counts as
    // unterminated even though the array itself is larger.
    EXPECT_EQ(strcat_printf2(buf, 3, "%s", "x"), -1);
    // a failing format: the old text stays, -1
    char fbuf[16] = "keep";
    const char *bad = k_bad_fmt;
    {
        log_capture cap;
        EXPECT_EQ(strcat_printf(fbuf, sizeof(fbuf), bad, 1), -1);
    }
    EXPECT_STREQ(fbuf, "keep");
}

TEST(str_safe, misuse_ends_the_process_with_254) {
    const struct {
        const char *name;
        std::function<void()> call;
        // This is matched as a regular expression, hence the escaped parentheses.
        const char *line;
    } cases[] = {
        {"null dst", [] { str_safecopy(nullptr, 4, "a"); }, "\\(dest\\) != NULL && \\(size\\) > 0"},
        {"size 0", [] { char b[4]; str_safecopy(b, 0, "a"); }, "\\(dest\\) != NULL && \\(size\\) > 0"},
        {"null src", [] { char b[4] = "x"; str_safecopy(b, 4, nullptr); }, "\\(src\\) != NULL"},
        {"cat null dst", [] { str_safecat(nullptr, 4, "a"); }, "\\(dest\\) != NULL && \\(size\\) > 0"},
        {"cat null src", [] { char b[4] = "x"; str_safecat(b, 4, nullptr); }, "\\(src\\) != NULL"},
        {"cat unterminated", [] { char b[4] = {'a', 'b', 'c', 'd'}; str_safecat(b, 4, "x"); },
         "\\(\"String is not null terminated\" && 0\\)"},
        {"sprintf null", [] { str_sprintf_s(nullptr, 4, "%d", 1); }, "\\(dest\\) != NULL && \\(size\\) > 0"},
        {"strcat_printf size 0", [] { char b[4] = ""; strcat_printf(b, 0, "%d", 1); },
         "\\(dest\\) != NULL && \\(size\\) > 0"},
    };
    for (const auto &c : cases) {
        // The child installs the panic handling before the call. If the call returns after all,
        // exit(5) gives a code other than 254 and the row fails.
        EXPECT_EXIT(
            {
                os_panic_install();
                c.call();
                exit(5);
            },
            testing::ExitedWithCode(254), std::string("expr\\[_Expr_val\\]: ") + c.line)
            << c.name;
    }
}

}  // namespace

namespace {

// A NULL source or an unterminated text empties the destination before the
// process stops; the destination lives in memory shared with the child.
TEST(str_safe, misuse_empties_the_destination_first) {
    const struct {
        const char *name;
        // The size is fixed in each lambda. The unterminated row passes 4 for a text of seven
        // letters, so no NUL lies within the size.
        void (*call)(char *);
    } cases[] = {
        {"copy null src", [](char *d) { str_safecopy(d, 8, nullptr); }},
        {"cat null src", [](char *d) { str_safecat(d, 8, nullptr); }},
        {"cat unterminated", [](char *d) { str_safecat(d, 4, "x"); }},
    };
    // A shared mapping is needed because the child's writes to ordinary memory would go to its own
    // copy and never reach the parent.
    auto shared = static_cast<char *>(mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
    ASSERT_NE(shared, MAP_FAILED);
    for (const auto &c : cases) {
        // Each round starts from the same seven letters and terminator, since the previous child
        // changed the first byte.
        memcpy(shared, "abcdefg", 8);
        EXPECT_EXIT(
            {
                os_panic_install();
                c.call(shared);
                exit(5);
            },
            testing::ExitedWithCode(254), "_Expr_val")
            << c.name;
        // Emptying means writing one NUL at the front; the remaining letters must still be there,
        // as the next check shows.
        EXPECT_EQ(shared[0], '\0') << c.name;
        EXPECT_EQ(memcmp(shared + 1, "bcdefg", 7), 0) << c.name;
    }
    munmap(shared, 4096);
}

}  // namespace
