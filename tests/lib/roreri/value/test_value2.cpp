// Typed values: the getters over every type, negation and the int forms.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "roreri/value/value2.h"
#include "support/log_capture.h"

namespace {

// Fills all 64 bits of the union, so 0xfffffffb leaves the upper half zero and an I32 getter
// yields -5 only if it sign-extends the low 32 bits.
value2 mk(int type, uint64_t bits)
{
    value2 v{};
    v.type = type;
    v.data.u64 = bits;
    return v;
}

value2 mkd(double d)
{
    value2 v{};
    v.type = VAL_TYPE_DOUBLE;
    v.data.dbl = d;
    return v;
}

struct getter_case {
    value2 v;
    uint64_t u64;
    int64_t i64;
    double dbl;
    bool logs; // "unsupport type"
};

TEST(Value2, GettersByType)
{
    // The same 32 bits read as -5 for I32 and 4294967291 for U32; doubles are cut toward zero,
    // -2.9 giving -2. The types that log give all ones, -1 and 0.0.
    const getter_case cases[] = {
        {mk(VAL_TYPE_I32, 0xfffffffbu), (uint64_t)-5, -5, -5.0, false},
        {mk(VAL_TYPE_I32, 7), 7, 7, 7.0, false},
        {mk(VAL_TYPE_U32, 0xfffffffbu), 0xfffffffbu, 0xfffffffbll, 4294967291.0, false},
        {mk(VAL_TYPE_I64, (uint64_t)-9), (uint64_t)-9, -9, -9.0, false},
        {mk(VAL_TYPE_U64, UINT64_MAX), UINT64_MAX, -1, 18446744073709551615.0, false},
        {mkd(-2.9), (uint64_t)-2, -2, -2.9, false},
        {mkd(3.99), 3, 3, 3.99, false},
        {mk(VAL_TYPE_U8, 5), UINT64_MAX, -1, 0.0, true},
        {mk(VAL_TYPE_STR, 0), UINT64_MAX, -1, 0.0, true},
        {mk(VAL_TYPE_INT, 5), UINT64_MAX, -1, 0.0, true},
    };
    for (const auto &c : cases) {
        log_capture cap;
        EXPECT_EQ(value2_get_u64(&c.v), c.u64) << c.v.type;
        EXPECT_EQ(value2_get_i64(&c.v), c.i64) << c.v.type;
        EXPECT_DOUBLE_EQ(value2_get_double(&c.v), c.dbl) << c.v.type;
        // One capture covers all three getters, so a match proves that at least one of them
        // logged, and no match that none did.
        std::string all = log_capture::join(cap.take());
        std::string want = "unsupport type=" + std::to_string(c.v.type);
        EXPECT_EQ(all.find(want) != std::string::npos, c.logs) << all;
    }
}

TEST(Value2, Minus)
{
    // The sign is flipped even when the result is -2, which marks an input that was already
    // negative: -5 becomes 5 with -2. The smallest I32 wraps to itself, unsigned values wrap
    // modulo their width, and a string is left alone with -1.
    struct {
        value2 v;
        int rc;
        uint64_t bits; // the value's bits after (low 32 for 32-bit types)
    } cases[] = {
        {mk(VAL_TYPE_I32, 5), 0, 0xfffffffbu},
        {mk(VAL_TYPE_I32, 0x80000000u), -2, 0x80000000u},
        {mk(VAL_TYPE_I32, 0xfffffffbu), -2, 5},
        {mk(VAL_TYPE_I64, 5), 0, (uint64_t)-5},
        {mk(VAL_TYPE_I64, (uint64_t)-5), -2, 5},
        {mk(VAL_TYPE_U32, 0x80000000u), 0, 0x80000000u},
        {mk(VAL_TYPE_U32, 1), 0, 0xffffffffu},
        {mk(VAL_TYPE_U64, 1), 0, UINT64_MAX},
        {mk(VAL_TYPE_STR, 1), -1, 1},
    };
    for (auto &c : cases) {
        int type = c.v.type;
        EXPECT_EQ(value2_minus(&c.v), c.rc) << type;
        if (type == VAL_TYPE_I32 || type == VAL_TYPE_U32) {
            EXPECT_EQ(c.v.data.u32, (uint32_t)c.bits) << type;
        } else {
            EXPECT_EQ(c.v.data.u64, c.bits) << type;
        }
    }
    value2 d = mkd(1.5);
    EXPECT_EQ(value2_minus(&d), 0);
    EXPECT_EQ(d.data.dbl, -1.5);
    EXPECT_EQ(value2_minus(&d), -2);
    EXPECT_EQ(d.data.dbl, 1.5);
}

TEST(Value2, IntTextForms)
{
    value2 v = mk(VAL_TYPE_INT, 0);
    ASSERT_EQ(value2_set_str(&v, " -42 "), 0);
    EXPECT_EQ(v.data.ival, -42);
    char buf[16];
    ASSERT_EQ(value2_get_str(&v, buf, sizeof(buf)), 0);
    EXPECT_STREQ(buf, "-42");

    int target = 0;
    // The value holds only a pointer, so setting text changes target and reading text goes through
    // it.
    value2 p{};
    p.type = VAL_TYPE_INT_P;
    p.data.pint = &target;
    ASSERT_EQ(value2_set_str(&p, "17"), 0);
    EXPECT_EQ(target, 17);
    ASSERT_EQ(value2_get_str(&p, buf, sizeof(buf)), 0);
    EXPECT_STREQ(buf, "17");

    value2 d = mkd(2.5);
    log_capture cap;
    EXPECT_EQ(value2_get_str(&d, buf, sizeof(buf)), -1);
    EXPECT_EQ(value2_set_str(&d, "1"), -1);
    auto lines = cap.take();
    ASSERT_FALSE(lines.empty());
    // The first line comes from the failed value2_get_str, which runs before value2_set_str.
    EXPECT_EQ(lines[0].text, "unsupport type=26\n");
    EXPECT_EQ(lines[0].tag, "pal");
}

} // namespace
