// Number parsers: the edge table and generated values against python3 int().
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "roreri/os/os_panic.h"
#include "roreri/string/str_atoi.h"
#include "support/log_capture.h"

namespace {

// Checks ten number parsers through one dispatcher that widens each result to 64 bits, so a single
// table type serves them all. The kind picks the parser: 0 and 1 are signed decimal, 2 to 5
// unsigned decimal from 64 down to 8 bits, and 6 to 9 hexadecimal over the same widths. The
// generated rows compare values only, while the edge table also checks what is logged. Further
// tests cover the form that returns a status, over-long text, and null, which ends a child
// process.
struct num_case {
    int kind;
    const char *text;
    uint64_t want;
};
#include "num_cases.inc"

// Signed results are widened with their sign, so INT32_MIN becomes 0xffffffff80000000 and the
// wanted values must be written the same way. Unsigned results are filled with zeros.
uint64_t parse(int kind, const char *s) {
    switch (kind) {
    case 0: return (uint64_t)(int64_t)str_atoi(s);
    case 1: return (uint64_t)str_atoll(s);
    case 2: return str_ato64u(s);
    case 3: return str_ato32u(s);
    case 4: return str_ato16u(s);
    case 5: return str_ato8u(s);
    case 6: return str_ato64x(s);
    case 7: return str_ato32x(s);
    case 8: return str_ato16x(s);
    default: return str_ato8x(s);
    }
}

TEST(StrAtoi, GeneratedAgainstPythonInt) {
    log_capture cap;
    for (const auto &c : num_cases) EXPECT_EQ(parse(c.kind, c.text), c.want) << c.kind << " [" << c.text << "]";
}

// Too large a decimal gives 0 and logs "overflow", but too large a hexadecimal number keeps its
// low digits and logs "overlimit": for 8 bits, 256 gives 0 and 1ff gives 255. Both log at level 3
// with a stack dump. Empty text and illegal characters give 0 at level 4 without one.
TEST(StrAtoi, EdgeTable) {
    const struct {
        int kind;
        const char *text;
        uint64_t want;
        const char *line;  // the first line logged, "" for none
        int level;
        // True when a second line, logged by pl_dump_stack, must follow the first.
        bool stack;
    } t[] = {
        {0, " 42 ", 42, "", 0, false},
        {0, "+7", 7, "", 0, false},
        {0, "-0", 0, "", 0, false},
        {0, "-", 0, "", 0, false},
        {0, "+", 0, "", 0, false},
        {0, "4 2", 0, "illegal char [4 2]", 4, false},
        {0, "0x10", 0, "illegal char [0x10]", 4, false},
        {0, " 12k ", 0, "illegal char [12k]", 4, false},
        {0, "", 0, "null str []", 4, false},
        {0, " \t ", 0, "null str [ \t ]", 4, false},
        {0, "2147483647", 2147483647, "", 0, false},
        {0, "-2147483648", (uint64_t)(int64_t)INT32_MIN, "", 0, false},
        {0, "2147483648", 0, "overflow [2147483648]", 3, true},
        {0, "-2147483649", 0, "overflow [-2147483649]", 3, true},
        {1, "9223372036854775807", 9223372036854775807ull, "", 0, false},
        {1, "-9223372036854775808", 0x8000000000000000ull, "", 0, false},
        {1, "9223372036854775808", 0, "overflow [9223372036854775808]", 3, true},
        {2, "18446744073709551615", UINT64_MAX, "", 0, false},
        {2, "18446744073709551616", 0, "overflow [18446744073709551616]", 3, true},
        {2, "20000000000000000000", 0, "overflow [20000000000000000000]", 3, true},
        {2, "000000000000000000000000001", 1, "", 0, false},
        {2, "", 0, "null str []", 4, false},
        {2, "-1", 0, "illegal char [-1]", 4, false},
        {5, "255", 255, "", 0, false},
        {5, "256", 0, "overflow [256]", 3, true},
        {5, "+1", 0, "illegal char [+1]", 4, false},
        // A value beyond the width is an overflow, never its low digits.
        {5, "100000005", 0, "overflow [100000005]", 3, true},
        {3, "4294967296", 0, "overflow [4294967296]", 3, true},
        {4, "65535", 65535, "", 0, false},
        {4, "65536", 0, "overflow [65536]", 3, true},
        {9, "FF", 255, "", 0, false},
        {9, "1ff", 255, "overlimit [1ff]", 3, true},
        {9, "0000ff", 255, "", 0, false},
        {9, "0x1", 0, "illegal char [0x1]", 4, false},
        {9, "  ", 0, "null str [  ]", 4, false},
        {7, "deadBEEF", 3735928559u, "", 0, false},
        {7, "1deadbeef", 0xdeadbeef, "overlimit [1deadbeef]", 3, true},
        {6, "ffffffffffffffff", UINT64_MAX, "", 0, false},
        {6, "10000000000000000", 0, "overlimit [10000000000000000]", 3, true},
        {8, "g", 0, "illegal char [g]", 4, false},
    };
    for (const auto &c : t) {
        // A new capture for each row keeps one row's lines out of the next row's count.
        log_capture cap;
        EXPECT_EQ(parse(c.kind, c.text), c.want) << c.kind << " [" << c.text << "]";
        auto lines = cap.take();
        if (!*c.line) {
            EXPECT_TRUE(lines.empty()) << c.text << ": " << log_capture::join(lines);
            continue;
        }
        // ASSERT rather than EXPECT, because the lines are indexed below and a missing one would
        // be read out of bounds.
        ASSERT_EQ(lines.size(), c.stack ? 2u : 1u) << c.text << ": " << log_capture::join(lines);
        EXPECT_EQ(lines[0].text, c.line);
        EXPECT_EQ(lines[0].level, c.level);
        EXPECT_EQ(lines[0].tag, "pal");
        if (c.stack) {
            EXPECT_EQ(lines[1].func, "pl_dump_stack");
        }
    }
}

// The plain parser gives 0 both for "0" and for bad text; the status tells them apart. A lone "-"
// is rejected here, though the plain parser takes it as 0 without logging.
TEST(StrAtoi, CheckedFormTellsRejectionFromZero) {
    struct {
        const char *text;
        int rc;
        int32_t want;
    } t[] = {
        {"0", 0, 0}, {" -12 ", 0, -12}, {"+7", 0, 7}, {"2147483647", 0, INT32_MAX},
        {"-2147483648", 0, INT32_MIN}, {"", -1, 0}, {"  ", -1, 0}, {"1O", -1, 0}, {"x", -1, 0},
        {"2147483648", -1, 0}, {"1 2", -1, 0}, {"-", -1, 0}, {nullptr, -1, 0},
    };
    log_capture cap;
    for (const auto &c : t) {
        // The preset 77 shows that the output is written in every row: a rejected text must leave
        // 0, not the old value.
        int32_t v = 77;
        EXPECT_EQ(str_atoi_chk(c.text, &v), c.rc) << "[" << (c.text ? c.text : "NULL") << "]";
        EXPECT_EQ(v, c.want) << "[" << (c.text ? c.text : "NULL") << "]";
    }
}

TEST(StrAtoi, TooLongTextReadsAsEmpty) {
    // 5000 digits would also overflow, so the "null str" line shows that the length is refused
    // before the value is worked out.
    std::string big(5000, '1');
    log_capture cap;
    EXPECT_EQ(str_atoi(big.c_str()), 0);
    auto lines = cap.take();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back().text.substr(0, 9), "null str ");
}

TEST(StrAtoiDeathTest, UnsignedParsersRefuseNull) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // One decimal and one hexadecimal parser stand for the unsigned ones. exit(5) is reached only
    // if the parser returns from a null text, and then the status isn't the expected 254.
    for (int kind : {3, 9}) {
        EXPECT_EXIT(
            {
                os_panic_install();
                parse(kind, nullptr);
                exit(5);
            },
            testing::ExitedWithCode(254), "expr\\[s!=NULL\\]: assert failed");
    }
}

}  // namespace
