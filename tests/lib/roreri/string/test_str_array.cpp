/*
 * Exercises a growable list of C strings through its push, truncate, sort, unique and split calls.
 * The own bit in the flags decides what a slot holds: without it a push stores the caller's
 * pointer, with it the slot gets a copy that the array frees itself. Sorting goes before removing
 * duplicates, so that equal entries stand side by side. The tests turn the slots into a vector
 * with a small helper and compare that with the expected texts.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "roreri/string/str_array.h"

namespace {

std::vector<std::string> items(const str_array *a) {
    std::vector<std::string> v;
    // A null slot becomes "<null>", because building a std::string from a null pointer is
    // undefined.
    for (uint32_t i = 0; i < a->count; i++) v.push_back(a->items[i] ? a->items[i] : "<null>");
    return v;
}

TEST(StrArray, GrowthAndFlags) {
    str_array *a = str_array_new(1, 0);
    ASSERT_TRUE(a);
    EXPECT_EQ(a->flags, 4u);  // a low nibble of 0 becomes 4
    EXPECT_EQ(a->capacity, 1u);
    // Capacity after each push: a full array grows by four. It starts at 1, the second push makes
    // it 4, and the fifth finds 4 slots in use and makes it 16.
    const uint32_t caps[] = {1, 4, 4, 4, 16};
    const char *words[] = {"a", "b", "c", "d", "e"};
    for (int i = 0; i < 5; i++) {
        EXPECT_EQ(str_array_push(a, words[i]), 0);
        EXPECT_EQ(a->capacity, caps[i]) << i;
        EXPECT_EQ(a->items[i], words[i]);  // not owned: the pointer itself
    }
    EXPECT_EQ(items(a), (std::vector<std::string>{"a", "b", "c", "d", "e"}));
    // A length above the count leaves the array alone; truncating never extends it.
    str_array_truncate(a, 9);
    EXPECT_EQ(a->count, 5u);
    str_array_truncate(a, 2);
    EXPECT_EQ(a->count, 2u);
    EXPECT_EQ(a->items[2], nullptr);
    str_array_free(a);
    str_array_free(nullptr);

    str_array *z = str_array_new(0, 0x11);
    ASSERT_TRUE(z);
    EXPECT_EQ(z->flags, 0x11u);
    // Capacity 0 still grows: every push lands in a slot of its own.
    for (int i = 0; i < 100; i++) ASSERT_EQ(str_array_push(z, std::to_string(i).c_str()), 0);
    EXPECT_EQ(z->count, 100u);
    EXPECT_GE(z->capacity, 100u);
    EXPECT_STREQ(z->items[99], "99");
    str_array_free(z);  // owned copies are freed (LeakSanitizer)
}

TEST(StrArray, OwnedCopies) {
    str_array *a = str_array_new(2, STR_ARRAY_F_OWN);
    char word[] = "abc";
    str_array_push(a, word);
    word[0] = 'x';
    EXPECT_STREQ(a->items[0], "abc");
    EXPECT_NE(a->items[0], word);
    str_array_truncate(a, 0);
    EXPECT_EQ(a->count, 0u);
    str_array_push(a, "again");
    str_array_free(a);
}

TEST(StrArray, SortAndUnique) {
    str_array *a = str_array_split("pear,apple,fig,apple,pear,banana,apple", ",");
    ASSERT_TRUE(a);
    str_array_sort(a);
    EXPECT_EQ(items(a), (std::vector<std::string>{"apple", "apple", "apple", "banana", "fig", "pear", "pear"}));
    EXPECT_EQ(str_array_unique(a), 0);
    // The duplicates' copies are freed (LeakSanitizer).
    EXPECT_EQ(items(a), (std::vector<std::string>{"apple", "banana", "fig", "pear"}));
    str_array_free(a);

    // Flags 4: plain pointers, ordered by address.
    static const char texts[4][2] = {"d", "c", "b", "a"};
    str_array *p = str_array_new(4, 0);
    // texts[3] goes in twice, so five pushes leave four entries. By address the order is d, c, b,
    // a, which a sort by text would reverse.
    for (int i : {3, 1, 3, 0, 2}) str_array_push(p, texts[i]);
    str_array_sort(p);
    str_array_unique(p);
    ASSERT_EQ(p->count, 4u);
    for (uint32_t i = 0; i < 4; i++) EXPECT_EQ(p->items[i], texts[i]);
    str_array_free(p);

    // With a single entry there is no neighbour to compare with, and it has to survive.
    str_array *one = str_array_new(1, 1);
    str_array_push(one, "x");
    str_array_unique(one);
    EXPECT_EQ(items(one), std::vector<std::string>{"x"});
    str_array_free(one);
}

TEST(StrArray, SplitFollowsStrsep) {
    const struct {
        const char *text, *seps;
        std::vector<std::string> want;
    } t[] = {
        {"a,,b", ",", {"a", "", "b"}},
        {"", ",", {""}},
        {"a,", ",", {"a", ""}},
        {"a;b,c", ",;", {"a", "b", "c"}},
        {"abc", ",", {"abc"}},
    };
    for (const auto &c : t) {
        str_array *a = str_array_split(c.text, c.seps);
        ASSERT_TRUE(a);
        EXPECT_EQ(items(a), c.want) << c.text;
        EXPECT_EQ(a->flags & STR_ARRAY_F_OWN, 1u);
        str_array_free(a);
    }
    // Each of the 70 numbers is followed by a separator, so an empty piece comes after the last
    // one: 71 in all.
    std::string many;
    for (int i = 0; i < 70; i++) many += std::to_string(i) + ":";
    str_array *a = str_array_split(many.c_str(), ":");
    EXPECT_EQ(a->count, 71u);
    EXPECT_STREQ(a->items[69], "69");
    str_array_free(a);
}

}  // namespace
