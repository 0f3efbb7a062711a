/*
 * Checks functions that rewrite text: replacing substrings and characters, adding and removing
 * quotes, and quoting for a shell. Many of them write to a buffer given with its size, and the
 * tests probe the sizes around the exact need. Fixed tables pin the special cases. Generated
 * inputs are then compared with what Python's replace and a real sh make of the same data, passed
 * through as lines of text.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "roreri/env/os_malloc.h"
#include "roreri/string/str_buf.h"
#include "roreri/string/str_edit.h"
#include "support/alloc_hook.h"
#include "str_test_util.h"

namespace {

using strtest::LogCapture;

TEST(StrEdit, ReplaceTable)
{
    struct Case {
        const char *text, *old, *rep;
        // The largest number of replacements, where 0 means no limit: "abab" with n = 1 gives
        // "xab". Matches are taken from the left without overlap, so "aaaa" holds "aa" twice, and
        // inserted text is not searched again.
        size_t n;
        const char *want;
    } cases[] = {
        {"aaaa", "aa", "b", 0, "bb"},     {"abab", "ab", "x", 1, "xab"},  {"abab", "ab", "", 0, ""},
        {"abc", "x", "yy", 0, "abc"},     {"a.b.c", ".", "::", 0, "a::b::c"}, {"", "a", "b", 0, ""},
        {"abab", "ab", "abab", 5, "abababab"},
    };
    for (const auto &c : cases) {
        // A null output with size 0 asks for an allocated result, which the caller frees.
        char *r = str_replace_imp(c.text, c.old, c.rep, c.n, nullptr, 0);
        EXPECT_STREQ(r, c.want) << c.text;
        os_free(r);
    }
    EXPECT_EQ(str_replace_all("abc", "", "x"), nullptr);  // an empty old text is refused
    char out[8];
    EXPECT_EQ(str_replace_imp("abc", "", "x", 0, out, sizeof(out)), nullptr);
}

// str_replace_* agree with python3 str.replace(old, new, count); sized
// outputs take the result only with room for its NUL.
TEST(StrEdit, ReplaceMatchesPython)
{
    strtest::Rng rng(21);
    struct Case {
        std::string text, old, rep;
        size_t n;
    };
    std::vector<Case> cases;
    std::string input;
    for (int i = 0; i < 200; i++) {
        Case c{rng.word("aab", 10), rng.word("ab", 3), rng.word("abc", 3), rng.next() % 4};
        // Python accepts an empty old text and inserts the new one between the characters, while
        // str_replace_imp refuses it, so such cases cannot be compared.
        if (c.old.empty())
            c.old = "a";
        cases.push_back(c);
        // The fields are joined by commas, which works because none of the word alphabets contains
        // one.
        input += c.text + "," + c.old + "," + c.rep + "," + std::to_string(c.n) + "\n";
    }
    // Python replaces nothing for a count of 0, so the script maps 0 to -1, its value for no
    // limit. The [:-1] drops the empty piece after the last newline.
    auto want = strtest::split_lines(strtest::python(
        "import sys\n"
        "for line in sys.stdin.read().split('\\n')[:-1]:\n"
        "    t, o, r, n = line.split(',')\n"
        "    n = int(n)\n"
        "    print(t.replace(o, r, n if n > 0 else -1))\n",
        input));
    ASSERT_EQ(want.size(), cases.size());
    for (size_t i = 0; i < cases.size(); i++) {
        const Case &c = cases[i];
        char *r = str_replace_imp(c.text.c_str(), c.old.c_str(), c.rep.c_str(), c.n, nullptr, 0);
        EXPECT_EQ(std::string(r), want[i]) << c.text << " " << c.old << " " << c.rep << " " << c.n;
        os_free(r);
        size_t need = want[i].size() + 1;
        // One byte too few must give null and the exact size must work. The extra byte at the end
        // of buf shows a write past the given size.
        for (size_t size : {need - 1, need}) {
            std::vector<char> buf(size + 1, 'Z');
            char *b = str_replace_imp(c.text.c_str(), c.old.c_str(), c.rep.c_str(), c.n, buf.data(), size);
            if (size < need)
                EXPECT_EQ(b, nullptr);
            else
                EXPECT_EQ(std::string(b), want[i]);
            EXPECT_EQ(buf[size], 'Z');
        }
    }
    char same[16] = "a-b-c";  // the output may be the text itself
    // The result is longer than the input, 7 characters against 5, so writing it straight over the
    // text from the front would destroy parts not yet read.
    EXPECT_STREQ(str_replace_buf(same, "-", "--", same, sizeof(same)), "a--b--c");
}

TEST(StrEdit, BufReplace)
{
    str_buf *b = str_buf_new();
    ASSERT_NE(b, nullptr);
    ASSERT_EQ(str_buf_append_str(b, "a-b-c"), 0);
    EXPECT_EQ(str_buf_replace(b, "-", "+-+"), 0);
    EXPECT_STREQ(str_buf_get(b), "a+-+b+-+c");
    // Two separators each grow from 1 byte to 3, so 5 becomes 9.
    EXPECT_EQ(b->len, 9u);
    EXPECT_EQ(str_buf_replace(b, "", "x"), -1);
    EXPECT_STREQ(str_buf_get(b), "a+-+b+-+c");
    {
        // The inner block ends the failing allocations, so the replacements after it work normally
        // again.
        LogCapture cap;
        alloc_hook hook(0);  // every allocation fails: the text stays
        EXPECT_EQ(str_buf_replace(b, "+", "++"), -1);
    }
    EXPECT_STREQ(str_buf_get(b), "a+-+b+-+c");
    EXPECT_EQ(str_buf_replace(b, "a+-+b+-+c", ""), 0);
    EXPECT_EQ(b->len, 0u);
    // An emptied buffer reads as null, not as "".
    EXPECT_EQ(str_buf_get(b), nullptr);
    str_buf_free(b);
}

TEST(StrEdit, ReplaceChars)
{
    char a[] = "a.b.c.d";
    // The count limits the replacements from the left, so the third dot stays.
    EXPECT_STREQ(str_replace_chr_n(a, 2, '.', '/'), "a/b/c.d");
    EXPECT_STREQ(str_replace_chr(a, '.', '/'), "a/b/c/d");
    // Wide text ends at a 0 element. 0x263A does not fit in a byte and has to come through whole.
    uint32_t w[] = {'x', 0x263A, 'x', 0};
    str_replace_chr32(w, 'x', 'y');
    EXPECT_EQ(w[0], 'y');
    EXPECT_EQ(w[1], 0x263Au);
    EXPECT_EQ(w[2], 'y');
    // Setting the last character to NUL shortens the text by one. An empty text has no last
    // character and stays as it is.
    char s[] = "dir/";
    EXPECT_STREQ(str_set_last_chr(s, 0), "dir");
    char e[] = "";
    EXPECT_STREQ(str_set_last_chr(e, 'x'), "");
}

TEST(StrEdit, Quoting)
{
    // Quotes are added when the text is empty or null, or holds a character that the chosen
    // function looks for. The sets differ: "$x" is quoted by str_dquote_var but not by str_dquote,
    // and a tab counts for str_squote but not for str_dquote_ini. Text that already begins with
    // the quote is left alone, even if the closing one is missing.
    struct Case {
        char *(*fn)(const char *, char *, size_t);
        const char *in, *want;
    } cases[] = {
        {str_dquote, "a b", "\"a b\""},      {str_dquote, "", "\"\""},           {str_dquote, nullptr, "\"\""},
        {str_dquote, "\"a b", "\"a b"},      {str_dquote, "ab", "ab"},           {str_dquote, "a;b", "\"a;b\""},
        {str_squote, "a\tb", "'a\tb'"},      {str_dquote_var, "$x", "\"$x\""},   {str_squote_var, "5%", "'5%'"},
        {str_dquote, "$x", "$x"},            {str_dquote_ini, "a#b", "\"a#b\""}, {str_dquote_ini, "a\tb", "a\tb"},
    };
    for (const auto &c : cases) {
        char buf[32];
        EXPECT_STREQ(c.fn(c.in, buf, sizeof(buf)), c.want) << (c.in ? c.in : "(null)");
    }
    LogCapture cap;
    char small[4];
    // The quoted form takes 5 characters and a NUL, so 4 bytes cannot hold it.
    EXPECT_STREQ(str_dquote("a b", small, sizeof(small)), "");  // strict: all or empty

    // Outer blanks and matching quotes come off in turn until neither is left: the first text
    // loses its spaces, then the double quotes, then the single ones. A pair that does not match,
    // as in "a', stays.
    struct Unq {
        const char *in, *want;
    } unq[] = {
        {"  \"'word'\"  ", "word"}, {"' \"x\" '", "x"}, {"\"a'", "\"a'"}, {"''", ""}, {"plain", "plain"},
    };
    for (const auto &u : unq) {
        std::string s(u.in);
        EXPECT_STREQ(str_unquote_all(s.data()), u.want) << u.in;
    }
}

TEST(StrEdit, ShellQuoteForms)
{
    char buf[64];
    EXPECT_STREQ(str_shell_quote("ab", buf, sizeof(buf)), "'ab'");
    // A quote cannot be escaped inside single quotes, so the quoting is closed, \' is written, and
    // it is opened again. Two quotes in a row go into double quotes instead, as the next check
    // shows.
    EXPECT_STREQ(str_shell_quote("a'b", buf, sizeof(buf)), "'a'\\''b'");
    EXPECT_STREQ(str_shell_quote("''x", buf, sizeof(buf)), "\"''\"'x'");
    EXPECT_STREQ(str_shell_quote("", buf, sizeof(buf)), "''");  // one empty argument
    // Even the empty text needs 3 bytes, two quotes and the NUL; "ab" needs 5.
    EXPECT_EQ(str_shell_quote("", buf, 2), nullptr);
    EXPECT_EQ(str_shell_quote("ab", buf, 4), nullptr);
    EXPECT_NE(str_shell_quote("ab", buf, 5), nullptr);
}

// Random byte strings come back unchanged through sh -c 'printf %s ...'.
TEST(StrEdit, ShellQuoteRoundTrip)
{
    strtest::Rng rng(13);
    std::vector<std::string> texts;
    std::string script;
    char buf0[8];
    for (int i = 0; i < 80; i++) {
        // The added x keeps the text from being empty; that case has its own check at the end of
        // the script.
        std::string t = rng.word("a'\"$`\\ \n\t;&|*?~#!(){}", 10) + "x";
        texts.push_back(t);
        char buf[256];
        ASSERT_NE(str_shell_quote(t.c_str(), buf, sizeof(buf)), nullptr);
        // The bytes come back as hex because the texts may contain newlines, which would break the
        // match of one output line per text. The -v stops od from shortening repeated rows to a
        // star, and tr joins rows of long texts.
        script += std::string("printf %s ") + buf + " | od -An -v -tx1 | tr -d ' \\n'; echo\n";
    }
    // If the quoted empty text vanished, the shell would count one argument instead of two.
    script += std::string("set -- ") + str_shell_quote("", buf0, sizeof(buf0)) + " x; echo $#\n";
    auto got = strtest::split_lines(strtest::run("sh", script));
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got.back(), "2");  // the empty text stays an argument
    got.pop_back();
    ASSERT_EQ(got.size(), texts.size());
    for (size_t i = 0; i < texts.size(); i++)
        EXPECT_EQ(got[i], strtest::to_hex(texts[i])) << texts[i];
}

}  // namespace
