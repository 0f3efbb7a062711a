/*
 * Checks the two MAC address conversions with tables of cases: bytes to a number, and text to six
 * bytes. The last check chains them, parsing a text and reading the bytes back as a number.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "roreri/os/os_mac.h"

TEST(OsMac, ToU64)
{
    // With n = 6 the bytes end in 01 02, giving 0x0102 = 258. Lengths 5, 9 and 0 give 0.
    const uint8_t b[9] = {0x00, 0x00, 0x00, 0x00, 0x01, 0x02, 0x03, 0x04, 0x05};
    const uint8_t m[6] = {0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff};
    struct {
        const uint8_t *p;
        int n;
        uint64_t want;
    } cases[] = {
        {b, 6, 258},
        {b, 7, 0x10203},
        {b, 8, 0x1020304},
        {b, 5, 0},
        {b, 9, 0},
        {b, 0, 0},
        {m, 6, 0xaabbccddeeffULL},
    };
    for (auto &c : cases)
        EXPECT_EQ(os_mac_to_u64(c.p, c.n), c.want) << "n=" << c.n;
}

TEST(OsMac, CstrSet)
{
    struct {
        const char *text;
        int parts;
        uint8_t want[6];
    } cases[] = {
        {"aa:bb:cc:dd:ee:ff", 6, {0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff}},
        {"00:16:3E:01:02:0a\n", 6, {0x00, 0x16, 0x3e, 0x01, 0x02, 0x0a}},
        {"12:34", 2, {0x12, 0x34, 0, 0, 0, 0}},
        {"12:zz:56:78:9a:bc", 1, {0x12, 0, 0, 0, 0, 0}},
        {"", 0, {0, 0, 0, 0, 0, 0}},
        {"nothing", 0, {0, 0, 0, 0, 0, 0}},
    };
    for (auto &c : cases) {
        uint8_t out[6];
        // Junk shows that bytes after the last parsed part are zeroed.
        memset(out, 0x5a, sizeof(out));
        EXPECT_EQ(os_mac_cstr_set(c.text, out), c.parts) << c.text;
        EXPECT_EQ(memcmp(out, c.want, 6), 0) << c.text;
    }
    uint8_t out[6];
    os_mac_cstr_set("00:00:00:12:34:56", out);
    EXPECT_EQ(os_mac_to_u64(out, 6), 0x123456u);
}
