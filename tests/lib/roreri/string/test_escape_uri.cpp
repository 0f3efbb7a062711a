// Percent-encoding against python3 urllib.parse.quote (the safe set of row 1)
// and unquote, with the edge cases of the decoder.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "roreri/env/os_malloc.h"
#include "roreri/string/str_escape_uri.h"
#include "support/log_capture.h"

namespace {

// Rows of the included table: the plain text and the encoded form it must give.
struct uri_case {
    const char *text, *quoted;
};
#include "uri_cases.inc"

TEST(EscapeUri, AgreesWithPythonQuote) {
    for (const auto &c : uri_cases) {
        size_t need = strlen(c.quoted) + 1;
        // With a null output the encoder only measures, and the result counts the terminator.
        EXPECT_EQ(str_escape_uri_imp(nullptr, c.text, strlen(c.text), STR_URI_ROW_ARGS), need);
        std::vector<char> out(need);
        EXPECT_EQ(str_escape_url_args(c.text, out.data(), need), 0);
        EXPECT_STREQ(out.data(), c.quoted);
        char *a = str_escape_url_args_alloc(c.text);
        EXPECT_STREQ(a, c.quoted);
        os_free(a);
        {
            log_capture cap;
            // Refilled so that a zero in the first byte can only come from the failing call.
            out.assign(need, 'Z');
            EXPECT_EQ(str_escape_url_args(c.text, out.data(), need - 1), -1);
            // An empty text needs 1 byte, so the call above was given size 0 and may not write
            // even a terminator.
            if (need > 1) {
                EXPECT_EQ(out[0], 0);
            }
            auto lines = cap.take();
            ASSERT_EQ(lines.size(), 2u);
            EXPECT_EQ(lines[0].text, "expr[rlen<=bsize]: chk_assert failed\n");
        }
        // Well-formed input decodes back (python unquote).
        std::vector<char> back(need);
        // The encoded length is enough room, since each three-character escape shrinks to one
        // byte.
        EXPECT_EQ(str_unescape_url_args(c.quoted, back.data(), need), 0);
        EXPECT_STREQ(back.data(), c.text);
    }
}

TEST(EscapeUri, EncodeEdgeCases) {
    char out[64];
    EXPECT_EQ(str_escape_url_args("a b&c=d", out, sizeof(out)), 0);
    EXPECT_STREQ(out, "a%20b%26c%3Dd");
    EXPECT_EQ(str_escape_url_args("x/y:z@w~", out, sizeof(out)), 0);
    EXPECT_STREQ(out, "x/y:z@w~");
    // Bytes above ASCII are encoded one by one, with upper-case hex digits.
    EXPECT_EQ(str_escape_url_args("\xc3\xa9", out, sizeof(out)), 0);
    EXPECT_STREQ(out, "%C3%A9");
    // The other rows.
    const struct {
        int row;
        const char *in, *out;
    } rows[] = {
        {STR_URI_ROW_URI, "a b#c%d?e&f+g", "a%20b%23c%25d%3Fe&f+g"},
        {STR_URI_ROW_STRICT, "a-b._~/c", "a-b._~%2Fc"},
        {STR_URI_ROW_HTML, "\"a'#%", "%22a%27%23%25"},
        {STR_URI_ROW_QUOTE, "\"a'#%", "%22a%27#%"},
        {STR_URI_ROW_PCT, "a b%#\x7f", "a%20b%25#\x7f"},
        {STR_URI_ROW_PCT2, "a b%#", "a%20b%25#"},
    };
    for (const auto &r : rows) {
        // When it writes, the encoder returns the length without the terminator, one less than the
        // measuring call gives for the same text.
        EXPECT_EQ(str_escape_uri_imp(out, r.in, strlen(r.in), r.row), strlen(r.out));
        EXPECT_STREQ(out, r.out) << r.row;
    }
}

// A plus sign stays a plus in both forms. The URI form stops after the first '?', even one decoded
// from %3F, while the args form goes on. Broken escapes are dropped, not copied: "%zz" loses only
// its percent sign, "%4z1" loses three characters and leaves "1". In "%%41" the first percent goes
// and the second is then plain text.
TEST(EscapeUri, DecodeEdgeCases) {
    const struct {
        const char *in, *args, *uri;
    } t[] = {
        {"a%20b", "a b", "a b"}, {"a+b", "a+b", "a+b"}, {"%41%4a", "AJ", "AJ"}, {"100%", "100", "100"},
        {"%zz", "zz", "zz"}, {"%4z1", "1", "1"}, {"ab%4", "ab", "ab"}, {"a?b", "a?b", "a?"},
        {"a%3Fb", "a?b", "a?"}, {"a%3fb", "a?b", "a?"}, {"a%00b", "a", "a"}, {"", "", ""},
        {"%%41", "%41", "%41"},
    };
    for (const auto &c : t) {
        char out[32];
        memset(out, 'Z', sizeof(out));
        EXPECT_EQ(str_unescape_url_args(c.in, out, strlen(c.in) + 1), 0);
        EXPECT_STREQ(out, c.args) << c.in;
        memset(out, 'Z', sizeof(out));
        EXPECT_EQ(str_unescape_uri(c.in, out, strlen(c.in) + 1), 0);
        EXPECT_STREQ(out, c.uri) << c.in;
    }
    log_capture cap;
    char out[8] = "junk";
    // Eight characters and a terminator need 9 bytes, so size 8 is refused and the old "junk" is
    // cleared.
    EXPECT_EQ(str_unescape_uri("abcdefgh", out, 8), -1);
    EXPECT_STREQ(out, "");
    auto lines = cap.take();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].text, "expr[len<=bsize]: chk_assert failed\n");
}

// The cursor form can decode piece by piece. The first 4 characters, "a%41", give 2 bytes and move
// the input cursor by 4. The second call continues at both cursors and ends its output at '?', so
// 'b' is not written.
TEST(EscapeUri, ImpAdvancesCursors) {
    const char *in = "a%41?b";
    char buf[16];
    char *o = buf;
    const char *i = in;
    str_unescape_uri_imp(&o, &i, 4, STR_UNESCAPE_URI);
    EXPECT_EQ(i, in + 4);
    EXPECT_EQ(o, buf + 2);
    str_unescape_uri_imp(&o, &i, 3, STR_UNESCAPE_URI);
    // The length comes from the output cursor, so the check needs no terminator.
    EXPECT_EQ(std::string(buf, o - buf), "aA?");
}

}  // namespace
