/*
 * Fixed bytes pin the byte order of the GUID text, and a run of fresh texts is matched against a
 * pattern and collected in a set to show that none repeats. Calls with a wrong length run in child
 * processes, which must end with status 254 and a message.
 */
#include <gtest/gtest.h>
#include <regex.h>

#include <cstdlib>
#include <set>
#include <string>

#include "roreri/hash/guid.h"
#include "roreri/os/os_panic.h"

namespace {

TEST(Guid, TextOfKnownBytes) {
    // The leading 01 02 03 04 prints as 04030201 and the last pair 0f fe as FE0F, so a big-endian
    // group would show up here.
    const uint8_t g[16] = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08,
                           0x09, 0x0a, 0x0b, 0x0c, 0x0d, 0x0e, 0x0f, 0xfe};
    char text[PL_GUID_MAX_STR];
    EXPECT_EQ(guid_fmt_str(g, text, sizeof(text)), text);
    // One little-endian u32 and six little-endian u16, bytes 8 to 15 too.
    EXPECT_STREQ(text, "{04030201-0605-0807-0A09-0C0B0E0DFE0F}");
}

TEST(Guid, FreshGuidsAreWellFormedAndDistinct) {
    regex_t form;
    ASSERT_EQ(regcomp(&form, "^\\{[0-9A-F]{8}(-[0-9A-F]{4}){3}-[0-9A-F]{12}\\}$", REG_EXTENDED | REG_NOSUB), 0);
    std::set<std::string> seen;
    // Far more than one per second of the clock.
    for (int i = 0; i < 2000; i++) {
        char text[PL_GUID_MAX_STR];
        guid_get_str(text, sizeof(text));
        ASSERT_EQ(regexec(&form, text, 0, nullptr, 0), 0) << text;
        seen.insert(text);
    }
    regfree(&form);
    EXPECT_EQ(seen.size(), 2000u);
}

TEST(GuidDeathTest, HardAssertions) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    uint8_t g[16];
    char text[PL_GUID_MAX_STR];
    // Status 5 appears only if the assertion lets the call return.
    EXPECT_EXIT(
        {
            os_panic_install();
            guid_get_buf(g, 15);
            exit(5);
        },
        testing::ExitedWithCode(254), "expr\\[len==16\\]: assert failed");
    EXPECT_EXIT(
        {
            os_panic_install();
            guid_fmt_str(g, text, PL_GUID_MAX_STR - 1);
            exit(5);
        },
        testing::ExitedWithCode(254), "expr\\[len>=PL_GUID_MAX_STR\\]: assert failed");
}

}  // namespace
