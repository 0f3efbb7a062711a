#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "roreri/env/os_malloc.h"
#include "roreri/string/str_tool.h"
#include "str_test_util.h"

namespace {

using strtest::LogCapture;

// In-place operations: one table of (operation, input, expected).
TEST(StrTool, InPlaceEdits)
{
    struct Case {
        const char *name;
        char *(*fn)(char *);
        const char *in;
        const char *want;
    } cases[] = {
        {"tolower", str_tolower, "AbC-\xC3\x89z", "abc-\xC3\x89z"},
        {"toupper", str_toupper, "aBc_9\xE9", "ABC_9\xE9"},
        {"trim_quote", str_trim_quote, "'\"\"a'b\"'", "a'b"},
        {"trim_quote all", str_trim_quote, "\"'", ""},
        {"rtrim_blank", str_rtrim_blank, "a \t\v\f", "a"},
        {"rtrim_blank keeps eol", str_rtrim_blank, "a \n ", "a \n"},
        {"strip_ends", str_strip_ends, "[ab]", "ab"},
        {"strip_ends two", str_strip_ends, "ab", ""},
        {"strip_ends one", str_strip_ends, "a", ""},
        {"reverse", str_reverse, "abc", "cba"},
        {"reverse even", str_reverse, "abcd", "dcba"},
        {"reverse one", str_reverse, "a", "a"},
        {"trim", str_trim, " \t x y\r\n", "x y"},
        {"trim high byte", str_trim, " a\xA0", "a\xA0"},
    };
    for (const auto &c : cases) {
        std::string buf(c.in);
        char *p = buf.data();
        EXPECT_EQ(c.fn(p), p) << c.name;
        EXPECT_STREQ(p, c.want) << c.name;
    }
}

TEST(StrTool, CharEdits)
{
    struct Case {
        const char *op;
        const char *in;
        const char *arg;
        const char *want;
    } cases[] = {
        {"trim_chr", "//a/b//", "/", "a/b"},   {"rtrim_set", "a.,;.,", ".,", "a.,;"},
        {"rtrim_chr", "x00", "0", "x"},        {"delchar", "a-b-c-", "-", "abc"},
        {"rdelchar", "a-b-c", "-", "a-bc"},    {"rdelchar", "abc", "-", "abc"},
        {"del_set", "a1b2c3", "123", "abc"},   {"del_list", "a1b2c3", "123", "abc"},
        {"squeeze", "a//b///c/", "/", "a/b/c/"}, {"cut_suffix", "disk.e01", ".e01", "disk"},
        {"cut_suffix", "disk.e01", ".E01", "disk.e01"}, {"cut_suffix", "e01", "x.e01", "e01"},
        {"strip_pair", "(ab)", "()", "ab"},
        {"strip_pair", "(ab]", "()", "(ab]"},  {"strip_pair", "(", "((", "("},
    };
    for (const auto &c : cases) {
        std::string buf(c.in);
        char *s = buf.data();
        std::string op = c.op;
        int ch = static_cast<unsigned char>(c.arg[0]);
        if (op == "trim_chr") str_trim_chr(s, ch);
        else if (op == "rtrim_set") str_rtrim_set(s, c.arg);
        else if (op == "rtrim_chr") str_rtrim_chr(s, ch);
        else if (op == "delchar") str_delchar(s, ch);
        else if (op == "rdelchar") str_rdelchar(s, ch);
        else if (op == "del_set") str_del_chr_set(s, c.arg);
        else if (op == "del_list") str_del_chr_list(s, c.arg);
        else if (op == "squeeze") str_squeeze_chr(s, ch);
        else if (op == "cut_suffix") str_cut_suffix(s, c.arg);
        else if (op == "strip_pair") str_strip_pair(s, c.arg[0], c.arg[1]);
        EXPECT_STREQ(s, c.want) << c.op << " " << c.in;
    }
}

TEST(StrTool, EraseAndDelStr)
{
    struct Case {
        const char *in;
        size_t pos, n;
        const char *want;
    } cases[] = {
        {"abcdef", 1, 2, "adef"}, {"abcdef", 4, 99, "abcd"}, {"abc", 3, 1, "abc"},
        {"abc", 99, 1, "abc"},    {"abc", 0, 0, "abc"},      {"abc", 0, 3, ""},
    };
    for (const auto &c : cases) {
        std::string a(c.in);
        EXPECT_STREQ(str_erase(a.data(), c.pos, c.n), c.want);
        char dst[16];
        EXPECT_STREQ(str_erase_copy(dst, c.in, c.pos, c.n), c.want);
    }
    char s[] = "one two one";
    EXPECT_EQ(str_del_str(s, "one"), 1);
    EXPECT_STREQ(s, " two one");
    EXPECT_EQ(str_del_str(s, "three"), 0);
    EXPECT_EQ(str_del_str(s, ""), 1);
    EXPECT_STREQ(s, " two one");
}

TEST(StrTool, Wipe)
{
    char s[] = "secret";
    str_wipe(s);
    EXPECT_EQ(std::string(s, 6), std::string(6, '\0'));
    EXPECT_EQ(str_wipe(nullptr), nullptr);
}

TEST(StrTool, Tests)
{
    EXPECT_TRUE(str_istart_with("AB cd", "ab "));
    EXPECT_FALSE(str_istart_with("[x", "{x"));  // '[' and '{' differ by 0x20 but are no letters
    EXPECT_FALSE(str_istart_with("a", "ab"));
    EXPECT_TRUE(str_start_with("abc", ""));
    EXPECT_FALSE(str_start_with("ab", "abc"));
    EXPECT_TRUE(str_end_with("a.e01", ".e01"));
    EXPECT_FALSE(str_end_with("e01", "a.e01"));
    EXPECT_TRUE(str_iend_with("A.VHDX", ".vhdx"));
    EXPECT_FALSE(str_iend_with("A.VHD@", ".vhd`"));
    EXPECT_TRUE(str_is_enclosed("[]", '[', ']'));
    EXPECT_FALSE(str_is_enclosed("]", ']', ']'));
    EXPECT_TRUE(str_is_all_chr("///", '/'));
    EXPECT_FALSE(str_is_all_chr("", '/'));
    EXPECT_FALSE(str_is_all_chr("//a", '/'));
    EXPECT_TRUE(str_is_quote('"') && str_is_quote('\'') && !str_is_quote('`'));
    EXPECT_EQ(str_is_chr_class("", 0), 1);
    EXPECT_EQ(str_is_chr_class("abZ", STR_CLASS_ALPHA), 1);
    EXPECT_EQ(str_is_chr_class("ab1", STR_CLASS_ALPHA), 0);
    EXPECT_EQ(str_is_chr_class("ab1", STR_CLASS_ALPHA | STR_CLASS_DIGIT), 1);
    EXPECT_EQ(str_is_chr_class("0fA", STR_CLASS_XDIGIT), 1);
    EXPECT_EQ(str_is_chr_class("0fg", STR_CLASS_XDIGIT), 0);
    EXPECT_EQ(str_is_chr_class("\xC3\xA9", STR_CLASS_ALPHA), 0);
}

TEST(StrTool, Search)
{
    const char *t = "a_b-c";
    EXPECT_EQ(str_chr_set(t, "-_"), t + 3);  // the set's order decides, not the position
    EXPECT_EQ(str_chr_set(t, "xy"), nullptr);
    const char *r = "a/b\\c";
    EXPECT_EQ(str_rchr_set(r, "/\\"), r + 3);
    EXPECT_EQ(str_rchr_set(r, "x"), nullptr);
    const char *n = "a.b.c";
    EXPECT_EQ(str_chr_nth(n, '.', 2), n + 3);
    EXPECT_EQ(str_chr_nth(n, '.', 3), nullptr);
    EXPECT_EQ(str_chr_nth(n, '.', 0), nullptr);
    EXPECT_EQ(str_count_chr(n, '.'), 2);
    EXPECT_EQ(str_count_chr_set("a,b;c", ",;"), 2);

    const char *h = "xAbCabc";
    EXPECT_EQ(str_istr(h, "abc"), h + 1);
    EXPECT_EQ(str_istr(h, ""), h);
    EXPECT_EQ(str_istr("ab", "abc"), nullptr);
    const char *rs = "abcabc";
    EXPECT_EQ(str_rstr(rs, "abc"), rs + 3);  // ends at the text's end
    EXPECT_EQ(str_rstr(rs, "abd"), nullptr);
    EXPECT_EQ(str_rstr("ab", "abc"), nullptr);

    const char *w = "a_xy xy2 xy";
    EXPECT_EQ(str_find_word(w, "xy"), w + 9);
    const char *w2 = "xy";
    EXPECT_EQ(str_find_word(w2, "xy"), w2);
    EXPECT_EQ(str_find_word("axy", "xy"), nullptr);
    EXPECT_EQ(str_find_word("xy", ""), nullptr);
    const char *w3 = "XYz XY";
    EXPECT_EQ(str_ifind_word(w3, "xy"), w3 + 4);

    EXPECT_EQ(str_in_list("b", "a,b,c", ','), 0);
    EXPECT_EQ(str_in_list("", "a,,c", ','), 0);
    EXPECT_EQ(str_in_list("B", "a,b,c", ','), -1);
    EXPECT_EQ(str_in_list("a,b", "a,b,c", ','), -1);

    const char zz[] = "if\0of\0bs\0";
    EXPECT_EQ(str_zz_index(zz, "bs"), 2);
    EXPECT_EQ(str_zz_index(zz, "if"), 0);
    EXPECT_EQ(str_zz_index(zz, "b"), -1);
    EXPECT_EQ(str_zz_index(zz, "BS"), -1);
    EXPECT_EQ(str_zz_index("", ""), -1);

    const char *b = "ab\tc";
    EXPECT_EQ(str_find_blank(b), b + 2);
    EXPECT_EQ(*str_find_blank("abc"), 0);
    const char *bom = "\xEF\xBB\xBFx";
    EXPECT_EQ(str_skip_utf8_bom(bom), bom + 3);
    const char *short_bom = "\xEF\xBB";
    EXPECT_EQ(str_skip_utf8_bom(short_bom), short_bom);
}

TEST(StrTool, SepStr)
{
    char s[] = "a::b::::c";
    char *cur = s;
    std::vector<std::string> got;
    while (cur != nullptr)
        got.push_back(str_sep_str(&cur, "::"));
    EXPECT_EQ(got, (std::vector<std::string>{"a", "b", "", "c"}));
    cur = nullptr;
    EXPECT_EQ(str_sep_str(&cur, "::"), nullptr);
    char t[] = "x";
    cur = t;
    EXPECT_EQ(str_sep_str(&cur, ""), nullptr);
}

TEST(StrTool, CtokAndCopyFromMem)
{
    char out[4];
    LogCapture cap;
    const char *s = "abcd,rest";
    EXPECT_EQ(str_ctok(s, ",", out, 4), nullptr);  // needs 5 bytes
    EXPECT_NE(cap.text().find("need_len=5 req_len=4 head=[abcd,rest]"), std::string::npos) << cap.text();
    char out5[5];
    EXPECT_EQ(str_ctok(s, ",;", out5, 5), s + 4);
    EXPECT_STREQ(out5, "abcd");
    EXPECT_EQ(*str_ctok("ab", ",", out5, 5), 0);
    EXPECT_STREQ(out5, "ab");

    char buf[4];
    size_t before = cap.count();
    EXPECT_STREQ(str_copy_from_mem(buf, 4, "ab\0z", 3), "ab");
    EXPECT_EQ(buf[2], 0);
    EXPECT_EQ(cap.count(), before);
    EXPECT_STREQ(str_copy_from_mem(buf, 4, "abcdef", 6), "abc");
    EXPECT_NE(cap.text().find("len >= bsize len=6 bsize=4"), std::string::npos);
}

TEST(StrTool, NewStrings)
{
    struct Case {
        char *got;
        const char *want;
    } cases[] = {
        {str_concat("ab", "cd"), "abcd"},   {str_concat("ab", nullptr), "ab"},
        {str_concat(nullptr, "x"), nullptr}, {str_append_chr_dup("ab", '/'), "ab/"},
        {str_append_chr_dup("ab", 0), nullptr}, {str_append_chr_dup(nullptr, 'x'), nullptr},
        {str_to_crlf("a\nb\rc\r\nd\n\r"), "a\r\nb\r\nc\r\nd\r\n\r\n"}, {str_to_crlf(""), ""},
    };
    for (auto &c : cases) {
        if (c.want == nullptr)
            EXPECT_EQ(c.got, nullptr);
        else
            EXPECT_STREQ(c.got, c.want);
        os_free(c.got);
    }
}

// Every buffer size from 1 to length + 2, with and without a terminator in
// the buffer.
TEST(StrTool, AddChrNotExistTailAllSizes)
{
    LogCapture cap;
    const std::string text = "abc";
    for (size_t size = 1; size <= text.size() + 2; size++) {
        std::vector<char> buf(size + 4, 'Z');
        memcpy(buf.data(), text.c_str(), std::min(size, text.size() + 1));  // maybe unterminated
        int r = str_add_chr_not_exist_tail(buf.data(), size, '\n');
        if (size < 2) {
            EXPECT_EQ(r, -1);
            EXPECT_NE(cap.text().find("expr[len+1 <= slen || slen >= 2]: chk_assert failed"), std::string::npos);
            continue;
        }
        EXPECT_EQ(r, 0);
        std::string got(buf.data());
        ASSERT_LT(got.size(), size) << size;  // terminated inside the buffer
        EXPECT_EQ(buf[size], 'Z');             // nothing written behind it
        std::string want = text.substr(0, std::min(text.size(), size - 1));
        if (want.size() + 1 == size)
            want.back() = '\n';
        else
            want += '\n';
        EXPECT_EQ(got, want) << size;
    }
    char e[2] = "";
    EXPECT_EQ(str_add_chr_not_exist_tail(e, 2, '/'), 0);
    EXPECT_STREQ(e, "/");
    char s[8] = "a/";
    EXPECT_EQ(str_add_chr_not_exist_tail(s, 8, '/'), 0);
    EXPECT_STREQ(s, "a/");
}

TEST(StrTool, PrependAndRejoin)
{
    char b[8] = "def";
    EXPECT_EQ(str_prepend(b, sizeof(b), "abc"), 0);
    EXPECT_STREQ(b, "abcdef");
    LogCapture cap;
    EXPECT_EQ(str_prepend(b, sizeof(b), "xy"), 0);  // 9 bytes needed
    EXPECT_STREQ(b, "");
    char c[8] = "ab";
    EXPECT_EQ(str_prepend(c, 3, "xyz"), 0);  // the prefix alone does not fit
    EXPECT_STREQ(c, "");

    char r1[] = "a,b,,c";
    EXPECT_STREQ(str_rejoin(r1, ","), "a,b,,c");
    char r2[] = "a;b";
    EXPECT_STREQ(str_rejoin(r2, ",;"), "a,;");  // no longer than the old text
}

TEST(StrTool, CmpShowDbgStopsAtShorter)
{
    LogCapture cap;
    EXPECT_EQ(str_cmp_show_dbg("abcdef", "abX"), 0);
    ASSERT_EQ(cap.count(), 1u);
    EXPECT_EQ(cap.lines()[0], "off=2 c=X\n");
}

TEST(StrTool, VersionNumbers)
{
    EXPECT_EQ(str_ver_to_u64("1.2.3.4"), 0x0001000200030004ull);
    EXPECT_EQ(str_ver_to_u64("1.2"), 0x0001000200000000ull);
    EXPECT_EQ(str_ver_to_u64("0.9"), 0u);
    EXPECT_EQ(str_ver_to_u64("1.2.3.4.5"), 0u);
    EXPECT_EQ(str_ver_to_u64("1..3"), 0x0001000000030000ull);
    EXPECT_EQ(str_ver_to_u64("1.65537"), 0x0001000000000000ull | (65537ull << 32));  // spills left
    EXPECT_EQ(str_ver_cmp("1.10", "1.9"), 1);
    EXPECT_EQ(str_ver_cmp("1.9", "1.10"), -1);
    EXPECT_EQ(str_ver_cmp("2.0.1", "2.0.1.0"), 0);
}

// Dotted versions order as sort -V orders them.
TEST(StrTool, VersionOrderMatchesSortV)
{
    strtest::Rng rng(7);
    std::vector<std::string> vers;
    for (int i = 0; i < 60; i++) {
        int parts = 1 + static_cast<int>(rng.next() % 4);
        std::string v = std::to_string(1 + rng.next() % 20);
        for (int k = 1; k < parts; k++)
            v += "." + std::to_string(rng.next() % 300);
        vers.push_back(v);
    }
    std::string input;
    for (const auto &v : vers)
        input += v + "\n";
    auto sorted = strtest::split_lines(strtest::run("LC_ALL=C sort -V", input));
    ASSERT_EQ(sorted.size(), vers.size());
    for (size_t i = 1; i < sorted.size(); i++) {
        // Equal numbers (1.2 and 1.2.0) may stand in either order.
        EXPECT_LE(str_ver_cmp(sorted[i - 1].c_str(), sorted[i].c_str()), 0) << sorted[i - 1] << " " << sorted[i];
    }
}

TEST(StrToolDeath, HardAssertions)
{
    EXPECT_DEATH(str_rdelchar(nullptr, 'a'), "expr\\[str!=NULL\\]: assert failed");
    EXPECT_DEATH(str_istr(nullptr, "a"), "expr\\[pstr!=NULL\\]: assert failed");
    EXPECT_DEATH(str_istr("a", nullptr), "expr\\[psubstr!=NULL\\]: assert failed");
    EXPECT_DEATH(str_rstr("a", nullptr), "expr\\[src\\]: assert failed");
}

}  // namespace
