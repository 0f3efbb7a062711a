/*
 * Checks the helpers that look up, change and split key/value text held in plain strings, and the
 * typed reader and writer that turn separated fields into variables and back. Most tests walk a
 * table of inputs and expected results, then add calls for buffer limits and failures. Reports are
 * caught with log_capture, either to compare their exact text or to make sure that a stored value
 * does not appear in them. Strings handed back on the heap are freed here, mostly through take,
 * and the last test feeds the writer's output to the reader.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>

#include "roreri/env/os_malloc.h"
#include "roreri/string/str_kv.h"
#include "roreri/string/str_kv2.h"
#include "support/hard_stop.h"
#include "support/log_capture.h"

namespace {

// Takes ownership of a heap string: copies it and frees the original. NULL becomes "<null>", so a
// failed lookup shows up as a mismatch instead of building a std::string from NULL, which is
// undefined.
std::string take(char *s)
{
    std::string r = s != nullptr ? s : "<null>";
    os_free(s);
    return r;
}

// Blanks around keys and values in the list are ignored, but the key asked for is compared as
// given, so " a" finds nothing. An item without the key/value sign, like "flag", is passed over.
// Only the first sign splits an item: "a=1=2" has the value "1=2". Case matters, and an empty key
// can be found.
TEST(str_kv, list_lookups)
{
    const struct {
        const char *text, *seps;
        char kv;
        const char *key;
        int rc;
        const char *val;
    } rows[] = {
        {"a=1&flag&b=2", "&", '=', "b", 0, "2"},
        {" a = 1 & b = x y ", "&", '=', "b", 0, "x y"},
        {"a=1&&b=2", "&", '=', "c", -1, ""},
        {"a=1&b=2", "&", '=', " a", -1, ""},
        {"A=1&a=2", "&", '=', "a", 0, "2"},
        {"a=1=2", "&", '=', "a", 0, "1=2"},
        {"a:1;b:2", ";", ':', "b", 0, "2"},
        {"=v", "&", '=', "", 0, "v"},
        {"", "&", '=', "a", -1, ""},
    };
    for (const auto &r : rows) {
        char buf[32] = "old";
        EXPECT_EQ(str_get_sep_kv_val(r.text, r.seps, r.kv, r.key, buf, sizeof(buf)), r.rc) << r.text;
        // The buffer is compared only after a hit; its content after a miss is left open.
        if (r.rc == 0) {
            EXPECT_STREQ(buf, r.val) << r.text;
        }
    }
    char buf[32];
    // The reverse lookup: it is given the value "2" and returns the key.
    EXPECT_EQ(str_get_sep_kv_key("a=1&b=2", "&", '=', "2", buf, sizeof(buf)), 0);
    EXPECT_STREQ(buf, "b");
    EXPECT_EQ(str_get_kv_val("x=1&y= 2", "&", "y", buf, sizeof(buf)), 0);
    EXPECT_STREQ(buf, "2");
    // All three line endings separate items, and no \r is left in the value.
    for (const char *text : {"a=1\r\nb=2\r\n", "a=1\nb=2\n", "a=1\rb=2"}) {
        EXPECT_EQ(str_get_line_kv_val(text, "b", buf, sizeof(buf)), 0);
        EXPECT_STREQ(buf, "2");
    }
    // a too small buffer: empty value, still found, and the value is not
    // shown in the report
    log_capture cap;
    // Four bytes cannot hold the nine characters of the value. The return code is still 0, so a
    // caller cannot tell this from a value that is really empty.
    char small[4];
    EXPECT_EQ(str_get_kv_val("key=SECRETVAL", "&", "key", small, sizeof(small)), 0);
    EXPECT_STREQ(small, "");
    // an item of 8192 characters or more ends the lookup
    std::string big = "a=" + std::string(8190, 'x') + "&b=2";
    // "a=" and 8190 more characters make 8192, which reaches the limit, so the b after it is never
    // looked at.
    EXPECT_EQ(str_get_kv_val(big.c_str(), "&", "b", buf, sizeof(buf)), -1);
    big = "b=2&a=" + std::string(8190, 'x');
    // With b in front the lookup has its answer before it meets the long item.
    EXPECT_EQ(str_get_kv_val(big.c_str(), "&", "b", buf, sizeof(buf)), 0);
    for (const auto &l : cap.take())
        EXPECT_EQ(l.text.find("SECRET"), std::string::npos) << l.text;
}

// Only a matching pair is removed, and [] counts as one. A lone quote or a mixed pair stays in the
// value, so "k='v" gives 'v with its quote.
TEST(str_kv, unquote_bracket_and_url_args)
{
    const struct {
        const char *text, *want;
    } rows[] = {
        {"k='v 1'", "v 1"}, {"k=\"v\"", "v"}, {"k=[v]", "v"}, {"k='v", "'v"}, {"k=\"v'", "\"v'"}, {"k=''", ""},
    };
    char buf[32];
    for (const auto &r : rows) {
        EXPECT_EQ(str_get_sep_kv_val_unquote(r.text, "&", '=', "k", buf, sizeof(buf)), 0);
        EXPECT_STREQ(buf, r.want) << r.text;
    }
    EXPECT_EQ(str_get_line_kv_val_unquote("a=1\nNAME=\"Deb X\"\n", "NAME", buf, sizeof(buf)), 0);
    EXPECT_STREQ(buf, "Deb X");

    // The text runs from the first [ to the last ], so whatever stands around the brackets is
    // dropped and an inner ] is kept. A missing bracket on either side is a failure.
    EXPECT_EQ(str_get_kv_bracket_val("x=1\nkey=x[abc]y\n", "key", buf, sizeof(buf)), 0);
    EXPECT_STREQ(buf, "abc");
    EXPECT_EQ(str_get_kv_bracket_val("key=[a]b]", "key", buf, sizeof(buf)), 0);
    EXPECT_STREQ(buf, "a]b");
    EXPECT_EQ(str_get_kv_bracket_val("key=[abc", "key", buf, sizeof(buf)), -1);
    EXPECT_EQ(str_get_kv_bracket_val("key=abc]", "key", buf, sizeof(buf)), -1);
    // "abc" needs 4 bytes with its terminator, so 3 fails here, unlike the plain lookup, which
    // reports success with an empty value.
    EXPECT_EQ(str_get_kv_bracket_val("key=[abc]", "key", buf, 3), -1);
    EXPECT_EQ(str_get_kv_bracket_val("key=[abc]", "key", buf, 4), 0);

    // Percent escapes in the value are decoded, but a plus sign is not turned into a blank.
    EXPECT_EQ(str_get_url_args_val("a=%41%42+c&b=1", "a", buf, sizeof(buf)), 0);
    EXPECT_STREQ(buf, "AB+c");
    EXPECT_EQ(str_get_url_args_val("a=1", "b", buf, sizeof(buf)), -1);
}

// The whole text has to be a known word in upper or lower case: 1 for yes, 0 for no, -1 for
// anything else, NULL included. Blanks and commas are not trimmed, so " yes" is unknown.
TEST(str_kv, bool_words_and_lists)
{
    const struct {
        const char *text;
        int want;
    } rows[] = {
        {"YES", 1},     {"Off", 0},         {"", -1},           {"maybe", -1},      {" yes", -1},
        {"t", 1},       {"running", 1},     {"Available", 1},   {"unavailable", 0}, {"DISABLED", 0},
        {"n", 0},       {"down", 0},        {"enabled,", -1},   {"yesyesyesyesyes", -1},
        {"yesyesyesyesyesy", -1},
    };
    log_capture cap;
    for (const auto &r : rows)
        EXPECT_EQ(str_to_bool(r.text), r.want) << r.text;
    EXPECT_EQ(str_to_bool(nullptr), -1);

    // 0 means found and -1 not found, so the result must not be used as a truth value. Blanks
    // around items are ignored, every character of the separator string separates, and an empty
    // item is not found.
    EXPECT_EQ(str_list_has("a, b ,c", ",", "b"), 0);
    EXPECT_EQ(str_list_has("a, b ,c", ",", "d"), -1);
    EXPECT_EQ(str_list_has("a,,c", ",", ""), -1);
    EXPECT_EQ(str_list_has("a|b;c", "|;", "c"), 0);
    // An item of 8192 characters ends the search here too, so the "a" behind it is missed.
    EXPECT_EQ(str_list_has((std::string(8192, 'x') + ",a").c_str(), ",", "a"), -1);
}

// Fields and tokens count differently. In "a,,c" the field functions keep the empty field, so c
// has index 2; the token functions skip it, so c has index 1.
TEST(str_kv, fields_and_tokens)
{
    char buf[8];
    EXPECT_STREQ(str_get_sep_field("a,,c", ",", 1, buf, sizeof(buf)), "");
    EXPECT_STREQ(str_get_sep_field("a,,c", ",", 2, buf, sizeof(buf)), "c");
    EXPECT_STREQ(str_get_sep_field("a,,c", ",", 0, buf, sizeof(buf)), "a");
    EXPECT_EQ(str_get_sep_field("a,,c", ",", 3, buf, sizeof(buf)), nullptr);
    // Twelve characters do not fit in 8 bytes, and the result is NULL rather than a clipped field.
    // Seven characters and the terminator fit exactly.
    EXPECT_EQ(str_get_sep_field("a,toolongfield", ",", 1, buf, sizeof(buf)), nullptr);
    EXPECT_STREQ(str_get_sep_field("a,1234567", ",", 1, buf, sizeof(buf)), "1234567");

    char text[] = "a,,c";
    EXPECT_STREQ(str_tok_nth(text, ",", 1), "c");
    char text2[] = "a,,c";
    EXPECT_EQ(str_tok_nth(text2, ",", 2), nullptr);
    const char *keep = " x  y z ";
    // The dup form works on a text it may not change and returns a heap string, which take frees.
    EXPECT_EQ(take(str_tok_nth_dup(keep, " ", 2)), "z");
    EXPECT_STREQ(keep, " x  y z ");
    EXPECT_EQ(str_tok_nth_dup(keep, " ", 3), nullptr);

    char k[8], v[8];
    // A second separator ends the value, so "k=v=w" gives "v", where the list lookups above would
    // keep "v=w". A missing separator fails, but an empty value does not.
    EXPECT_EQ(str_get_key_and_val("k=v=w", "=", k, sizeof(k), v, sizeof(v)), 0);
    EXPECT_STREQ(k, "k");
    EXPECT_STREQ(v, "v");
    EXPECT_EQ(str_get_key_and_val("k=", "=", k, sizeof(k), v, sizeof(v)), 0);
    EXPECT_STREQ(v, "");
    EXPECT_EQ(str_get_key_and_val("k", "=", k, sizeof(k), v, sizeof(v)), -1);
    EXPECT_EQ(str_get_key_and_val("k=12345678", "=", k, sizeof(k), v, sizeof(v)), -1);

    const char *info = "processor : 0\nmodel name\t: Some CPU 3\nflags : a b\n";
    // The last two numbers are token positions: the key is compared with token 0 and token 1 is
    // returned, with the blanks around both removed.
    EXPECT_EQ(take(str_get_line_field(info, ":", "model name", 0, 1)), "Some CPU 3");
    EXPECT_EQ(str_get_line_field(info, ":", "cache", 0, 1), nullptr);
    // a line without token b is passed over
    EXPECT_EQ(take(str_get_line_field("k\nk v w\n", " ", "k", 0, 2)), "w");
    // The first "bar" line has no token 2, so the search moves on to the next one and returns "4".
    EXPECT_EQ(take(str_get_line_match_field("foo 1 2\nbar 3\nbar 3 4\n", "bar", " ", 2)), "4");
    EXPECT_EQ(str_get_line_match_field("foo 1 2\n", "bar", " ", 0), nullptr);
}

// Mode 1 sets or adds, 2 only adds, 3 only changes, 4 deletes, and any other mode changes nothing
// but still returns 0. A change reaches every item with that key, so both a items become 9 while
// ab stays. Rewriting drops empty items and joins with the whole separator string: "a=1\nb=2"
// comes back with \r\n between its items.
TEST(str_kv, set_modes)
{
    const struct {
        const char *list, *seps;
        int mode;
        const char *key, *val, *want;
    } rows[] = {
        {"a=1&b=2", "&", 2, "a", "2", "a=1&b=2"},
        {"a=1&b=2", "&", 1, "a", "2", "a=2&b=2"},
        {"a=1&b=2", "&", 4, "a", "", "b=2"},
        {"b=2", "&", 3, "a", "1", "b=2"},
        {"b=2", "&", 1, "c", "3", "b=2&c=3"},
        {"b=2&", "&", 2, "c", "3", "b=2&c=3"},
        {"a=1&&b=2&", "&", 3, "b", "5", "a=1&b=5"},
        {"ab=1&a=2&a=3", "&", 1, "a", "9", "ab=1&a=9&a=9"},
        {"", "&", 1, "a", "1", "a=1"},
        {"a=1", "&", 4, "a", "", ""},
        {"a=1\r\nb=2\r\n", "\r\n", 1, "c", "3", "a=1\r\nb=2\r\nc=3"},
        {"a=1\nb=2", "\r\n", 3, "a", "x", "a=x\r\nb=2"},
        {"a=1", "&", 9, "a", "x", "a=1"},
    };
    for (const auto &r : rows) {
        // The list is edited in place, so it has more room than the starting text needs.
        char list[64];
        strcpy(list, r.list);
        EXPECT_EQ(str_set_sep_kv_val(list, sizeof(list), r.seps, r.mode, r.key, r.val), 0) << r.list;
        EXPECT_STREQ(list, r.want) << r.list << " mode " << r.mode;
    }
    const char *names[] = {"set_always", "set_not_exist", "set_exist", "del_exist"};
    for (int m = 1; m <= 4; m++)
        EXPECT_STREQ(str_kv_set_mode_name(m), names[m - 1]);
    EXPECT_STREQ(str_kv_set_mode_name(9), "unkown(9)");
}

TEST(str_kv, set_that_does_not_fit_keeps_the_list)
{
    char list[16] = "a=1&pw=SECRET";
    log_capture cap;
    // The list has 13 characters and "&b=22" would make 18, too many for 16 bytes. Changing a to
    // 12 makes 14, which fits.
    EXPECT_EQ(str_set_sep_kv_val(list, sizeof(list), "&", 1, "b", "22"), -1);
    EXPECT_STREQ(list, "a=1&pw=SECRET");
    EXPECT_EQ(str_set_sep_kv_val(list, sizeof(list), "&", 1, "a", "12"), 0);
    EXPECT_STREQ(list, "a=12&pw=SECRET");
    auto lines = cap.take();
    // Without this the loop below would pass on an empty log and prove nothing.
    ASSERT_FALSE(lines.empty());
    for (const auto &l : lines)
        EXPECT_EQ(l.text.find("SECRET"), std::string::npos) << l.text;

    char args[16] = "";
    // The value is percent-encoded before it is added. The list grows to 7 and then 11 characters;
    // "&y=22" would need 17 bytes with the terminator and is left out, while "&y=2" needs exactly
    // 16.
    EXPECT_STREQ(str_add_url_args(args, sizeof(args), "k", "v w"), "k=v%20w");
    EXPECT_STREQ(str_add_url_args(args, sizeof(args), "x", "1"), "k=v%20w&x=1");
    EXPECT_STREQ(str_add_url_args(args, sizeof(args), "y", "22"), "k=v%20w&x=1");
    EXPECT_STREQ(str_add_url_args(args, sizeof(args), "y", "2"), "k=v%20w&x=1&y=2");
}

TEST(str_kv2, substrings)
{
    char buf[10];
    EXPECT_STREQ(str_substr_buf("hello", 1, 3, buf, sizeof(buf)), "ell");
    // A start at the end of the text gives an empty string in the buffer form, but NULL in the
    // heap form below.
    EXPECT_STREQ(str_substr_buf("hello", 5, 3, buf, sizeof(buf)), "");
    EXPECT_STREQ(str_substr_buf("hello", 2, 99, buf, sizeof(buf)), "llo");
    EXPECT_STREQ(str_substr_buf("hello", 0, 9, buf, 3), "he");
    EXPECT_EQ(take(str_substr("hello", 3, 10)), "lo");
    EXPECT_EQ(str_substr("hello", 5, 1), nullptr);
    // The first blen - 1 characters are cut back to the last separator among them: "a,b,c" becomes
    // "a,b". The cut is made even if the whole text fits, as "a,b" gives "a", and text without a
    // separator is simply clipped.
    EXPECT_STREQ(str_get_sep_max_substr_buf("a,b,c,d", ',', buf, 6), "a,b");
    EXPECT_STREQ(str_get_sep_max_substr_buf("abcdefgh", ',', buf, 6), "abcde");
    EXPECT_STREQ(str_get_sep_max_substr_buf("a,b", ',', buf, sizeof(buf)), "a");
    EXPECT_HARD_STOP(str_substr_buf("x", 0, 0, buf, sizeof(buf)), "length > 0");
    EXPECT_HARD_STOP(str_substr(nullptr, 0, 1), "srcstr != NULL");
    EXPECT_HARD_STOP(str_get_sep_max_substr_buf("x", ',', buf, 1), "blen>=2");
}

TEST(str_kv2, typed_reader)
{
    uint64_t a = 0, b = 0;
    char *s = nullptr;
    // The words of the format are parted by '|' whatever the text's own separator is. The result
    // is the number of fields stored, x64 reads hex, and str hands over a heap string that the
    // caller frees.
    EXPECT_EQ(str_scanf_sep_val("12|ff|x", "|", 0, "u64|x64|str", &a, &b, &s), 3);
    EXPECT_EQ(a, 12u);
    EXPECT_EQ(b, 255u);
    EXPECT_STREQ(s, "x");
    os_free(s);

    uint32_t u = 0;
    // Fields beyond the last format word are ignored.
    EXPECT_EQ(str_scanf_sep_val("1|2|3", "|", 0, "u32", &u), 1);
    EXPECT_EQ(u, 1u);
    int i = 5;
    uint32_t x = 0;
    char *e = nullptr;
    log_capture cap;
    // With the flag set, each pointer is followed by the size of what it points to. estr also
    // decodes escapes, so the backslash and t in the text become a tab.
    EXPECT_EQ(str_scanf_sep_val("abc\tA0\ta\\tb", "\t", 1, "int|x32|estr", &i, sizeof(i), &x, sizeof(x), &e,
                                sizeof(e)),
              3);
    EXPECT_EQ(i, 0);  // unreadable numbers store 0 and are no failure
    EXPECT_EQ(x, 0xa0u);
    EXPECT_STREQ(e, "a\tb");
    os_free(e);
    cap.take();

    // the sizes flag checks the width of every number
    EXPECT_EQ(str_scanf_sep_val("1", "|", 1, "u64", &a, size_t{4}), -1);
    auto lines = cap.take();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines[0].text, "expr[vlen==sizeof(uint64_t)]: chk_assert failed\n");
    EXPECT_EQ(str_scanf_sep_val("1", "|", 1, "x32", &u, size_t{8}), -1);
    EXPECT_EQ(cap.take()[0].text, "expr[vlen==sizeof(uint32_t)]: chk_assert failed\n");
    EXPECT_EQ(str_scanf_sep_val("1", "|", 1, "int", &i, size_t{8}), -1);
    EXPECT_EQ(cap.take()[0].text, "expr[vlen==sizeof(int)]: chk_assert failed\n");

    // Cleared first, so a non-zero value afterwards comes from the failing call.
    errno = 0;
    EXPECT_EQ(str_scanf_sep_val("1|2", "|", 0, "u32|u32", &u, static_cast<uint32_t *>(nullptr)), -1);
    EXPECT_NE(errno, 0);
    EXPECT_EQ(str_scanf_sep_val("1", "|", 0, "u16", &u), -1);
    EXPECT_EQ(cap.take()[0].text, "invalid param [u16]");

    // a failing copy-form call takes back the strings it made
    char *s1 = reinterpret_cast<char *>(1), *s2 = reinterpret_cast<char *>(1);
    EXPECT_EQ(str_scanf_sep_val("x|\\x41|zz", "|", 0, "str|estr|bad", &s1, &s2, &u), -1);
    EXPECT_EQ(s1, nullptr);
    EXPECT_EQ(s2, nullptr);

    // in place: results point into the caller's text
    char text[] = "7,name,a\\nb";
    char *name = nullptr, *esc = nullptr;
    EXPECT_EQ(str_scanf_sep_val_inplace(text, ",", 0, "u32|str|estr", &u, &name, &esc), 3);
    EXPECT_EQ(u, 7u);
    EXPECT_EQ(name, text + 2);
    EXPECT_STREQ(name, "name");
    EXPECT_EQ(esc, text + 7);
    EXPECT_STREQ(esc, "a\nb");
}

TEST(str_kv2, typed_writer_and_round_trip)
{
    char out[64];
    // Variable arguments carry no type, so each one has to match its format word in width: 7u for
    // u32, 255ULL for x64.
    EXPECT_EQ(str_sprintf_sep_val(out, sizeof(out), "|", "u32|str", 7u, "abc"), 2);
    EXPECT_STREQ(out, "7|abc");
    EXPECT_EQ(str_sprintf_sep_val(out, sizeof(out), ", ", "x64|int", 255ULL, -3), 2);
    EXPECT_STREQ(out, "ff, -3");
    log_capture cap;
    EXPECT_EQ(str_sprintf_sep_val(out, sizeof(out), "|", "u32|oops|str", 1u, 2u, "x"), -1);
    EXPECT_STREQ(out, "");
    EXPECT_EQ(cap.take()[0].text, "invalid param [oops]");
    char small[8];
    // "1234|abcd" has 9 characters and fails with an empty buffer. "123|abc" has 7 and fills the 8
    // bytes exactly.
    EXPECT_EQ(str_sprintf_sep_val(small, sizeof(small), "|", "u32|str", 1234u, "abcd"), -1);
    EXPECT_STREQ(small, "");
    EXPECT_EQ(str_sprintf_sep_val(small, sizeof(small), "|", "u32|str", 123u, "abc"), 2);
    EXPECT_STREQ(small, "123|abc");

    // The fixed seed gives the same 200 records on every run, so a failure can be repeated.
    std::mt19937_64 rng(9);
    for (int n = 0; n < 200; n++) {
        unsigned long long a = rng(), b = rng();
        unsigned c = static_cast<unsigned>(rng()), d = static_cast<unsigned>(rng());
        int e = static_cast<int>(rng());
        // Letters and digits only, so the text cannot contain the tab that parts the fields.
        std::string s = "s" + std::to_string(rng() % 1000);
        char rec[256];
        // At most 74 characters can come out here, well inside rec. The assertion stops the test
        // before a failed record is read back.
        ASSERT_EQ(str_sprintf_sep_val(rec, sizeof(rec), "\t", "u64|x64|u32|x32|int|str", a, b, c, d, e, s.c_str()), 6);
        uint64_t ra, rb;
        uint32_t rc, rd;
        int re;
        char *rs = nullptr;
        ASSERT_EQ(str_scanf_sep_val(rec, "\t", 1, "u64|x64|u32|x32|int|str", &ra, sizeof(ra), &rb, sizeof(rb), &rc,
                                    sizeof(rc), &rd, sizeof(rd), &re, sizeof(re), &rs, sizeof(rs)),
                  6)
            << rec;
        EXPECT_EQ(ra, a);
        EXPECT_EQ(rb, b);
        EXPECT_EQ(rc, c);
        EXPECT_EQ(rd, d);
        EXPECT_EQ(re, e);
        EXPECT_EQ(take(rs), s);
    }
}

}  // namespace
