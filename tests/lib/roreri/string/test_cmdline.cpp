// Command lines: splitting against python3 subprocess.list2cmdline, joining
// at every buffer size, the first word and the input checks.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "roreri/string/str_cmdline.h"
#include "support/log_capture.h"

namespace {

// The table included below holds these rows, so the type has to come first. args lists the
// expected words without the closing NULL that the splitter also counts.
struct cmdline_case {
    const char *line;
    std::vector<std::string> args;
};
#include "cmdline_cases.inc"

// Splits in two passes, as a caller has to: the first call gets null arrays and only reports the
// sizes, the second fills arrays of that size. The count includes the closing NULL, so "prog a"
// counts 3 and two words are returned.
std::vector<std::string> split(const char *line, int *count_out = nullptr) {
    int count = -1;
    size_t size = 0;
    EXPECT_EQ(str_cmdline_to_argv(line, nullptr, nullptr, &count, &size), 0);
    // A failed first call would leave count at -1, and the vector constructor would throw on it.
    std::vector<char *> argv(count);
    // One guard byte beyond the counted size, filled with 'Z' to show an overrun.
    std::vector<char> storage(size + 1, 'Z');
    int count2 = -1;
    size_t size2 = 0;
    EXPECT_EQ(str_cmdline_to_argv(line, argv.data(), storage.data(), &count2, &size2), 0);
    EXPECT_EQ(count2, count) << line;  // the counting pass equals the filling pass
    EXPECT_EQ(size2, size) << line;
    EXPECT_EQ(storage[size], 'Z');     // nothing beyond the counted size
    EXPECT_EQ(argv[count - 1], nullptr);
    if (count_out) *count_out = count;
    std::vector<std::string> v;
    // Stops one short of count, because the last entry is NULL and cannot become a string.
    for (int i = 0; i + 1 < count; i++) v.push_back(argv[i]);
    return v;
}

TEST(Cmdline, ToArgvAgreesWithList2cmdline) {
    for (const auto &c : cmdline_cases) EXPECT_EQ(split(c.line), c.args) << "[" << c.line << "]";
}

// Backslashes matter only in front of a double quote: one makes the quote literal, two become one
// backslash and the quote still groups, and a\\b with no quote after it keeps both. Inside quotes
// a doubled quote gives one literal quote. Single quotes group too.
TEST(Cmdline, ToArgvEdgeCases) {
    const struct {
        const char *line;
        std::vector<std::string> args;
    } t[] = {
        {"prog a \"b c\" d", {"prog", "a", "b c", "d"}},
        {"prog a\\\"b", {"prog", "a\"b"}},
        {"prog a\\\\\"b c\" d", {"prog", "a\\b c", "d"}},
        {"prog \"a\"\"b\"", {"prog", "a\"b"}},
        {"prog 'x y'", {"prog", "x y"}},
        {"prog\tx\t\ty ", {"prog", "x", "y"}},
        {"\"c:\\my prog\" -v", {"c:\\my prog", "-v"}},
        {"prog a\\\\b", {"prog", "a\\\\b"}},
        {"", {""}},
    };
    for (const auto &c : t) EXPECT_EQ(split(c.line), c.args) << "[" << c.line << "]";
    int count = 0;
    split("", &count);
    // An empty line is one empty argument plus the closing NULL.
    EXPECT_EQ(count, 2);
    split("prog a \"b c\" d", &count);
    EXPECT_EQ(count, 5);
}

// Each argument is followed by a blank, the last one too, and only arguments with a blank inside
// are quoted here.
TEST(Cmdline, ArgvJoin) {
    char out[64];
    const char *two[] = {"a", "b c"};
    EXPECT_EQ(str_argv_join(2, const_cast<char **>(two), out, sizeof(out)), 0);
    EXPECT_STREQ(out, "a \"b c\" ");
    // At every size the result is the whole line or empty, never a line
    // that lost some of its arguments.
    const char *args[] = {"/usr/bin/zvdd", "if=/dev/sda", "of=my image.raw", "bs=1M"};
    // 50 characters, so the join first succeeds at size 51 with the terminator. The loop runs from
    // 1 to 52 and covers both sides of that limit.
    const std::string full = "/usr/bin/zvdd if=/dev/sda \"of=my image.raw\" bs=1M ";
    log_capture cap;
    for (size_t size = 1; size <= full.size() + 2; size++) {
        // The spare bytes past size stay 'Z' unless the join writes beyond the size it was given.
        std::vector<char> buf(size + 4, 'Z');
        int r = str_argv_join(4, const_cast<char **>(args), buf.data(), size);
        if (size > full.size()) {
            EXPECT_EQ(r, 0);
            EXPECT_EQ(std::string(buf.data()), full);
        } else {
            EXPECT_EQ(r, -1) << size;
            EXPECT_STREQ(buf.data(), "") << size;
        }
        EXPECT_EQ(buf[size], 'Z');
    }
}

// cut_first overwrites the separator after the first word with 0 and returns its address, so the
// rest starts one byte later. Quotes stay part of the word. NULL means there was nothing to cut,
// as with a line of one word or an unclosed quote.
TEST(Cmdline, FirstWord) {
    const struct {
        const char *line, *rest;  // rest NULL: no cut
        const char *first;
    } t[] = {
        {"prog a b", "a b", "prog"},
        {"\"my prog\" a", "a", "\"my prog\""},
        {"\"prog\"", nullptr, "\"prog\""},
        {"\"prog", nullptr, "\"prog"},
        {"prog", nullptr, "prog"},
        {"prog\tx", "x", "prog"},
    };
    for (const auto &c : t) {
        std::string s = c.line;
        // The cut writes into its input, so it gets a writable copy with its own terminator.
        std::vector<char> buf(s.begin(), s.end());
        buf.push_back(0);
        char *p = str_cmdline_cut_first(buf.data());
        if (!c.rest) {
            EXPECT_EQ(p, nullptr) << c.line;
            continue;
        }
        ASSERT_NE(p, nullptr) << c.line;
        EXPECT_EQ(*p, 0);
        EXPECT_STREQ(buf.data(), c.first);
        EXPECT_STREQ(p + 1, c.rest) << c.line;
    }
    char buf[8];
    EXPECT_STREQ(str_cmdline_get_first("prog -a", buf, sizeof(buf)), "prog");
    // The word is clipped to what fits: 7 characters and the terminator in 8 bytes.
    EXPECT_STREQ(str_cmdline_get_first("longprogram -a", buf, sizeof(buf)), "longpro");
    EXPECT_STREQ(str_cmdline_get_first("prog", buf, sizeof(buf)), "prog");
    char big[64];
    EXPECT_STREQ(str_cmdline_set_first("old -a b", "/new/x", big, sizeof(big)), "/new/x -a b");
    EXPECT_STREQ(str_cmdline_set_first("old", "/new/x", big, sizeof(big)), "/new/x");
}

// The empty string passes as digits and a NULL name passes as valid, so callers that need a value
// have to test for that themselves.
TEST(Cmdline, InputChecks) {
    EXPECT_EQ(str_is_digits(""), 1);
    EXPECT_EQ(str_is_digits("0123"), 1);
    EXPECT_EQ(str_is_digits("12a"), 0);
    EXPECT_EQ(str_is_digits("-1"), 0);
    EXPECT_EQ(str_has_multi_colon("host:80"), 0);
    EXPECT_EQ(str_has_multi_colon("::1"), 1);
    EXPECT_EQ(str_has_multi_colon("fe80::1:2"), 1);
    EXPECT_EQ(str_name_is_valid(nullptr), 1);
    EXPECT_EQ(str_name_is_valid("user"), 1);
    EXPECT_EQ(str_name_is_valid("us er"), 0);
    for (char c : std::string(";/\\\"'?:@# ")) {
        std::string s = std::string("a") + c;
        EXPECT_EQ(str_name_is_valid(s.c_str()), 0) << c;
        EXPECT_EQ(str_key_is_valid(s.c_str()), 0) << c;
    }
    // Names accept & and =, keys refuse both, and values refuse & but accept = and even ;.
    EXPECT_EQ(str_name_is_valid("a&b=c"), 1);
    EXPECT_EQ(str_key_is_valid("a&b"), 0);
    EXPECT_EQ(str_key_is_valid("a=b"), 0);
    EXPECT_EQ(str_key_is_valid("vol_idx"), 1);
    EXPECT_EQ(str_val_is_valid("a=b;c"), 1);
    EXPECT_EQ(str_val_is_valid("a&b"), 0);

    // Each flag bit switches on a check. Bit 0x01 refuses empty text: "" fails with 0x1f and
    // passes with 0x1e. "a b" passes with 0x1c, where the two lowest bits are clear. When several
    // checks are on, the message names the set that was hit.
    const struct {
        const char *text;
        unsigned flags;
        int want;
        const char *msg;
    } t[] = {
        {"", 0x1f, 0, "Can't be empty"},
        {"", 0x1e, 1, "untouched"},
        {"a=b", 0x1f, 0, "Can't Contain [&=]"},
        {"a b", 0x1f, 0, "Can't Contain [;/\\\"'?:@# ]"},
        {"a&b", 0x08, 0, "Can't Contain [&]"},
        {"a[1]", 0x10, 0, "Can't Contain [[]]"},
        {"a[1]", 0x0f, 1, "untouched"},
        {"a b", 0x1c, 1, "untouched"},
        {"plain", 0x1f, 1, "untouched"},
    };
    for (const auto &c : t) {
        // The preset text shows that a passing check leaves the message alone.
        char msg[STR_CHECK_MSG_SIZE] = "untouched";
        EXPECT_EQ(str_check_input(c.text, c.flags, msg), c.want) << c.text << " " << c.flags;
        EXPECT_STREQ(msg, c.msg) << c.text << " " << c.flags;
    }
}

}  // namespace
