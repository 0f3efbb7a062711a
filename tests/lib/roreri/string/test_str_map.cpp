/*
 * Tests a map from C strings to values that keeps its entries as rows in a slot array. The flags
 * choose how keys and values are held: copied into the row, borrowed from the caller, or owned by
 * the map. A randomised test runs the same mix of operations on several such layouts, sorted and
 * unsorted, and compares the map with a std::map after each step and once more in full at the end.
 * The tests after it pin slot growth, the reuse of a row and the order of a sorted map.
 */
#include "roreri/string/str_map.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <random>
#include <string>

#include "roreri/env/os_malloc.h"

namespace {

// A model run: random set/del/get/find against std::map in one layout.
struct model_case {
    uint32_t flags;
    // Sorting is switched on while the map is still empty, so later inserts have to keep the order
    // themselves.
    bool sorted;
};

class str_map_model : public testing::TestWithParam<model_case> {};

TEST_P(str_map_model, agrees_with_std_map)
{
    const model_case mc = GetParam();
    const bool key_text = (mc.flags & STR_MAP_KEY_TEXT) != 0;
    const bool val_text = (mc.flags & STR_MAP_VAL_TEXT) != 0;
    const bool owned = (mc.flags & STR_MAP_VAL_OWN) != 0;
    // Comparator nibble: texts in the row sort with mode 1, key pointers
    // with the default 8.
    str_map *m = str_map_create(mc.flags | (key_text ? 1u : 0u));
    ASSERT_NE(m, nullptr);
    if (mc.sorted)
        str_map_sort(m);

    // The seed comes from the parameters, so a failing layout repeats the same steps on each run.
    std::mt19937 rng(static_cast<unsigned>(mc.flags * 31 + mc.sorted));
    // Stable storage for caller-owned keys and borrowed values.
    std::deque<std::string> keys, vals;
    for (int i = 0; i < 300; i++) {
        // odd and even lengths, so inline value pointers land unaligned
        keys.push_back("k" + std::to_string(rng() % 100000) + std::string(rng() % 3, 'x'));
    }
    std::map<std::string, std::string> model;
    std::map<std::string, const char *> key_ptr;
    for (int step = 0; step < 3000; step++) {
        const std::string &key = keys[rng() % keys.size()];
        std::string kcopy = key;  // for text keys the map must copy
        // Text keys come from a temporary that is overwritten at the end of the step, so a map
        // that kept the pointer would fail later. Other layouts keep the caller's pointer and need
        // the lasting one.
        const char *kp = key_text ? kcopy.c_str() : key.c_str();
        // Out of ten draws, five set a value, two delete and three look up, so the map grows but
        // also sees deletions of keys that are absent.
        int op = static_cast<int>(rng() % 10);
        if (op < 5) {
            std::string v = "v" + std::to_string(rng()) + std::string(rng() % 40, 'y');
            vals.push_back(v);
            const void *vp;
            // Three kinds of lifetime: a text value comes from v, which ends with this block, so
            // the map must have copied it; an owned one is a heap copy handed over to the map; a
            // borrowed one points into vals, which is not changed afterwards.
            if (val_text) {
                vp = v.c_str();
            } else if (owned) {
                vp = os_strdup(v.c_str());
            } else {
                vp = vals.back().c_str();
            }
            ASSERT_EQ(str_map_set(m, kp, vp), 0);
            model[key] = v;
        } else if (op < 7) {
            int rc = str_map_del(m, kp);
            // erase returns how many entries it removed, so a key the model had expects 0 and a
            // missing one -1.
            EXPECT_EQ(rc, model.erase(key) ? 0 : -1) << key;
        } else {
            const char *got = static_cast<const char *>(str_map_get(m, kp));
            auto it = model.find(key);
            if (it == model.end()) {
                EXPECT_EQ(got, nullptr);
                EXPECT_EQ(str_map_find(m, kp), -1);
            } else {
                ASSERT_NE(got, nullptr) << key;
                EXPECT_STREQ(got, it->second.c_str());
            }
        }
        // text keys are copies: the caller's text can change afterwards
        if (key_text)
            kcopy.assign(kcopy.size(), '#');
        // Catches a lost or doubled row at the step that caused it rather than at the end.
        ASSERT_EQ(m->count, model.size());
    }
    // Every row against the model; sorted maps walk in ascending order.
    std::map<std::string, std::string> seen;
    std::string prev;
    for (uint32_t i = 0; i < m->count; i++) {
        std::string k = str_map_get_key(m, i);
        const char *v = static_cast<const char *>(str_map_get_val(m, i));
        if (mc.sorted && i > 0) {
            // Strictly less, so a key stored twice fails here too.
            EXPECT_LT(prev, k);
        }
        prev = k;
        seen[k] = v;
    }
    EXPECT_EQ(seen, model);
    // The index just past the last row gives null for both key and value.
    EXPECT_EQ(str_map_get_key(m, m->count), nullptr);
    EXPECT_EQ(str_map_get_val(m, m->count), nullptr);
    str_map_free(m);
}

INSTANTIATE_TEST_SUITE_P(layouts, str_map_model,
                         testing::Values(model_case{0x101, false}, model_case{0x101, true}, model_case{0x1, false},
                                         model_case{0x1, true}, model_case{0x201, true}, model_case{0x100, false},
                                         model_case{0x100, true}, model_case{0x0, false}, model_case{0x0, true},
                                         model_case{0x200, false}, model_case{0x200, true}),
                         [](const testing::TestParamInfo<model_case> &i) {
                             // Test names may hold only letters, digits and underscores, so the
                             // flags are printed as bare hex, for example flags_101_sorted.
                             char name[32];
                             snprintf(name, sizeof(name), "flags_%x_%s", i.param.flags,
                                      i.param.sorted ? "sorted" : "unsorted");
                             return std::string(name);
                         });

TEST(str_map, slots_grow_16_then_by_four)
{
    str_map *m = str_map_create(0x101);
    ASSERT_NE(m, nullptr);
    // Creating a map reserves no slots. The first adds bring 16, and the seventeenth raises that
    // to 64.
    EXPECT_EQ(m->capacity, 0u);
    EXPECT_EQ(m->flags & 0xfu, 1u);
    for (int i = 0; i < 16; i++)
        ASSERT_EQ(str_map_add(m, ("k" + std::to_string(i)).c_str(), "v"), 0);
    EXPECT_EQ(m->capacity, 16u);
    ASSERT_EQ(str_map_add(m, "k16", "v"), 0);
    EXPECT_EQ(m->capacity, 64u);
    // add keeps duplicates; find gives the first
    ASSERT_EQ(str_map_add(m, "k3", "second"), 0);
    // k0 to k16 fill rows 0 to 16 and the second k3 goes to row 17, so the search from the front
    // returns 3 and the count is 18.
    EXPECT_EQ(str_map_find(m, "k3"), 3);
    EXPECT_EQ(m->count, 18u);
    str_map_free(m);

    str_map z;
    memset(&z, 0, sizeof(z));
    ASSERT_EQ(str_map_init(&z, 0), 0);
    EXPECT_EQ(z.flags, 8u);  // a comparator nibble of 0 becomes 8
    // A capacity set before the call is taken as the number of slots to allocate, and they must
    // start out null.
    z.capacity = 5;
    ASSERT_EQ(str_map_init(&z, 0x101), 0);
    ASSERT_NE(z.rows, nullptr);
    for (uint32_t i = 0; i < 5; i++)
        EXPECT_EQ(z.rows[i], nullptr);
    // z itself is on the stack, so it is closed with str_map_exit and not with str_map_free.
    str_map_exit(&z);
}

TEST(str_map, inline_value_kept_in_place_or_row_replaced)
{
    str_map *m = str_map_create(0x101);
    ASSERT_EQ(str_map_set(m, "a", "12345"), 0);
    // A shorter value fits where the old one was, so the row keeps its address. The longer value
    // below may need a new row, which must carry the key over and stay at index 0 without adding
    // to the count.
    void *row = m->rows[0];
    ASSERT_EQ(str_map_set(m, "a", "12"), 0);
    EXPECT_EQ(m->rows[0], row);
    EXPECT_STREQ(static_cast<char *>(str_map_get(m, "a")), "12");
    ASSERT_EQ(str_map_set(m, "a", "a longer value"), 0);
    EXPECT_STREQ(static_cast<char *>(str_map_get(m, "a")), "a longer value");
    EXPECT_STREQ(str_map_get_key(m, 0), "a");
    EXPECT_EQ(m->count, 1u);
    str_map_free(m);
}

TEST(str_map, sorted_map_finds_new_keys_and_walks_ascending)
{
    str_map *m = str_map_create(0x101);
    // Added out of order and sorted afterwards. The three keys set later belong in the middle and
    // at the end, so both kinds of insertion are covered.
    for (const char *k : {"m", "c", "x", "a"})
        ASSERT_EQ(str_map_add(m, k, k), 0);
    str_map_sort(m);
    for (const char *k : {"b", "z", "n"})
        ASSERT_EQ(str_map_set(m, k, k), 0);
    std::string walk;
    for (uint32_t i = 0; i < m->count; i++)
        walk += str_map_get_key(m, i);
    EXPECT_EQ(walk, "abcmnxz");
    // Looks up old and new keys alike; a key put in the wrong place could be missed by a search
    // that relies on the order.
    for (const char *k : {"a", "b", "c", "m", "n", "x", "z"})
        EXPECT_STREQ(static_cast<char *>(str_map_get(m, k)), k);
    EXPECT_EQ(str_map_find(m, "q"), -1);
    // Clearing drops the rows but leaves a usable map, which still answers lookups and still has
    // to be freed.
    str_map_clear(m);
    EXPECT_EQ(m->count, 0u);
    EXPECT_EQ(str_map_find(m, "a"), -1);
    str_map_free(m);
}

}  // namespace
