// UTF-8 and UTF-16 conversion against python3 codecs, with the engine's
// edge cases.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "roreri/string/str_utf.h"

namespace {

// One text in both encodings. Both lengths are in bytes and leave out the terminator, so u16len is
// twice the number of 16-bit units. The u8 text must still end in a zero byte, because the test
// compares u8len + 1 bytes of it.
struct utf_case {
    const char *u8;
    size_t u8len;
    const char *u16;
    size_t u16len;
};
#include "utf_cases.inc"

// Builds from an explicit length, since UTF-16 text is full of zero bytes, and appends the
// two-byte terminator the length-free calls scan for.
std::string u16z(const char *b, size_t n) { return std::string(b, n) + std::string(2, '\0'); }

TEST(Utf, AgreesWithPythonCodecs) {
    for (const auto &c : utf_cases) {
        std::string u16 = u16z(c.u16, c.u16len);
        EXPECT_EQ(str_utf16_len(u16.data()), c.u16len / 2);
        // Unlike str_utf16_len, the conversion lengths count the terminator: one byte here, two in
        // the UTF-16 direction.
        EXPECT_EQ(str_utf16_to_utf8_len(u16.data()), (ssize_t)(c.u8len + 1));
        // The 'Z' fill makes a terminator that was never written show up in the comparison.
        std::vector<char> u8(c.u8len + 1, 'Z');
        EXPECT_EQ(str_utf16_to_utf8(u16.data(), u8.data(), u8.size()), u8.data());
        EXPECT_EQ(std::string(u8.data(), c.u8len + 1), std::string(c.u8, c.u8len + 1));
        // One byte short fails and the _buf form leaves an empty text.
        EXPECT_EQ(str_utf16_to_utf8(u16.data(), u8.data(), u8.size() - 1), nullptr);
        EXPECT_STREQ(str_utf16_to_utf8_buf(u16.data(), u8.data(), u8.size() - 1), "");
        size_t size = 0;
        EXPECT_EQ(str_utf16_to_utf8_size(nullptr, &size, u16.data()), 1);
        EXPECT_EQ(size, c.u8len + 1);

        EXPECT_EQ(str_utf8_to_utf16_len(c.u8), (ssize_t)(c.u16len + 2));
        std::vector<char> back(c.u16len + 2, 'Z');
        EXPECT_EQ(str_utf8_to_utf16(c.u8, back.data(), back.size()), back.data());
        EXPECT_EQ(std::string(back.data(), back.size()), u16);
        // One byte short leaves room for only half of the two-byte terminator, which must count as
        // not fitting.
        EXPECT_EQ(str_utf8_to_utf16(c.u8, back.data(), back.size() - 1), nullptr);
    }
}

TEST(Utf, EdgeCases) {
    // The written \0 and the literal's implicit one together form the 16-bit terminator. The
    // expected 7 is 1 + 2 + 3 bytes for the three characters plus the terminator.
    const char u16[] = "A\0\xe9\0\xac\x20\0";
    EXPECT_EQ(str_utf16_to_utf8_len(u16), 7);
    char out[16];
    EXPECT_STREQ(str_utf16_to_utf8(u16, out, sizeof(out)), "A\xc3\xa9\xe2\x82\xac");
    // A surrogate pair reads as one character.
    const char pair[] = "\x3d\xd8\x00\xde\0";
    // D83D gives 0x3D << 10 = 0xF400 and DE00 gives 0x200; with 0x10000 added that is U+1F600,
    // four bytes in UTF-8.
    EXPECT_STREQ(str_utf16_to_utf8(pair, out, sizeof(out)), "\xf0\x9f\x98\x80");
    // Lone and reversed surrogates are illegal.
    for (const char *bad : {"\x3d\xd8\x41\x00\0", "\x00\xde\x3d\xd8\0", "\x00\xde\0", "\x3d\xd8\0"}) {
        // Old content in the buffer proves that the call itself emptied it.
        strcpy(out, "junk");
        EXPECT_STREQ(str_utf16_to_utf8_buf(bad, out, sizeof(out)), "") << (int)(unsigned char)bad[1];
    }
    char u16out[16];
    EXPECT_TRUE(str_utf8_to_utf16("\xc3\xa9", u16out, sizeof(u16out)));
    EXPECT_EQ(memcmp(u16out, "\xe9\0\0", 4), 0);
    EXPECT_TRUE(str_utf8_to_utf16("\xf0\x9f\x98\x80", u16out, sizeof(u16out)));
    EXPECT_EQ(memcmp(u16out, "\x3d\xd8\x00\xde\0", 6), 0);
    // Refused by our rule although other decoders take them: U+FFFE, U+FFFF.
    for (const char *bad : {"\xc0\x80", "\xc1\xbf", "\xe0\x80\x80", "\xe0\x9f\xbf", "\xf0\x80\x80\x80",
                            "\xf0\x8f\xbf\xbf", "\xed\xa0\x80", "\xed\xbf\xbf", "\xef\xbf\xbe", "\xef\xbf\xbf",
                            "\x80", "\xbf", "\xf8\x88\x80\x80\x80", "\xfc\x84\x80\x80\x80\x80", "\xfe", "\xff",
                            "\xf4\x90\x80\x80", "\xe2\x28\xa1", "a\xe2\x82"}) {
        // The list covers overlong forms, encoded surrogates, stray continuation bytes, five and
        // six byte forms, a value past U+10FFFF (f4 90 80 80 is 0x110000), a wrong continuation
        // byte and a sequence cut off by the terminator.
        EXPECT_EQ(str_utf8_to_utf16(bad, u16out, sizeof(u16out)), nullptr) << bad;
        EXPECT_EQ(str_utf8_to_utf16_len(bad), -1);
        memset(u16out, 'Z', 4);
        str_utf8_to_utf16_buf(bad, u16out, sizeof(u16out));
        EXPECT_EQ(memcmp(u16out, "\0\0", 2), 0);
    }
    // The nearest legal neighbours, U+FFFD and U+10FFFF, must still pass.
    EXPECT_TRUE(str_utf8_to_utf16("\xef\xbf\xbd\xf4\x8f\xbf\xbf", u16out, sizeof(u16out)));
    EXPECT_EQ(str_iconv_to_utf8(936, "abc"), nullptr);
}

TEST(Utf, ConvErrnoAndCursors) {
    const struct {
        int from, to;
        const char *in;
        size_t len;
        // Bytes of output produced, or -1. An incomplete character at the end still returns the
        // count of what came before it, with EINVAL, while an illegal one returns -1 with EILSEQ.
        ssize_t ret;
        // Zero means errno is not checked for that row.
        int eno;
        size_t left;  // input left after the run
    } t[] = {
        {STR_UTF8, STR_UTF16LE, "ab", 3, 6, 0, 0},
        {STR_UTF8, STR_UTF16LE, "a\xe2\x82", 3, 2, EINVAL, 2},
        {STR_UTF8, STR_UTF16LE, "a\x80", 2, -1, EILSEQ, 1},
        {STR_UTF16LE, STR_UTF8, "A\0\x3d", 3, 1, EINVAL, 1},
        {STR_UTF16LE, STR_UTF8, "A\0\x3d\xd8", 4, 1, EINVAL, 2},
        {STR_UTF16BE, STR_UTF8, "\0A\xd8\x3d\xde\x00", 6, 5, 0, 0},
        {STR_UTF8, STR_UTF32BE, "a", 1, -1, EBADF, 1},
        {STR_UTF8, 7, "a", 1, -1, EBADF, 1},
        {7, STR_UTF8, "a", 1, -1, EBADF, 1},
        {STR_ASCII, STR_UTF8, "a\xc3", 2, -1, EILSEQ, 1},
        {STR_UTF8, STR_ASCII, "a\xc3\xa9", 3, -1, EILSEQ, 2},
        {STR_UTF32LE, STR_UTF8, "\x00\x00\x11\x00", 4, -1, EILSEQ, 4},
        {STR_UTF32LE, STR_UTF8, "\x00\xd8\x00\x00", 4, -1, EILSEQ, 4},
        {STR_UTF32BE, STR_UTF16BE, "\x00\x01\xf6\x00", 4, 4, 0, 0},
    };
    for (const auto &c : t) {
        const char *in = c.in;
        size_t left = c.len;
        errno = 0;
        // With no output buffer the call only counts, yet it still moves the input cursor. Lengths
        // are explicit, so a zero byte is an ordinary character: "ab" with length 3 gives 6.
        ssize_t r = str_utf_conv(c.from, c.to, &in, &left, nullptr, nullptr);
        EXPECT_EQ(r, c.ret) << c.from << "->" << c.to << " " << c.len;
        if (c.eno) {
            EXPECT_EQ(errno, c.eno) << c.from << "->" << c.to;
        }
        EXPECT_EQ(left, c.left);
        EXPECT_EQ(in, c.in + (c.len - c.left));
    }
    // Output full: E2BIG, and the cursors stand after the last character.
    const char *in = "ab\xe2\x82\xac";
    size_t left = 5;
    char buf[4];
    char *o = buf;
    size_t oleft = sizeof(buf);
    errno = 0;
    // 'a' and 'b' fill all four bytes, so the three-byte euro sign stays unread as a whole.
    EXPECT_EQ(str_utf_conv(STR_UTF8, STR_UTF16LE, &in, &left, &o, &oleft), -1);
    EXPECT_EQ(errno, E2BIG);
    EXPECT_EQ(left, 3u);
    EXPECT_EQ(oleft, 0u);
    EXPECT_EQ(o, buf + 4);
    // A null text and a null cursor both return 0, even with a nonzero length.
    const char *none = nullptr;
    left = 3;
    EXPECT_EQ(str_utf_conv(STR_UTF8, STR_UTF16LE, &none, &left, nullptr, nullptr), 0);
    EXPECT_EQ(str_utf_conv(STR_UTF8, STR_UTF16LE, nullptr, &left, nullptr, nullptr), 0);
}

TEST(Utf, PutAndUnits) {
    // Values sit on the edges where the encoded length changes; past U+10FFFF a single '?' is
    // written.
    const struct {
        uint32_t cp;
        int n;
        const char *bytes;
    } t[] = {{0x7F, 1, "\x7f"}, {0x80, 2, "\xc2\x80"}, {0x800, 3, "\xe0\xa0\x80"}, {0x10000, 4, "\xf0\x90\x80\x80"},
             {0x10FFFF, 4, "\xf4\x8f\xbf\xbf"}, {0x110000, 1, "?"}};
    for (const auto &c : t) {
        char b[4];
        // A null destination returns the length without writing.
        EXPECT_EQ(str_utf8_put(nullptr, c.cp), c.n);
        EXPECT_EQ(str_utf8_put(b, c.cp), c.n);
        // Only n bytes are compared: b has no room for a terminator after a four-byte character.
        EXPECT_EQ(memcmp(b, c.bytes, c.n), 0) << c.cp;
    }
    uint8_t u[2];
    str_put_u16(u, 0x1234, STR_UTF16LE);
    EXPECT_EQ(u[0], 0x34);
    str_put_u16(u, 0x1234, STR_UTF16BE);
    EXPECT_EQ(u[0], 0x12);
    // Unaligned texts: copy and append.
    char a[32] = {0}, b[16];
    // The offset of one keeps the code from relying on 16-bit alignment.
    memcpy(a + 1, "x\0y\0\0", 6);
    memcpy(b, "z\0\0", 4);
    str_utf16_cat(a + 1, b);
    EXPECT_EQ(str_utf16_len(a + 1), 3u);
    char c[32];
    str_utf16_cpy(c + 1, a + 1);
    EXPECT_EQ(memcmp(c + 1, "x\0y\0z\0\0", 8), 0);
}

}  // namespace
