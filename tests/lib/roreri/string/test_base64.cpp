// Base64 and hex against python3's base64 and binascii, with the edge cases.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "roreri/env/os_malloc.h"
#include "roreri/os/os_panic.h"
#include "roreri/string/str_base64.h"
#include "roreri/string/str_hex.h"
#include "support/log_capture.h"

namespace {

// Checks base64 and hex conversion in both directions, for caller buffers and for allocated
// results. Each row of the included table holds the same bytes as standard base64, URL base64 and
// hex text; the tests encode the bytes, compare the text, then decode it and compare the bytes
// again. Lengths are given explicitly, so the bytes may contain zeros. Smaller tables cover
// padding, separators, wildcards and refused input, and several checks give a buffer that is
// exactly large enough or one byte short. Allocated results are released with os_free.
struct b64_case {
    const char *bytes;
    size_t len;
    const char *std, *url, *hex;
};
#include "b64_cases.inc"

TEST(Base64, AgreesWithPython) {
    for (const auto &c : b64_cases) {
        // The macro counts the terminator too, so 3 bytes need 5 characters of room, while the
        // encoders return the length without it, 4.
        std::vector<char> out(PL_BASE64_ENCODE_LEN(c.len));
        EXPECT_EQ(str_base64_encode(c.bytes, c.len, out.data(), out.size()), (int)strlen(c.std));
        EXPECT_STREQ(out.data(), c.std);
        EXPECT_EQ(str_base64_encode_url(c.bytes, c.len, out.data(), out.size()), (int)strlen(c.url));
        EXPECT_STREQ(out.data(), c.url);
        char *a = str_base64_encode_alloc(c.bytes, c.len);
        EXPECT_STREQ(a, c.std);
        os_free(a);
        a = str_base64_encode_url_alloc(c.bytes, c.len);
        EXPECT_STREQ(a, c.url);
        os_free(a);
        // Both alphabets decode, with either padding.
        for (const char *enc : {c.std, c.url}) {
            // The spare byte keeps the pointer from being null for an empty row, since the decoder
            // refuses a null buffer. The size passed is still c.len, so an exact fit must be
            // enough.
            std::vector<uint8_t> back(c.len + 1);
            EXPECT_EQ(str_base64_decode(enc, back.data(), c.len), (int)c.len) << enc;
            EXPECT_EQ(memcmp(back.data(), c.bytes, c.len), 0) << enc;
            // The preset shows that the decoder sets the count itself, even when it is 0.
            size_t n = 99;
            void *d = str_base64_decode_alloc(enc, &n);
            ASSERT_TRUE(d);
            EXPECT_EQ(n, c.len);
            EXPECT_EQ(memcmp(d, c.bytes, c.len), 0);
            os_free(d);
        }
        // One byte of room too few is a full output.
        if (c.len) {
            // Rows of length 0 are left out because c.len - 1 would wrap round to the largest
            // size. A full output returns -1 without logging, unlike an invalid character.
            std::vector<uint8_t> back(c.len);
            log_capture cap;
            EXPECT_EQ(str_base64_decode(c.std, back.data(), c.len - 1), -1);
            EXPECT_TRUE(cap.take().empty());
        }
    }
}

TEST(Base64, EdgeTable) {
    char out[16];
    EXPECT_EQ(str_base64_encode("abc", 3, out, 4), -1);  // 5 bytes are needed
    EXPECT_EQ(str_base64_encode("", 0, out, 1), 0);
    EXPECT_STREQ(out, "");
    uint8_t b[8];
    EXPECT_EQ(str_base64_decode("Zm9v", b, sizeof(b)), 3);
    EXPECT_EQ(str_base64_decode("Zm8=", b, sizeof(b)), 2);
    // A comma is taken as padding just like "=", so both spellings give 2 bytes.
    EXPECT_EQ(str_base64_decode("Zm8,", b, sizeof(b)), 2);
    // Padding may also be missing. The characters stand for 62, 63 and 60, or 111110 111111 111100
    // in bits, which cut into bytes give 0xfb and 0xff with four bits left over.
    EXPECT_EQ(str_base64_decode("-_8", b, sizeof(b)), 2);
    EXPECT_EQ(b[0], 0xfb);
    EXPECT_EQ(b[1], 0xff);
    {
        log_capture cap;
        EXPECT_EQ(str_base64_decode("Zm 9v", b, sizeof(b)), -1);
        auto lines = cap.take();
        ASSERT_EQ(lines.size(), 2u);
        EXPECT_EQ(lines[0].text, "invalid chr=0x20 [ ]");
        EXPECT_EQ(lines[0].level, 3);
        EXPECT_EQ(lines[1].func, "pl_dump_stack");
    }
    {
        log_capture cap;
        EXPECT_EQ(str_base64_decode("Zm9v", nullptr, 4), -1);
        EXPECT_EQ(str_base64_encode(nullptr, 3, out, sizeof(out)), -1);
        auto lines = cap.take();
        // Each refused call logs two lines, so the message of the second call is at index 2.
        ASSERT_EQ(lines.size(), 4u);
        EXPECT_EQ(lines[0].text, "expr[ib && ob]: chk_assert failed\n");
        EXPECT_EQ(lines[2].text,
                  "expr[ib && ob && !(in >= UINT32_MAX / 4 || on < PL_BASE64_ENCODE_LEN(in))]: chk_assert failed\n");
    }
}

TEST(Base64, BufFormsCarryTheTerminator) {
    const char *texts[] = {"", "a", "user:pass", "http://proxy:8080/x?y=1"};
    for (const char *t : texts) {
        char enc[128], dec[128];
        str_base64_encode_buf(t, enc, sizeof(enc));
        // The buffer form encodes the terminator with the text, so "a" decodes to 2 bytes and an
        // empty text to 1.
        std::vector<uint8_t> raw(strlen(t) + 1);
        EXPECT_EQ(str_base64_decode(enc, raw.data(), raw.size()), (int)raw.size());
        EXPECT_EQ(memcmp(raw.data(), t, raw.size()), 0);
        str_base64_encode_url_buf(t, enc, sizeof(enc));
        EXPECT_STREQ(str_base64_decode_buf(enc, dec, sizeof(dec)), t);
    }
    log_capture cap;
    // With its terminator "abcdef" is 7 bytes, which need 12 characters and a terminator. Four
    // bytes can't hold that, and the buffer must end up as an empty string rather than keep "zzz".
    char small[4] = "zzz";
    EXPECT_STREQ(str_base64_encode_buf("abcdef", small, sizeof(small)), "");
    EXPECT_EQ(cap.take()[0].func, "str_base64_encode_imp");
}

TEST(Base64, DecodeBufStaysTerminatedAtEverySize) {
    // A text encoded without its terminator, as a user may give it.
    const char *plain = "proxy.example:3128";
    char enc[64];
    str_base64_encode_url(plain, strlen(plain), enc, sizeof(enc));
    const size_t len = strlen(plain);
    // The text has 18 characters, so the sizes run from 1, with room for the terminator only, to
    // 20, with room to spare. Size 5 must give "prox": a short buffer cuts the text instead of
    // failing.
    for (size_t size = 1; size <= len + 2; size++) {
        // Eight extra bytes of Z lie past the stated size, so that a write beyond it can be seen.
        std::vector<char> out(size + 8, 'Z');
        log_capture cap;
        str_base64_decode_buf(enc, out.data(), size);
        // The search stops at size, so a missing terminator gives n equal to size and fails the
        // next check instead of reading on.
        size_t n = strnlen(out.data(), size);
        ASSERT_LT(n, size) << size;  // terminated inside the buffer
        EXPECT_EQ(std::string(out.data(), n), std::string(plain, n)) << size;
        EXPECT_EQ(n, std::min(len, size - 1));
        EXPECT_EQ(out[size], 'Z');  // nothing written past size
    }
}

TEST(Base64, EncodeStr) {
    // This form leaves the terminator out of the encoding: "foo" is 4 characters and just fits in
    // 5. "foob" needs 9, so a size of 8 gives an empty string.
    const struct {
        const char *in, *out;
        size_t size;
    } t[] = {{"f", "Zg==", 16}, {"fo", "Zm8=", 16}, {"foo", "Zm9v", 16}, {"user:pass", "dXNlcjpwYXNz", 16},
             {"foo", "Zm9v", 5}, {"foob", "", 8}, {"", "", 1}};
    log_capture cap;
    for (const auto &c : t) {
        char out[32];
        strcpy(out, "junk");
        EXPECT_STREQ(str_base64_encode_str(c.in, out, c.size), c.out) << c.in << " " << c.size;
    }
}

// Here null is fatal, whereas str_base64_decode returns -1 for a null buffer. exit(5) is reached
// only if the call returns, and its status differs from the expected 254.
TEST(Base64DeathTest, DecodeAllocRefusesNull) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    size_t n;
    EXPECT_EXIT(
        {
            os_panic_install();
            str_base64_decode_alloc(nullptr, &n);
            exit(5);
        },
        testing::ExitedWithCode(254), "expr\\[ib!=NULL\\]: assert failed");
    EXPECT_EXIT(
        {
            os_panic_install();
            str_base64_decode_alloc("Zm9v", nullptr);
            exit(5);
        },
        testing::ExitedWithCode(254), "expr\\[on!=NULL\\]: assert failed");
}

TEST(Hex, AgreesWithBinascii) {
    for (const auto &c : b64_cases) {
        std::vector<char> out(2 * c.len + 1);
        EXPECT_EQ(str_bin_encode_hex(c.bytes, c.len, out.data(), out.size()), (ssize_t)(2 * c.len));
        EXPECT_STREQ(out.data(), c.hex);
        EXPECT_EQ(str_bin_encode_hex(c.bytes, c.len, out.data(), out.size() - 1), -1);
        // Without a buffer the call returns the room needed, terminator included: 7 for 3 bytes,
        // where the encoding call returns 6.
        EXPECT_EQ(str_bin_encode_hex(c.bytes, c.len, nullptr, 0), (ssize_t)(2 * c.len + 1));
        EXPECT_EQ(str_bin_2_hex_buf(c.bytes, c.len, out.data(), out.size()), 1);
        EXPECT_STREQ(out.data(), c.hex);
        char *a = str_bin_encode_hex_alloc(c.bytes, c.len);
        EXPECT_STREQ(a, c.hex);
        os_free(a);
        // Decoding accepts either case.
        std::string upper(c.hex);
        for (auto &ch : upper) ch = (char)toupper((unsigned char)ch);
        // Filled with 0xee so that the zero checked at back[c.len] must come from the decoder. The
        // argument 1 asks for that zero, which takes one byte more than the data.
        std::vector<uint8_t> back(c.len + 1, 0xee);
        EXPECT_EQ(str_hex_decode_bin(upper.c_str(), 1, back.data(), back.size()), (ssize_t)c.len);
        EXPECT_EQ(memcmp(back.data(), c.bytes, c.len), 0);
        EXPECT_EQ(back[c.len], 0);
        EXPECT_EQ(str_hex_decode_bin(c.hex, 1, back.data(), c.len), -1);
        size_t n = 99;
        void *d = str_hex_decode_bin_alloc(c.hex, &n);
        ASSERT_TRUE(d);
        EXPECT_EQ(n, c.len);
        EXPECT_EQ(memcmp(d, c.bytes, c.len), 0);
        os_free(d);
    }
}

TEST(Hex, EdgeTable) {
    char out[16];
    EXPECT_EQ(str_bin_encode_hex("\x00\xab\xff", 3, out, sizeof(out)), 6);
    EXPECT_STREQ(out, "00abff");
    // With STR_HEX_TEXT_LEN in place of a length the encoder measures the text itself.
    EXPECT_EQ(str_bin_encode_hex("hi", STR_HEX_TEXT_LEN, out, sizeof(out)), 4);
    EXPECT_STREQ(out, "6869");
    char *e = str_encode_hex_alloc("hi");
    EXPECT_STREQ(e, "6869");
    os_free(e);
    strcpy(out, "junk");
    // Two bytes need 4 digits and a terminator, so 4 is one short: the call returns 0 and empties
    // the buffer.
    EXPECT_EQ(str_bin_2_hex_buf("ab", 2, out, 4), 0);
    EXPECT_STREQ(out, "");

    uint8_t b[8];
    EXPECT_EQ(str_hex_decode_bin("aBcD", 0, b, 2), 2);
    EXPECT_EQ(b[0], 0xab);
    EXPECT_EQ(b[1], 0xcd);
    EXPECT_EQ(str_hex_decode_bin("abc", 0, b, sizeof(b)), -1);
    EXPECT_EQ(str_hex_decode_bin("zz", 0, b, sizeof(b)), -1);
    // Asks for the size only: 2 bytes and the closing zero make 3.
    EXPECT_EQ(str_hex_decode_bin("abcd", 1, nullptr, 0), 3);
    EXPECT_EQ(str_hex_decode_bin("", 0, b, 0), 0);

    // The digit helpers mark a bad character differently: 255 from this one, -1 from
    // str_hex_val_tab, and a return of 0 from str_hex_chr_val, which passes the value through its
    // pointer.
    EXPECT_EQ(str_hex_chr_2_val('F'), 15);
    EXPECT_EQ(str_hex_chr_2_val('g'), 255);
    EXPECT_EQ(str_hex_val_tab('a'), 10);
    // Where char is signed this character is negative, so it must not be used directly as a table
    // index.
    EXPECT_EQ(str_hex_val_tab('\xff'), -1);
    uint8_t v = 77;
    EXPECT_EQ(str_hex_chr_val(&v, '7'), 1);
    EXPECT_EQ(v, 7);
    EXPECT_EQ(str_hex_chr_val(&v, ':'), 0);

    char *s = str_hex_decode_str("414243");
    EXPECT_STREQ(s, "ABC");
    os_free(s);
    EXPECT_EQ(str_hex_decode_str("4"), nullptr);

    char txt[] = " 41 42\r\n\t43 ";
    size_t n = 0;
    // White space around and between the pairs is dropped before decoding, line ends included.
    void *d = str_hex_decode_bin_alloc_trim(txt, &n);
    ASSERT_TRUE(d);
    EXPECT_EQ(n, 3u);
    EXPECT_EQ(memcmp(d, "ABC", 3), 0);
    os_free(d);

}

// The text decodes to characters, and with keep 0 each two neighbours change places: 31323334 is
// "1234" and gives "2143". Then an odd count or a character that isn't a digit is refused, so
// 4142, which is "AB", passes only with keep 1. A zero byte ends the result, as in the row that
// gives "21".
TEST(Hex, DigitsSwap) {
    const struct {
        const char *in;
        int keep;
        const char *out;  // NULL: refused
    } t[] = {
        {"31323334", 0, "2143"}, {"31323334", 1, "1234"}, {"4142", 1, "AB"}, {"4142", 0, nullptr},
        {"313233", 0, nullptr}, {"", 0, nullptr}, {"3132003334", 0, "21"}, {"zz", 1, nullptr},
    };
    for (const auto &c : t) {
        char *r = str_hex_decode_digits_swap(c.in, c.keep);
        if (c.out)
            EXPECT_STREQ(r, c.out) << c.in;
        else
            EXPECT_EQ(r, nullptr) << c.in;
        // The result is null for refused rows, so this relies on os_free taking null.
        os_free(r);
    }
}

// One "?" stands for a whole byte, not for a digit: 41?42 is three bytes, with value 0 and mask
// "?" in the middle and "_" for the known ones. In 4?1 it would split a pair, which is refused.
TEST(Hex, Mask) {
    const struct {
        const char *in;
        ssize_t n;
        const char *values, *mask;
    } t[] = {
        {"41?42", 3, "\x41\x00\x42", "_?_"}, {"4", -1, "", ""}, {"x1", -1, "", ""}, {"", 0, "", ""},
        {"??", 2, "\x00\x00", "??"}, {"4?1", -1, "", ""}, {"aAff", 2, "\xaa\xff", "__"},
    };
    for (const auto &c : t) {
        // With null outputs the call only checks the text and returns the count.
        EXPECT_EQ(str_hex_decode_mask(c.in, nullptr, nullptr), c.n) << c.in;
        uint8_t *v = nullptr, *m = nullptr;
        size_t count = 0;
        EXPECT_EQ(str_hex_decode_mask_alloc(c.in, &v, &count, &m), c.n) << c.in;
        // For a count of 0 or an error no value array is handed out, so there is nothing to
        // compare.
        if (c.n > 0) {
            EXPECT_EQ(count, (size_t)c.n);
            EXPECT_EQ(memcmp(v, c.values, count), 0) << c.in;
            EXPECT_EQ(memcmp(m, c.mask, count), 0) << c.in;
        } else {
            EXPECT_EQ(v, nullptr);
        }
        os_free(v);
        os_free(m);
    }
}

// str_hex_decode_sep returns 0 for success and 1 for failure. A null separator means that the
// pairs follow each other directly, and a null text counts as success.
TEST(Hex, SepLoosePairs) {
    uint8_t b[8] = {};
    EXPECT_EQ(str_hex_decode_sep("0a:0b", ":", b), 0);
    EXPECT_EQ(b[0], 0x0a);
    EXPECT_EQ(b[1], 0x0b);
    EXPECT_EQ(str_hex_decode_sep("0a0b", ":", b), 1);
    EXPECT_EQ(str_hex_decode_sep("0a0b", nullptr, b), 0);
    EXPECT_EQ(str_hex_decode_sep("0a:0", ":", b), 1);
    EXPECT_EQ(str_hex_decode_sep("0g", ":", b), 1);
    EXPECT_EQ(str_hex_decode_sep(nullptr, ":", b), 0);

    // The loose form skips separators of several kinds. A single digit left at the end is dropped
    // after a full pair, as in de:ad:b, but refused when it is all there is. Too small an output
    // is an error and not a cut.
    const struct {
        const char *in;
        size_t size;
        ssize_t n;
        const char *bytes;
    } loose[] = {
        {"de:ad_be-ef.01 02", 8, 6, "\xde\xad\xbe\xef\x01\x02"}, {"de:ad:b", 8, 2, "\xde\xad"},
        {"a", 8, -1, ""}, {"de:ad", 1, -1, ""}, {"de:ad", 2, 2, "\xde\xad"}, {"dx", 8, -1, ""},
        {"deadbeef", 3, -1, ""},
    };
    for (const auto &c : loose) {
        uint8_t o[8] = {};
        EXPECT_EQ(str_hex_decode_loose(c.in, strlen(c.in), o, c.size), c.n) << c.in;
        if (c.n > 0) {
            EXPECT_EQ(memcmp(o, c.bytes, (size_t)c.n), 0) << c.in;
        }
    }

    size_t count = 99;
    // Success is 1 here, the reverse of str_hex_decode_sep; an odd length, a character that isn't
    // hexadecimal and too little room each return 0.
    EXPECT_EQ(str_hex_decode_pairs("a1b2", 4, b, sizeof(b), &count), 1);
    EXPECT_EQ(count, 2u);
    EXPECT_EQ(str_hex_decode_pairs("a1b2c", 5, b, sizeof(b), &count), 0);
    EXPECT_EQ(count, 2u);
    EXPECT_EQ(str_hex_decode_pairs("a1x2", 4, b, sizeof(b), &count), 0);
    EXPECT_EQ(str_hex_decode_pairs("a1b2", 4, b, 1, &count), 0);
}

}  // namespace
