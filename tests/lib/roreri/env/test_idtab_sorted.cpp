/*
 * Checks that pl_idtab_sort puts a table in ascending id order and that pl_idtab_get_sorted then
 * finds its entries. The sort has to come first, as halving relies on the order.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <random>
#include <string>
#include <vector>

#include "roreri/env/pl_idtab.h"

// A shuffled table sorted by id is searched by halving; every id is found,
// gaps and negative ids included, and misses give the "unkown" text.
TEST(IdtabSorted, SortThenSearch) {
    std::vector<int> ids = {INT_MIN, -40, -3, 0, 1, 2, 7, 8, 100, 1000, INT_MAX};
    std::vector<std::string> names;
    for (int id : ids) names.push_back("n" + std::to_string(id));
    std::vector<pl_idtab> t;
    // Filled in a second loop because growing names can move its strings and leave earlier c_str()
    // pointers dangling.
    for (size_t i = 0; i < ids.size(); i++) t.push_back({ids[i], names[i].c_str()});
    // The fixed seed makes a failing order repeatable.
    std::mt19937 rng(1);
    std::shuffle(t.begin(), t.end(), rng);
    EXPECT_EQ(pl_idtab_sort(t.data(), static_cast<int>(t.size())), 0);
    for (size_t i = 0; i < ids.size(); i++) EXPECT_EQ(t[i].id, ids[i]);
    for (size_t i = 0; i < ids.size(); i++)
        EXPECT_STREQ(static_cast<const char *>(pl_idtab_get_sorted(ids[i], t.data(), static_cast<int>(t.size()))),
                     names[i].c_str());
    EXPECT_STREQ(static_cast<const char *>(pl_idtab_get_sorted(5, t.data(), static_cast<int>(t.size()))), "unkown(5)");
    EXPECT_STREQ(static_cast<const char *>(pl_idtab_get_sorted(-1, t.data(), 0)), "unkown(-1)");
}

TEST(IdtabSorted, DirectIndexFirstAndNullEntries) {
    pl_idtab t[] = {{0, "a"}, {1, nullptr}, {2, "c"}};
    // A found entry holding NULL returns NULL, not the text for a miss.
    EXPECT_EQ(pl_idtab_get_sorted(1, t, 3), nullptr);
    EXPECT_STREQ(static_cast<const char *>(pl_idtab_get_sorted(2, t, 3)), "c");
}
