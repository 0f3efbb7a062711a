// Number texts: every form, suffix, prefix and failure, the floats checked
// against python3 float() and float.fromhex().
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "roreri/string/str_num.h"
#include "support/log_capture.h"

namespace {

// A text that can't be parsed still has a full row: type 14 with bits 0. A parsed zero differs by
// its type, as "0" gives type 8.
struct num_case {
    const char *text;
    // The base is only a default, since a prefix in the text overrides it: "010" in base 10 gives
    // 8, and "0b1" in base 16 gives 1 rather than 0xb1.
    int base;
    int type;
    uint64_t bits; // integers: the value's bits (32-bit types: low 32)
    const char *oracle; // floats: the python3 expression of the value
};

// An unsuffixed integer takes the first type that holds it: 2147483647 is type 8, 2147483648 type
// 10, 4294967296 type 12 and 9223372036854775808 type 14. The sign is applied after that choice,
// so "-2147483648" is type 10. Decimal and octal values of 2^64 or more fail, while hexadecimal
// and binary ones wrap: 0x10000000000000001 is 2^64 + 1 and leaves 1.
const num_case cases[] = {
    {"42", 10, 8, 42, nullptr},
    {"4294967295", 10, 10, 4294967295u, nullptr},
    {"4294967296", 10, 12, 4294967296ull, nullptr},
    {"18446744073709551615", 10, 14, UINT64_MAX, nullptr},
    {"2147483647", 10, 8, 2147483647, nullptr},
    {"2147483648", 10, 10, 2147483648u, nullptr},
    {"9223372036854775808", 10, 14, 9223372036854775808ull, nullptr},
    {"42u", 10, 10, 42, nullptr},
    {"42L", 10, 8, 42, nullptr},
    {"42ll", 10, 12, 42, nullptr},
    {"42ull", 10, 14, 42, nullptr},
    {"42LLU", 10, 14, 42, nullptr},
    {"4294967295ll", 10, 14, 4294967295u, nullptr},
    {"42lll", 10, 14, 0, nullptr},
    {"42uu", 10, 14, 0, nullptr},
    {"010", 10, 8, 8, nullptr},
    {"0", 10, 8, 0, nullptr},
    {"0x1F", 10, 8, 31, nullptr},
    {"0X1f", 0, 8, 31, nullptr},
    {"1f", 16, 8, 31, nullptr},
    {"0b101", 10, 8, 5, nullptr},
    {"101", 2, 8, 5, nullptr},
    {"089", 10, 14, 0, nullptr},
    {"0b1", 16, 8, 1, nullptr},
    {"0x", 10, 14, 0, nullptr},
    {"1.5e3", 10, 26, 0, "float('1.5e3')"},
    {"0.125", 10, 26, 0, "float('0.125')"},
    {"2E-2x", 10, 26, 0, "float('2E-2')"},
    {"-1.5", 10, 26, 0, "-float('1.5')"},
    {"1e", 10, 14, 0, nullptr},
    {"1e+", 10, 14, 0, nullptr},
    {"0x1.8p1", 16, 26, 0, "float.fromhex('0x1.8p1')"},
    {"0x1.8p1", 10, 26, 0, "float.fromhex('0x1.8p1')"},
    {"0xA.Cp-3", 0, 26, 0, "float.fromhex('0xA.Cp-3')"},
    {"0b1.1p2", 0, 26, 0, "6.0"},
    {"0x1.8", 16, 14, 0, nullptr},
    {"0x1.8p", 16, 14, 0, nullptr},
    {"0b1.2p1", 0, 14, 0, nullptr},
    {"-5", 10, 8, (uint32_t)-5, nullptr},
    {"-2147483648", 10, 10, 2147483648u, nullptr},
    {"-0x10", 0, 8, (uint32_t)-16, nullptr},
    {" 12abc ", 10, 8, 12, nullptr},
    {"\t\r\n 7 \v\f", 10, 8, 7, nullptr},
    {"+5", 10, 14, 0, nullptr},
    {"abc", 10, 14, 0, nullptr},
    {"", 10, 14, 0, nullptr},
    {"-", 10, 14, 0, nullptr},
    {"18446744073709551616", 10, 14, 0, nullptr},
    {"99999999999999999999999", 10, 14, 0, nullptr},
    {"02000000000000000000000", 10, 14, 0, nullptr},
    {"01777777777777777777777", 10, 14, UINT64_MAX, nullptr},
    {"0x10000000000000001", 10, 8, 1, nullptr},
    {"0b10000000000000000000000000000000000000000000000000000000000000011", 0, 8, 3, nullptr},
};

// One python3 run evaluates every float expression, one per line.
std::vector<double> python_values(const std::vector<std::string> &exprs)
{
    std::string script;
    for (const auto &e : exprs)
        script += "print(repr(" + e + "))\n";
    // mkstemp writes the final name into this array, so it must be writable and not a string
    // literal.
    char path[] = "/tmp/zv_num_oracle_XXXXXX";
    int fd = mkstemp(path);
    EXPECT_GE(fd, 0);
    FILE *f = fdopen(fd, "w");
    fputs(script.c_str(), f);
    // Closing flushes the script to disk before python3 opens it.
    fclose(f);
    std::string cmd = std::string("python3 ") + path;
    FILE *p = popen(cmd.c_str(), "r");
    std::vector<double> out;
    char line[256];
    // repr prints enough digits for strtod to get the identical double back, which is why the
    // caller can compare without a tolerance.
    while (p != nullptr && fgets(line, sizeof(line), p) != nullptr)
        out.push_back(strtod(line, nullptr));
    if (p != nullptr) {
        // A script that raises an error makes python3 exit with a nonzero status, which shows up
        // here.
        EXPECT_EQ(pclose(p), 0);
    }
    unlink(path);
    return out;
}

TEST(StrNum, Table)
{
    std::vector<std::string> exprs;
    // The expressions are collected in table order, and fi below steps through the results in the
    // same order.
    for (const auto &c : cases)
        if (c.oracle != nullptr)
            exprs.push_back(c.oracle);
    std::vector<double> want = python_values(exprs);
    // A short result list has to stop the test here, or want[fi] would read past its end.
    ASSERT_EQ(want.size(), exprs.size());
    size_t fi = 0;
    for (const auto &c : cases) {
        value2 v;
        value2 *r = str_parse_all_number_s(&v, c.text, c.base, 0);
        // The parser hands back the caller's value2 for failed texts too, so failure is visible
        // only in the contents.
        ASSERT_EQ(r, &v);
        EXPECT_EQ(v.type, c.type) << "[" << c.text << "] base " << c.base;
        if (c.oracle != nullptr) {
            EXPECT_EQ(v.data.dbl, want[fi]) << c.text;
            fi++;
        } else if (c.type == 8 || c.type == 10) {
            // For these two types only the low 32 bits are compared, so -5 is written in the table
            // as (uint32_t)-5.
            EXPECT_EQ(v.data.u32, (uint32_t)c.bits) << c.text;
        } else {
            EXPECT_EQ(v.data.u64, c.bits) << c.text;
        }
    }
}

TEST(StrNum, QuietUnlessVerbose)
{
    // Not each failure has a message: "42uu" is refused in silence even with verbose set to 1.
    struct {
        const char *text;
        const char *line; // logged with verbose 1, nullptr for none
    } rows[] = {
        {"089", "[089] invalid digit\n"},
        {"1e", "[1e] exponent digits\n"},
        {"0x1.8", "[0x1.8] exponent\n"},
        {"18446744073709551616", "[18446744073709551616] integer constant overflow\n"},
        {"42uu", nullptr},
    };
    for (const auto &r : rows) {
        value2 v;
        {
            // The inner scope ends this capture before the verbose one starts, so the two runs
            // can't mix their lines.
            log_capture cap;
            str_parse_all_number_s(&v, r.text, 10, 0);
            EXPECT_TRUE(cap.take().empty()) << r.text;
        }
        log_capture cap;
        str_parse_all_number_s(&v, r.text, 10, 1);
        auto lines = cap.take();
        if (r.line == nullptr) {
            EXPECT_TRUE(lines.empty()) << r.text;
            continue;
        }
        ASSERT_FALSE(lines.empty()) << r.text;
        // Only the first line is pinned down; further lines would not fail the test.
        EXPECT_EQ(lines[0].text, r.line);
        EXPECT_EQ(lines[0].tag, "pal");
    }
    // Hexadecimal overflow keeps the wrapped value but still tells.
    log_capture cap;
    value2 v;
    str_parse_all_number_s(&v, "0x10000000000000001", 10, 1);
    EXPECT_EQ(v.data.u32, 1u);
    EXPECT_NE(log_capture::join(cap.take()).find("integer constant overflow"), std::string::npos);
}

TEST(StrNum, LongTexts)
{
    // Wrapping 1025 binary ones would leave all 64 bits set, so the zero expected below shows that
    // the text is refused for its length.
    std::string digits(1025, '1');
    value2 v;
    str_parse_all_number_s(&v, digits.c_str(), 2, 0);
    EXPECT_EQ(v.type, 14);
    EXPECT_EQ(v.data.u64, 0u);
    // Beyond the 8192-byte copy the text is empty.
    std::string huge = "5" + std::string(9000, ' ');
    {
        log_capture cap; // the strict copy tells about the overflow
        // Trimmed, this text would be a plain 5. The failed copy leaves an empty string instead,
        // which then fails like the "" row of the table.
        str_parse_all_number_s(&v, huge.c_str(), 10, 0);
    }
    EXPECT_EQ(v.type, 14);
    EXPECT_EQ(v.data.u64, 0u);
}

TEST(StrNum, Shortcuts)
{
    EXPECT_EQ(str_num_u64("0x20"), 32u);
    // A floating value is cut toward zero, not rounded.
    EXPECT_EQ(str_num_u64("1.9"), 1u);
    EXPECT_EQ(str_num_u64("junk"), 0u);
    EXPECT_EQ(str_num_i64("-7"), -7);
    // This value needs more than 32 bits, so a shortcut that went through a 32-bit integer would
    // lose it.
    EXPECT_EQ(str_num_i64("-4294967296"), -4294967296ll);
    EXPECT_EQ(str_num_double("0.5"), 0.5);
    EXPECT_EQ(str_num_double("3"), 3.0);
    EXPECT_EQ(str_num_hex_u64("ff"), 255u);
    // The binary prefix wins over the hexadecimal default; read as hex digits, b11 would be 2833.
    EXPECT_EQ(str_num_hex_u64("0b11"), 3u);
}

} // namespace
