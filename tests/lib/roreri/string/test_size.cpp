// Size parsing against a python3 rendering of the suffix rule, and the
// printers against python3's "%0.3f"-style formatting.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <thread>

#include "roreri/string/str_size.h"
#include "support/log_capture.h"

namespace {

struct size_case {
    const char *text;
    uint64_t want;
};
// divisor 0 asks for the short form with a unit; any other value asks for the rounded quotient.
struct fmt_size_case {
    uint64_t value;
    uint32_t divisor;
    const char *text;
};
// value feeds the ns, ms and count printers, while hours is a separate input for its own printer.
struct fmt_u64_case {
    uint64_t value;
    const char *ns, *ms, *count;
    uint64_t hours;
    const char *hours_text;
};
struct fmt_dbl_case {
    double value;
    const char *seconds, *rate;
};
#include "size_cases.inc"

// A lone suffix letter counts in powers of 1024, and a B or D after it makes that 1000. Alone, B
// is 512, w is 2 and c is 1. Suffixes multiply, so 1kk is 1024 * 1024, and a fraction left at the
// end is cut off, so 1.9 gives 1. Bad text gives 0, the same as a real zero.
TEST(StrSize, ParseEdgeTable) {
    const struct {
        const char *text;
        uint64_t want;
    } t[] = {
        {"512", 512}, {"1k", 1024}, {"1K", 1024}, {"1kB", 1000}, {"1kb", 1000}, {"1KD", 1000},
        {"1M", 1048576}, {"1m", 1048576}, {"1MB", 1000000}, {"1B", 512}, {"2w", 4}, {"3c", 3},
        {"1kk", 1048576}, {"1.5k", 1536}, {"1e3", 1000}, {"0x10", 16}, {"1G", 1073741824},
        {"2T", 2199023255552ull}, {"1P", 1125899906842624ull}, {"1PB", 1000000000000000ull},
        {"-1", 0}, {" 1", 0}, {"\t1", 0}, {"+1", 0}, {"1KiB", 0}, {"k", 0}, {"kk", 0}, {"10x", 0},
        {"1kx", 0}, {"1 k", 1024}, {"", 0}, {"0.9", 0}, {"1.9", 1},
        // 2^64 and beyond, infinity and not-a-number have no value.
        {"18446744073709551616", 0}, {"16P", 18014398509481984ull}, {"16384PP", 0}, {"1e400", 0},
        {"18446744073709549568", 18446744073709549568ull},
    };
    // 18446744073709549568 is 2^64 - 2048, the largest double below 2^64, so it is the last row
    // value that still fits before the range ends.
    for (const auto &c : t) EXPECT_EQ(str_parse_size(c.text), c.want) << "[" << c.text << "]";
    EXPECT_EQ(str_parse_size(nullptr), 0u);
    std::string long_text(256, '1');
    long_text[0] = '2';
    // Makes a 2 followed by 255 zeros. Its 256 characters are within the length limit tested
    // below, so it is the value that gets refused.
    long_text.replace(1, 255, std::string(255, '0'));
    EXPECT_EQ(str_parse_size(long_text.c_str()), 0u);  // 2e255 does not fit
    std::string ok(255, '0');
    ok += "7";
    EXPECT_EQ(str_parse_size(ok.c_str()), 7u);   // 256 characters
    // One more leading zero leaves the value at 7, so only the length can cause the refusal.
    ok.insert(0, "0");
    EXPECT_EQ(str_parse_size(ok.c_str()), 0u);   // 257 characters
}

TEST(StrSize, ParseAgreesWithPythonRule) {
    for (const auto &c : size_cases) EXPECT_EQ(str_parse_size(c.text), c.want) << "[" << c.text << "]";
}

// The return code separates "0" from text that is no size. This form is also stricter: "1 k",
// which the plain parser reads as 1024, is refused. 4294967297 is 2^32 + 1 and would come out as 1
// if it passed through 32 bits.
TEST(StrSize, CheckedParseTellsBadTextFromZero) {
    struct {
        const char *text;
        int rc;
        uint64_t want;
    } t[] = {
        {"0", 0, 0}, {"0k", 0, 0}, {"1M", 0, 1048576}, {"2kk", 0, 2097152}, {"0x10", 0, 16},
        {"1kB", 0, 1000}, {"1.5k", 0, 1536}, {"1e3", 0, 1000}, {"4294967297", 0, 4294967297ull},
        {"", -1, 0}, {"1O", -1, 0}, {"x", -1, 0}, {"5x", -1, 0}, {"-5", -1, 0}, {" 5", -1, 0},
        {"1 k", -1, 0}, {"5 ", -1, 0}, {"1.2.3", -1, 0}, {".", -1, 0}, {"0x", -1, 0},
        {"18446744073709551616", -1, 0}, {"1e400", -1, 0},
    };
    for (const auto &c : t) {
        // Starts at 77 to show that a failure stores 0 instead of leaving the old value.
        uint64_t v = 77;
        EXPECT_EQ(str_parse_size_chk(c.text, &v), c.rc) << "[" << c.text << "]";
        EXPECT_EQ(v, c.want) << "[" << c.text << "]";
    }
    uint64_t v = 77;
    EXPECT_EQ(str_parse_size_chk(nullptr, &v), -1);
    EXPECT_EQ(v, 0u);
}

// 9007199254740993 is 2^53 + 1, which a double cannot hold, so the value must not pass through
// one. The fraction is judged after the suffix and exponent are applied: 0.5k is 512 and passes,
// 0.3k is 307.2 and does not. 17179869184G is 2^34 * 2^30, exactly 2^64, and so just out of range.
TEST(StrSize, ExactParseRefusesFractionsAndKeepsAll64Bits) {
    struct {
        const char *text;
        int rc;
        uint64_t want;
    } t[] = {
        {"9223372036854775807", 0, 9223372036854775807ull}, {"9007199254740993", 0, 9007199254740993ull},
        {"18446744073709551615", 0, 18446744073709551615ull}, {"18446744073709551616", STR_SIZE_E_RANGE, 0},
        {"16E", STR_SIZE_E_SYNTAX, 0}, {"1.5k", 0, 1536}, {"0.5k", 0, 512}, {"1e3", 0, 1000},
        {"1.25e2", 0, 125}, {"1e+2", 0, 100}, {"0x10", 0, 16}, {"0xFF", 0, 255}, {"2kk", 0, 2097152},
        {"0.9", STR_SIZE_E_FRACTION, 0}, {"1.9", STR_SIZE_E_FRACTION, 0}, {"0.3k", STR_SIZE_E_FRACTION, 0},
        {"1e-1", STR_SIZE_E_FRACTION, 0}, {"10e-1", 0, 1}, {"0.0", 0, 0}, {"1e400", STR_SIZE_E_RANGE, 0},
        {"1e99999999999", STR_SIZE_E_RANGE, 0}, {"16P", 0, 18014398509481984ull}, {"17179869184G", STR_SIZE_E_RANGE, 0},
        {"1e", STR_SIZE_E_SYNTAX, 0}, {"e3", STR_SIZE_E_SYNTAX, 0}, {"1e3.5", STR_SIZE_E_SYNTAX, 0},
    };
    for (const auto &c : t) {
        uint64_t v = 77;
        EXPECT_EQ(str_parse_size_exact(c.text, &v), c.rc) << "[" << c.text << "]";
        EXPECT_EQ(v, c.want) << "[" << c.text << "]";
    }
}

TEST(StrSize, ParseOwnTable) {
    // The entry with an empty name closes the table. Suffixes multiply here as well, so "2hs" is 2
    // * 3600 * 1, and a name has to match in full: "m" is not taken for "min".
    const str_size_unit units[] = {{"s", 1}, {"min", 60}, {"h", 3600}, {"", 0}};
    EXPECT_EQ(str_parse_size_tab("2h", units), 7200u);
    EXPECT_EQ(str_parse_size_tab("2hs", units), 7200u);
    EXPECT_EQ(str_parse_size_tab("2m", units), 0u);
}

// The unit is picked before rounding, so 1048575 stays in K and prints as 1024.0K. With a divisor
// the quotient is rounded to the nearest whole number: 1500 / 1000 gives 2 and 1499 / 1000 gives
// 1.
TEST(StrSize, FmtSize) {
    const fmt_size_case t[] = {
        {0, 0, "0"}, {1023, 0, "1023"}, {1024, 0, "1.0K"}, {1536, 0, "1.5K"}, {2047, 0, "2.0K"},
        {1048575, 0, "1024.0K"}, {1048576, 0, "1.0M"}, {UINT64_MAX, 0, "16.0E"}, {1500, 1000, "2"},
        {1499, 1000, "1"}, {0, 1000, "0"},
        // Rounding near 2^64 neither wraps nor prints a negative number.
        {UINT64_MAX, 2, "9223372036854775808"}, {UINT64_MAX, 1, "18446744073709551615"},
    };
    for (const auto &c : t) {
        char buf[32];
        // The caller's own buffer is returned, so the call can be used directly as a print
        // argument.
        EXPECT_EQ(str_fmt_size(c.value, c.divisor, buf, sizeof(buf)), buf);
        EXPECT_STREQ(buf, c.text) << c.value << "/" << c.divisor;
    }
    for (const auto &c : fmt_size_cases) {
        char buf[32];
        EXPECT_STREQ(str_fmt_size(c.value, c.divisor, buf, sizeof(buf)), c.text) << c.value << "/" << c.divisor;
        EXPECT_STREQ(str_fmt_size_tmp(c.value, c.divisor), c.text);
    }
}

// The text made in this thread has to survive a call in another one. After the join only the
// address of the other result is compared; its text is not read, because its thread has ended.
TEST(StrSize, FmtSizeTmpIsPerThread) {
    const char *a = str_fmt_size_tmp(1024, 0);
    const char *other = nullptr;
    std::thread th([&] { other = str_fmt_size_tmp(2048, 0); });
    th.join();
    EXPECT_STREQ(a, "1.0K");
    EXPECT_NE(a, other);
}

TEST(StrSize, FmtPrintersAgreeWithPython) {
    for (const auto &c : fmt_u64_cases) {
        char buf[128];
        EXPECT_STREQ(str_fmt_ns(c.value, buf, sizeof(buf)), c.ns) << c.value;
        EXPECT_STREQ(str_fmt_ms(c.value, buf, sizeof(buf)), c.ms) << c.value;
        EXPECT_STREQ(str_fmt_count(c.value, buf, sizeof(buf)), c.count) << c.value;
        EXPECT_STREQ(str_fmt_hours(c.hours, buf, sizeof(buf)), c.hours_text) << c.hours;
    }
    for (const auto &c : fmt_dbl_cases) {
        char buf[128];
        EXPECT_STREQ(str_fmt_seconds(c.value, buf, sizeof(buf)), c.seconds) << c.value;
        EXPECT_STREQ(str_fmt_rate(c.value, buf, sizeof(buf)), c.rate) << c.value;
    }
}

// From one minute on, seconds() drops the smaller parts: 3599 prints as 59 minutes. 90061.5 is a
// day, an hour, a minute and 1.5 seconds. The rate changes to MB only above 1048576, not at it.
// 9000 hours are 375 days, a year of 365 and 10 more, and that text ends in a blank. The clock
// leaves out leading parts that are zero.
TEST(StrSize, FmtEdgeTable) {
    char buf[64];
    EXPECT_STREQ(str_fmt_seconds(0.5, buf, sizeof(buf)), "0.500 second");
    EXPECT_STREQ(str_fmt_seconds(1.5, buf, sizeof(buf)), "1.500 seconds");
    EXPECT_STREQ(str_fmt_seconds(60, buf, sizeof(buf)), "1 minute");
    EXPECT_STREQ(str_fmt_seconds(3599, buf, sizeof(buf)), "59 minutes");
    EXPECT_STREQ(str_fmt_seconds(3600, buf, sizeof(buf)), "1 hour 0.000 second");
    EXPECT_STREQ(str_fmt_seconds(90061.5, buf, sizeof(buf)), "1 day 1 hour 1 minute");
    EXPECT_STREQ(str_fmt_seconds(-1, buf, sizeof(buf)), "");
    EXPECT_STREQ(str_fmt_rate(1048576, buf, sizeof(buf)), "1024.0KB/S");
    EXPECT_STREQ(str_fmt_rate(1048577, buf, sizeof(buf)), "1.00MB/S");
    EXPECT_STREQ(str_fmt_rate(0, buf, sizeof(buf)), "0B/S");
    EXPECT_STREQ(str_fmt_hours(9000, buf, sizeof(buf)), "1 year 10 days 0 hour ");
    EXPECT_STREQ(str_fmt_ns(999, buf, sizeof(buf)), "999 ns");
    EXPECT_STREQ(str_fmt_ns(1500, buf, sizeof(buf)), "1.500 us");
    EXPECT_STREQ(str_fmt_ms(UINT64_MAX, buf, sizeof(buf)), "N/A");
    EXPECT_STREQ(str_fmt_count(1500, buf, sizeof(buf)), "1.50 Q");
    EXPECT_STREQ(str_fmt_clock(90061.5, buf, sizeof(buf)), "1_01:01:01.500");
    EXPECT_STREQ(str_fmt_clock(3661.25, buf, sizeof(buf)), "01:01:01.250");
    EXPECT_STREQ(str_fmt_clock(61.25, buf, sizeof(buf)), "01:01.250");
    // A negative time prints as zero here, while str_fmt_seconds gives an empty string for it.
    EXPECT_STREQ(str_fmt_clock(-3, buf, sizeof(buf)), "00:00");
}

TEST(StrSize, TextThatDoesNotFitLeavesBufferEmpty) {
    log_capture cap;
    char buf[8];
    // The full text has 21 characters. A text too long for the 8 bytes is dropped whole, so a
    // clipped number is never mistaken for a real one, and the returned pointer can still be read
    // as a string.
    EXPECT_STREQ(str_fmt_seconds(90061.5, buf, sizeof(buf)), "");
    EXPECT_STREQ(str_fmt_hours(9000, buf, sizeof(buf)), "");
    EXPECT_STREQ(str_fmt_size(UINT64_MAX, 1, buf, sizeof(buf)), "");
    EXPECT_STREQ(str_fmt_rate(2e9, buf, sizeof(buf)), "");
    EXPECT_FALSE(cap.take().empty());
}

}  // namespace
