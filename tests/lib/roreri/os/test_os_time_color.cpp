// Time layouts, clock readers and console colours.
#include <gtest/gtest.h>

#include <time.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "liblog/log2.h"
#include "roreri/os/os_sysinfo.h"
#include "roreri/os/os_time.h"

// os_get_time_type2 takes fields that are already broken down, with the nanoseconds passed apart
// by pointer. gmtime_r fills them, so the expected texts do not depend on the machine's zone.
TEST(OsTime, LayoutsOfOneRecord)
{
    const time_t t = 1700000000;
    struct tm tm;
    gmtime_r(&t, &tm);
    const uint32_t ns = 123456789;
    const char *want[] = {
        "2023-11-14 22:13:20",     "2023-11-14 22:13:20.123", "2023-11-14 22:13:20.123456",
        "2023-11-14 22:13:20.123456789", "22:13:20",          "22:13:20.123",
        "20231114221320",          "20231114221320123",       "20231114221320123456",
    };
    for (int type = 0; type < 9; type++) {
        char buf[64] = "";
        EXPECT_STREQ(os_get_time_type2(&tm, &ns, type, buf, sizeof(buf)), want[type]) << type;
    }
    // No fraction given, and a layout that does not exist.
    char buf[64] = "";
    // A null fraction pointer counts as zero nanoseconds, so the digits are still printed.
    EXPECT_STREQ(os_get_time_type2(&tm, nullptr, 5, buf, sizeof(buf)), "22:13:20.000");
    strcpy(buf, "kept");
    // Unlike the record forms, which empty the buffer first, this one leaves it untouched for a
    // layout outside 0 to 8.
    EXPECT_STREQ(os_get_time_type2(&tm, &ns, 9, buf, sizeof(buf)), "kept");
    EXPECT_STREQ(os_get_time_type2(&tm, &ns, -1, buf, sizeof(buf)), "kept");
}

// The printed text has whole seconds, so it is turned back into a time and must fall between the
// seconds read before and after it.
TEST(OsTime, NowAgreesWithTheSystemClock)
{
    os_timespec a = {0, 0};
    os_get_realtime(&a);
    char buf[64];
    os_get_time_now_type(OS_TIME_DATE_TIME, buf, sizeof(buf));
    os_timespec b = {0, 0};
    os_get_realtime(&b);
    struct tm tm;
    memset(&tm, 0, sizeof(tm));
    ASSERT_NE(strptime(buf, "%Y-%m-%d %H:%M:%S", &tm), nullptr) << buf;
    // strptime does not work out summer time from this format; -1 lets mktime decide, since the
    // text is local time.
    tm.tm_isdst = -1;
    const int64_t t = static_cast<int64_t>(mktime(&tm));
    EXPECT_GE(t, a.sec);
    EXPECT_LE(t, b.sec);
    EXPECT_LT(a.nsec, 1000000000u);

    os_timespec m1 = {0, 0}, m2 = {0, 0};
    os_clock_gettime(CLOCK_MONOTONIC, &m1);
    os_clock_gettime(CLOCK_MONOTONIC, &m2);
    // Equal readings are allowed, as two calls can fall within one clock step.
    EXPECT_TRUE(m2.sec > m1.sec || (m2.sec == m1.sec && m2.nsec >= m1.nsec));
}

// Colour 0 writes the bare text with no reset after it. An unknown number such as 42 gets the same
// sequence as colour 1.
TEST(OsColor, Sequences)
{
    struct {
        int color;
        const char *want;
    } rows[] = {
        {0, "x"},
        {1, "\033[37mx\033[0m"},
        {2, "\033[07;37mx\033[0m"},
        {3, "\033[32mx\033[0m"},
        {4, "\033[37mx\033[0m"},
        {5, "\033[36mx\033[0m"},
        {7, "\033[01;33mx\033[0m"},
        {8, "\033[01;31mx\033[0m"},
        {9, "\033[01;07;31mx\033[0m"},
        {42, "\033[37mx\033[0m"},
    };
    for (auto &r : rows) {
        char out[64] = "";
        FILE *f = fmemopen(out, sizeof(out), "w");
        ASSERT_NE(f, nullptr);
        EXPECT_EQ(os_color_fputs(f, r.color, "x"), 0);
        // Closing flushes the stream into out; before that the array may still be empty.
        fclose(f);
        EXPECT_STREQ(out, r.want) << r.color;
    }
}
