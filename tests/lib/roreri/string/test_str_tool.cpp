#include "roreri/string/str_tool.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <string>

#include "roreri/os/os_panic.h"

namespace {

TEST(str_tool, is_space_matches_the_c_locale) {
    for (int c = -128; c < 256; c++) {
        int want = (c >= 0 && c < 128 && isspace(c)) ? 1 : 0;  // C locale
        EXPECT_EQ(str_is_space(c), want) << c;
    }
}

int is_x(int c) { return c == 'x'; }

TEST(str_tool, trims) {
    const struct {
        const char *in;
        int (*pred)(int);
        int extra;
        const char *out;
    } cases[] = {
        {"  a b \t\r\n", str_is_space, 0, "a b"},
        {"\v\f", str_is_space, 0, ""},
        {"", str_is_space, 0, ""},
        {"abc", str_is_space, 0, "abc"},
        {" a\xc3\xa9 ", str_is_space, 0, "a\xc3\xa9"},
        {" \xe9 ", str_is_space, 0, "\xe9"},
        {"x\xe9 x", str_is_space, 'x', "\xe9"},  // trailing blank and x, then stop at 0xe9
        {"--a--", nullptr, '-', "a"},
        {"xx-a-xx", is_x, '-', "a"},
        {"xx a xx", is_x, 0, " a "},
        {" a ", nullptr, 0, " a "},
    };
    for (const auto &c : cases) {
        char buf[64];
        strcpy(buf, c.in);
        EXPECT_EQ(str_trim_if(buf, c.pred, c.extra), buf);
        EXPECT_STREQ(buf, c.out) << c.in;
    }
    char b[16] = " \t hi \n";
    EXPECT_STREQ(str_trim(b), "hi");
    char hi[8] = "\xfe \xfe";  // a byte of 0x80 or above stops at both ends
    EXPECT_STREQ(str_trim(hi), "\xfe \xfe");
}

TEST(str_tool, get_head) {
    const struct {
        const char *in;
        size_t blen;
        const char *out;
    } cases[] = {
        {"short", 32, "short"},
        {"a\r\nb\nc\rd", 32, "abcd"},
        {"0123456789abcdefghijklmnopqrstuvwxyz", 32, "0123456789abcdefghijklmnopqrstu"},
        {"\r\n\r\n", 3, ""},
        {"abc", 1, ""},
    };
    for (const auto &c : cases) {
        char buf[64];
        memset(buf, 'Z', sizeof(buf));
        EXPECT_EQ(str_get_head(c.in, buf, c.blen), buf);
        EXPECT_STREQ(buf, c.out);
    }
    const struct {
        const char *expr;
        const char *in;
        bool buf;
        size_t blen;
    } bad[] = {{"info!=NULL", nullptr, true, 4}, {"buf!=NULL", "a", false, 4}, {"blen>0", "a", true, 0}};
    for (const auto &c : bad) {
        EXPECT_EXIT(
            {
                os_panic_install();
                char b[4];
                str_get_head(c.in, c.buf ? b : nullptr, c.blen);
                exit(5);
            },
            testing::ExitedWithCode(254), std::string("expr\\[") + c.expr + "\\]: assert failed");
    }
}

}  // namespace
