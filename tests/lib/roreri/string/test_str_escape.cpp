/*
 * Tests the decoding of C-style escapes and the encoders for JSON, tab-separated and CSV text.
 * Lengths reported by the decoders and by the measuring calls include the closing NUL, and a null
 * output with size 0 only measures. When the buffer is too small, the decoder and the JSON encoder
 * leave an empty text, while the CSV one leaves the buffer untouched. Messages about bad input are
 * captured and compared, and the JSON form is also read back by Python.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "roreri/env/os_malloc.h"
#include "roreri/string/str_escape.h"
#include "roreri/string/str_escape2.h"
#include "str_test_util.h"

namespace {

using strtest::LogCapture;

// Takes the length from the decoder rather than from strlen, since decoded text may contain NULs.
// n counts the closing NUL, hence the n - 1.
std::string decode(const char *text)
{
    char buf[256];
    size_t n = 0;
    str_unescape_cstr_buf(text, buf, sizeof(buf), &n);
    return std::string(buf, n - 1);
}

TEST(StrEscape, Decode)
{
    struct Case {
        const char *in;
        std::string want;
    } cases[] = {
        {"\\x41\\101\\u0042", "AAB"},
        {"\\a\\b\\e\\f\\n\\r\\t\\v", "\a\b\x1b\f\n\r\t\v"},
        {"\\\\\\'\\\"\\?", "\\'\"?"},
        {"\\0", std::string(1, '\0')},
        {"\\0a", std::string("\0a", 2)},
        {"\\1234", "S4"},          // three octal digits at most
        {"\\777", "\xFF"},         // low 8 bits
        {"\\8", "8"},              // not octal: unknown escape
        {"\\x", std::string(1, '\0')},
        {"\\xG", std::string("\0G", 2)},
        {"\\x1234", "\x34"},
        {"\\U0001F600!", std::string("\0!", 2)},
        {"\\xFFFFFFFF41z", "Az"},   // many digits keep the low byte and decoding goes on
        {"\\xfffffffffff", "\xFF"},
        {"a\\", "a\\"},             // a trailing backslash stops at the end
        {"plain", "plain"},
        {"", ""},
    };
    LogCapture cap;
    for (const auto &c : cases)
        EXPECT_EQ(decode(c.in), c.want) << c.in;
}

TEST(StrEscape, DecodeUnknownLogs)
{
    LogCapture cap;
    EXPECT_EQ(decode("\\q"), "q");
    // An unknown escape logs two lines, the message and a stack line, so the message for the
    // second one is at index 2.
    EXPECT_EQ(cap.lines().at(0), "unknown escape sequence: '\\q'\n");
    EXPECT_EQ(decode("\\\x01"), "\x01");
    EXPECT_EQ(cap.lines().at(2), "unknown escape sequence: '\\x1'");  // after the stack line
    const char *p = "\\";
    // The call moves p past what it has read. A lone backslash stands for itself, and the next
    // call, now at the end of the text, returns -1.
    EXPECT_EQ(str_unescape_get_chr(&p), '\\');
    EXPECT_EQ(*p, 0);
    EXPECT_EQ(str_unescape_get_chr(&p), -1);
}

// The decoded text fits only with room for its NUL; every size from 1 to
// length + 2.
TEST(StrEscape, DecodeBufferSizes)
{
    const char *text = "a\\tb\\x41";  // 4 decoded bytes
    LogCapture cap;
    for (size_t blen = 1; blen <= 6; blen++) {
        std::vector<char> buf(blen + 1, 'Z');
        // A start value that no case produces, so the checks below prove that n was written.
        size_t n = 99;
        EXPECT_EQ(str_unescape_cstr_buf(text, buf.data(), blen, &n), buf.data());
        if (blen >= 5) {
            EXPECT_EQ(std::string(buf.data()), "a\tbA");
            EXPECT_EQ(n, 5u);
        } else {
            EXPECT_EQ(buf[0], 0);
            EXPECT_EQ(n, 1u);
            EXPECT_NE(cap.text().find("error: too small"), std::string::npos);
        }
        EXPECT_EQ(buf[blen], 'Z');
    }
    char nbuf[4] = "x";
    size_t n = 0;
    // Null input decodes like an empty text: a NUL is written and the length is 1.
    str_unescape_cstr_buf(nullptr, nbuf, sizeof(nbuf), &n);
    EXPECT_EQ(nbuf[0], 0);
    EXPECT_EQ(n, 1u);
}

TEST(StrEscape, DecodeAllocAndInplace)
{
    size_t n = 0;
    char *a = str_unescape_cstr_alloc("x\\x00y", &n);
    ASSERT_NE(a, nullptr);
    // x, the decoded NUL, y and the closing NUL.
    EXPECT_EQ(n, 4u);
    EXPECT_EQ(std::string(a, 3), std::string("x\0y", 3));
    os_free(a);
    // The allocating form returns null for empty and for null input, yet still sets the length to
    // 1.
    EXPECT_EQ(str_unescape_cstr_alloc("", &n), nullptr);
    EXPECT_EQ(str_unescape_cstr_alloc(nullptr, &n), nullptr);
    EXPECT_EQ(n, 1u);
    char *z = str_unescape_cstr_alloc("\\x00", nullptr);  // one NUL byte is not empty
    EXPECT_NE(z, nullptr);
    os_free(z);
    char *q = str_unescape_cstr_unquote_alloc("\"a\\tb\"");
    EXPECT_STREQ(q, "a\tb");
    os_free(q);

    std::string big(9000, 'x');
    big += "\\n";
    char *s = big.data();
    str_unescape_cstr_inplace(s, &n);
    // The 9000 x and one newline make 9001 bytes, plus the NUL. The source has 9002 characters, so
    // the result fits over it.
    EXPECT_EQ(n, 9002u);
    EXPECT_EQ(std::string(s), std::string(9000, 'x') + "\n");
    char t[] = "\\101\\102";
    EXPECT_STREQ(str_unescape_cstr_inplace(t, nullptr), "AB");
}

TEST(StrEscape, JsonAndTab)
{
    char out[64];
    EXPECT_STREQ(str_escape_json("a\tb\x01\"\\\x7f\xC3\xA9", out, sizeof(out)), "a\\tb\\u0001\\\"\\\\\x7f\xC3\xA9");
    EXPECT_STREQ(str_escape_json("\x1f\b\f\r\n", out, sizeof(out)), "\\u001F\\b\\f\\r\\n");
    EXPECT_STREQ(str_escape_json(nullptr, out, sizeof(out)), "");
    EXPECT_EQ(str_escape_json_imp("a\0b", 3, nullptr, 0), 9u);  // a \u0000 b and the NUL
    EXPECT_EQ(str_escape_tab_imp("\x01", 1, nullptr, 0), 3u);
    EXPECT_STREQ(str_escape_tab_buf("\x01", out, sizeof(out)), "\\\x01");
    EXPECT_STREQ(str_escape_tab_buf("a\tb\\c\n\r\b\f\x1b", out, sizeof(out)), "a\\tb\\\\c\\n\\r\\b\\f\\\x1b");
    char *t = str_escape_tab_alloc_len("a\0b", 3);
    EXPECT_STREQ(t, "a\\0b");
    os_free(t);
    char *e = str_escape_tab_alloc(nullptr);
    EXPECT_STREQ(e, "");
    os_free(e);
}

// Sized writes are all or nothing, at every size.
TEST(StrEscape, SizedWritesAreAllOrEmpty)
{
    const char *text = "q\"\x02z";
    size_t need = str_escape_json_imp(text, strlen(text), nullptr, 0);
    ASSERT_EQ(need, 11u);  // q \" \u0002 z NUL
    LogCapture cap;
    // The sizes run from 1 to 13 around the need of 11, so the log line looked for afterwards
    // comes from the pass with size 10.
    for (size_t size = 1; size <= need + 2; size++) {
        std::vector<char> buf(size + 1, 'Z');
        str_escape_json(text, buf.data(), size);
        EXPECT_EQ(std::string(buf.data()), size >= need ? "q\\\"\\u0002z" : "") << size;
        EXPECT_EQ(buf[size], 'Z');
    }
    EXPECT_NE(cap.text().find("buf_size=10 need_size=11"), std::string::npos) << cap.text();
}

// JSON escaping: json.loads gives the input back.
TEST(StrEscape, JsonMatchesPython)
{
    strtest::Rng rng(5);
    std::vector<std::string> texts;
    std::string input;
    for (int i = 0; i < 200; i++) {
        std::string t;
        size_t n = rng.next() % 12;
        for (size_t k = 0; k < n; k++) {
            // One draw in ten adds a whole UTF-8 character, three add a control byte that may be
            // NUL, and the rest add 0x20 to 0x7F. Lone high bytes are avoided because the script
            // decodes its input as UTF-8.
            uint32_t r = rng.next() % 10;
            if (r == 0)
                t += "\xC3\xA9";  // a UTF-8 character: high bytes pass unchanged
            else if (r < 4)
                t += static_cast<char>(rng.next() % 0x20);
            else
                t += static_cast<char>(0x20 + rng.next() % 0x60);
        }
        texts.push_back(t);
        char *e = str_escape_json_alloc(t.c_str());
        // Hex keeps each text on one line of input whatever bytes it holds.
        input += strtest::to_hex(e) + "\n";
        os_free(e);
    }
    // The encoder returns the inside of a JSON string without its quotes, so the script adds them
    // before parsing.
    const char *prog =
        "import sys, json\n"
        "for h in sys.stdin.read().split('\\n')[:-1]:\n"
        "    print(json.loads('\"' + bytes.fromhex(h).decode('utf-8') + '\"').encode('utf-8').hex())\n";
    auto want = strtest::split_lines(strtest::python(prog, input));
    ASSERT_EQ(want.size(), texts.size());
    for (size_t i = 0; i < texts.size(); i++) {
        // Texts end at their first NUL for the text form of the escaping.
        std::string t = texts[i].substr(0, strlen(texts[i].c_str()));
        EXPECT_EQ(want[i], strtest::to_hex(t)) << i;
    }
}

TEST(StrEscape, TabZz)
{
    char out[32];
    // A list of NUL-ended texts closed by an empty one. The literal's own NUL supplies that second
    // NUL at the end.
    const char ab[] = "a\0b\0";
    EXPECT_STREQ(str_escape_tab_zz_buf(ab, 0, out, sizeof(out)), "a\\0b\\0\\0");
    EXPECT_STREQ(str_escape_tab_zz_buf("", 0, out, sizeof(out)), "\\0\\0");
    LogCapture cap;
    // With a length given, the data must end in two NULs. This one does not, so it is logged and
    // treated as an empty list.
    const char unterminated[4] = {'a', 'b', 'c', 'd'};
    EXPECT_STREQ(str_escape_tab_zz_buf(unterminated, 4, out, sizeof(out)), "\\0\\0");
    EXPECT_EQ(cap.lines().at(0), "[abcd] error: not zz end");
}

TEST(StrEscape, Csv)
{
    // A comma brings on the outer quotes, while tabs and quotes inside are escaped with a
    // backslash. Text that begins with a quote gets no outer pair, even with a comma in it.
    struct Case {
        const char *in, *want;
    } cases[] = {
        {"a,b", "\"a,b\""},      {"ab", "ab"},         {"\"a,b", "\\\"a,b"},
        {"x\t,\"", "\"x\\t,\\\"\""}, {"", ""},          {",", "\",\""},
    };
    for (const auto &c : cases) {
        char out[32];
        EXPECT_STREQ(str_escape_csv(c.in, out, sizeof(out)), c.want) << c.in;
        char *a = str_escape_csv_alloc(c.in);
        EXPECT_STREQ(a, c.want);
        os_free(a);
    }
    LogCapture cap;
    char small[6] = "keep";
    // The measured 4 are a,b and its NUL; the 2 are the outer quotes.
    str_escape_csv("a,b", small, 6);  // measured 4 + 2 = 6 fits
    EXPECT_STREQ(small, "\"a,b\"");
    char tiny[5] = "keep";
    str_escape_csv("a,b", tiny, 5);
    EXPECT_STREQ(tiny, "keep");  // nothing written
    EXPECT_NE(cap.text().find("expr[dsize >= (nsize + 2)]: chk_assert failed"), std::string::npos);
}

}  // namespace
