/*
 * Checks the id table functions: lookup by id, reverse lookup by name or value, replacing a value,
 * and the comparison adapter. Lookup tries the id as an index first and scans the table when that
 * entry has another id, so one table here has ids equal to positions and one has not. A miss
 * yields a text with the id, never NULL, because NULL can be a stored value.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "roreri/env/pl_idtab.h"

namespace {

const pl_idtab k_ordered[] = {{0, "zero"}, {1, "one"}, {2, nullptr}, {3, "three"}};
// Ids 0 and 9 share the text "a", which lets the name search show which of two matches it returns.
const pl_idtab k_shuffled[] = {{0, "a"}, {2, "c"}, {1, "b"}, {-7, "neg"}, {9, "a"}};

// Turns NULL into "(null)", so that a stored NULL and a miss can be told apart in one string
// comparison.
std::string get(int id, const pl_idtab *t, int n)
{
    const char *v = static_cast<const char *>(pl_idtab_get(id, t, n));
    return v == nullptr ? std::string("(null)") : std::string(v);
}

TEST(IdTab, Get)
{
    struct Case {
        const pl_idtab *table;
        int count;
        int id;
        const char *want;
    } cases[] = {
        {k_ordered, 4, 0, "zero"},       {k_ordered, 4, 3, "three"},
        {k_ordered, 4, 2, "(null)"},     // present entry holding NULL
        {k_ordered, 3, 3, "unkown(3)"},  // beyond count: not seen
        {k_ordered, 3, 5, "unkown(5)"},  {k_ordered, 4, -1, "unkown(-1)"},
        {k_shuffled, 5, 2, "c"},         // direct index misses, scan finds
        {k_shuffled, 5, 1, "b"},         {k_shuffled, 5, -7, "neg"},
        {k_shuffled, 5, 9, "a"},         {k_shuffled, 0, 0, "unkown(0)"},
        {nullptr, 0, 4, "unkown(4)"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(get(c.id, c.table, c.count), c.want) << c.id;
}

TEST(IdTab, MissBufferIsReused)
{
    const char *a = static_cast<const char *>(pl_idtab_get(100, k_ordered, 4));
    const char *b = static_cast<const char *>(pl_idtab_get(-2147483647 - 1, k_ordered, 4));
    // The second miss overwrites the text of the first, so a caller must use or copy it before the
    // next miss.
    EXPECT_EQ(a, b);
    EXPECT_STREQ(b, "unkown(-2147483648)");
}

TEST(IdTab, FindAndSet)
{
    EXPECT_EQ(pl_idtab_find_name("b", k_shuffled, 5), 1);
    EXPECT_EQ(pl_idtab_find_name("a", k_shuffled, 5), 0);  // first match wins
    EXPECT_EQ(pl_idtab_find_name("B", k_shuffled, 5), -1);  // case-sensitive
    EXPECT_EQ(pl_idtab_find_name("thre", k_ordered, 4), -1);
    EXPECT_EQ(pl_idtab_find_name("three", k_ordered, 4), 3);  // skips the NULL entry
    EXPECT_EQ(pl_idtab_find_value(k_shuffled[3].value, k_shuffled, 5), -7);
    EXPECT_EQ(pl_idtab_find_value(nullptr, k_ordered, 4), 2);
    EXPECT_EQ(pl_idtab_find_value("nope", k_ordered, 4), -1);

    pl_idtab t[] = {{0, "a"}, {5, "x"}, {1, "b"}};
    const char *v = "new";
    EXPECT_EQ(pl_idtab_set(5, t, 3, v), 0);
    EXPECT_EQ(t[1].value, v);
    EXPECT_EQ(pl_idtab_set(0, t, 3, nullptr), 0);
    EXPECT_EQ(pl_idtab_get(0, t, 3), nullptr);
    // Index 2 exists but holds id 1. The call must fail and leave that entry's "b" alone.
    EXPECT_EQ(pl_idtab_set(2, t, 3, v), -1);
    EXPECT_STREQ(static_cast<const char *>(t[2].value), "b");
}

int cmp_int(const void *a, const void *b)
{
    int x = *static_cast<const int *>(a), y = *static_cast<const int *>(b);
    // Compares instead of subtracting, since x - y can overflow an int.
    return x < y ? -1 : x > y;
}

TEST(IdTab, CmpCallForwards)
{
    int v[] = {1, 2, 2};
    void *ctx = reinterpret_cast<void *>(&cmp_int);
    EXPECT_EQ(pl_cmp_call(&v[0], &v[1], ctx), -1);
    EXPECT_EQ(pl_cmp_call(&v[1], &v[0], ctx), 1);
    EXPECT_EQ(pl_cmp_call(&v[1], &v[2], ctx), 0);
}

}  // namespace
