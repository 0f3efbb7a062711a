/*
 * Exercises the hash table and the map layer that can sit on top of it. The table is checked for
 * its growth points, for long runs of inserts and deletes, against std::unordered_map under
 * several flag sets, and with allocations that fail at chosen points. Flag bits decide whether
 * keys are plain values or strings and who owns keys and values, so most tests change or free
 * their own buffers and then look at what the table still holds. The map tests cover locking,
 * iteration and return codes, which differ between map types.
 */
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "roreri/basic/dict.h"
#include "roreri/basic/pl_map.h"
#include "roreri/env/os_malloc.h"
#include "support/alloc_hook.h"
#include "support/hard_stop.h"

namespace {

// Turns small numbers into keys and values. As a default for dict_get, vk(1) tells a missing key
// from a key stored with a null value.
void *vk(uintptr_t v) { return reinterpret_cast<void *>(v); }

// A multiset keeps repeated pointers, so releasing the same value twice shows as a count of 2.
struct releases {
    std::multiset<void *> got;
};
// Records the pointer without freeing it, so the test still owns the memory and can inspect the
// pointers after dict_exit.
void count_release(void *ctx, void *value) { static_cast<releases *>(ctx)->got.insert(value); }

int no_cmp(const void *, const void *) {
    ADD_FAILURE() << "value keys went to key_cmp";
    return 1;
}

}  // namespace

TEST(Dict, GrowthRows) {
    pl_dict *d = dict_new_flags(0);
    ASSERT_EQ(d->size, 8);
    // Growth starts once 3 x count >= 2 x size. Five keys give 15 < 16 and stay at 8; the sixth
    // gives 18 and the new size is the power of two that holds 4 x 6 = 24, which is 32.
    for (uintptr_t k = 1; k <= 5; k++) ASSERT_EQ(dict_set(d, vk(k), nullptr), 0);
    EXPECT_EQ(d->size, 8);
    ASSERT_EQ(dict_set(d, vk(6), nullptr), 0);
    EXPECT_EQ(d->size, 32);

    // The same rule with factor 4 grows the table at 22, 86, 342, 1366 and 5462 keys, to 128, 512,
    // 2048, 8192 and 32768. The next step would come at 21846 keys, beyond the 12000 inserted.
    for (uintptr_t k = 7; k <= 12000; k++) ASSERT_EQ(dict_set(d, vk(k), nullptr), 0);
    EXPECT_EQ(d->size, 32768);
    ASSERT_EQ(dict_resize(d), 0);  // 4 x 12000 -> 65536
    ASSERT_EQ(d->size, 65536);
    // Stops at 43690 keys, where 3 x 43690 = 131070 is still just below 131072.
    for (uintptr_t k = 12001; k < 43691; k++) ASSERT_EQ(dict_set(d, vk(k), nullptr), 0);
    EXPECT_EQ(d->size, 65536);
    ASSERT_EQ(dict_set(d, vk(43691), nullptr), 0);  // 3 x 43691 >= 2 x 65536, factor 2
    // 2 x 43691 = 87382 rounds up to 131072; factor 4 would have given 262144.
    EXPECT_EQ(d->size, 131072);
    EXPECT_EQ(dict_count(d), 43691);
    for (uintptr_t k = 1; k <= 43691; k += 97) EXPECT_EQ(dict_get(d, vk(k), vk(1)), nullptr);
    dict_exit(d);
}

// Deleting and adding new keys for a long time never fails and never grows
// the table: deleted markers are cleared by a rehash at the same size.
TEST(Dict, ChurnNeverFails) {
    pl_dict *d = dict_new_flags(0x1);
    std::vector<std::string> live;
    for (int i = 0; i < 20000; i++) {
        std::string k = "key" + std::to_string(i);
        ASSERT_EQ(dict_set(d, k.c_str(), nullptr), 0) << i;
        live.push_back(k);
        // At most six keys are live at once while 20000 different ones pass through, so the table
        // stays small only if deleted slots are reclaimed.
        if (live.size() > 5) {
            ASSERT_EQ(dict_del(d, live.front().c_str()), 0);
            live.erase(live.begin());
        }
        ASSERT_LE(d->size, 64);
    }
    for (auto &k : live) EXPECT_EQ(dict_get(d, k.c_str(), vk(1)), nullptr);
    EXPECT_EQ(dict_count(d), 5);
    dict_exit(d);
}

// Random operations against std::unordered_map for each ownership mode;
// copies and releases balance (LeakSanitizer and the release count).
TEST(Dict, ModelAgainstUnorderedMap) {
    const uint32_t modes[] = {0, 0x1, 0x2, 0x101, 0x201};
    for (uint32_t flags : modes) {
        SCOPED_TRACE(flags);
        releases rel;
        pl_map_opt o{};
        o.flags = flags;
        if (flags & 0x200) {
            o.release = count_release;  // the copies of 0x100 go to the default release
            o.release_ctx = &rel;
        }
        // With flags 0 the key pointers are compared as plain values, so a call to key_cmp is a
        // failure.
        if (flags == 0) o.key_cmp = no_cmp;
        pl_dict *d = dict_new(&o);
        std::vector<std::string> names;
        for (int i = 0; i < 300; i++) names.push_back("n" + std::to_string(i * 7919));
        std::unordered_map<std::string, std::string> model;
        std::vector<void *> handed;  // values given under 0x201
        // A fixed seed per mode makes a failing sequence repeatable.
        std::mt19937 rng(flags + 1);
        auto key_of = [&](int i) -> const void * {
            // The + 1 keeps index 0 from becoming a null key, which dict_set rejects.
            return flags == 0 ? vk(static_cast<uintptr_t>(i) + 1) : static_cast<const void *>(names[i].c_str());
        };
        for (int step = 0; step < 6000; step++) {
            int i = static_cast<int>(rng() % names.size());
            std::string val = "v" + std::to_string(step);
            std::string buf = names[i];  // a caller's buffer that changes after the call
            // Modes with bit 0x1 get the short-lived buffer, so the table must copy the key. Mode
            // 0x2 gets the string inside names, which stays put until after dict_exit.
            const void *key = flags & 0x1 ? static_cast<const void *>(buf.c_str()) : key_of(i);
            switch (rng() % 4) {
            case 0:
            case 1: {
                void *v;
                if (flags & 0x100) {
                    // val dies at the end of this step, so a later lookup matches only if the
                    // table made its own copy.
                    v = val.data();
                } else if (flags & 0x200) {
                    v = os_strdup(val.c_str());
                    handed.push_back(v);
                } else {
                    v = nullptr;
                }
                ASSERT_EQ(dict_set(d, key, v), 0);
                model[names[i]] = (flags & 0x300) ? val : "";
                break;
            }
            case 2:
                // Deleting an absent key must report -1; model.erase returns 0 in that case.
                ASSERT_EQ(dict_del(d, key), model.erase(names[i]) ? 0 : -1);
                break;
            case 3: {
                void *got = dict_get(d, key, vk(1));
                auto it = model.find(names[i]);
                if (it == model.end()) {
                    ASSERT_EQ(got, vk(1));
                } else if (flags & 0x300) {
                    ASSERT_STREQ(static_cast<char *>(got), it->second.c_str());
                } else {
                    ASSERT_EQ(got, nullptr);
                }
                break;
            }
            }
            // Overwrites the key buffer after the call, so a table that kept the caller's pointer
            // would fail later lookups.
            buf.assign(buf.size(), 'x');
            ASSERT_EQ(dict_count(d), static_cast<int>(model.size()));
        }
        // a walk visits every live key once
        std::set<std::string> seen;
        const void *k;
        void *v;
        // The cursor starts at 0, each call returns the one to pass next, and a negative result
        // ends the walk.
        for (int c = dict_next(d, 0, &k, &v); c >= 0; c = dict_next(d, c, &k, &v)) {
            // Undoes the + 1 of key_of.
            std::string name = flags == 0 ? names[reinterpret_cast<uintptr_t>(k) - 1] : static_cast<const char *>(k);
            EXPECT_TRUE(seen.insert(name).second);
        }
        EXPECT_EQ(seen.size(), model.size());
        // dict_exit releases the values still stored, so the release counts are complete only
        // after it.
        dict_exit(d);
        if (flags & 0x200) {
            // every value handed over went to release exactly once (null ones
            // for new keys aside)
            rel.got.erase(nullptr);
            EXPECT_EQ(rel.got.size(), handed.size());
            for (void *p : handed) {
                EXPECT_EQ(rel.got.count(p), 1u);
                os_free(p);
            }
        } else {
            EXPECT_TRUE(rel.got.empty());
        }
    }
}

TEST(Dict, ValueFlagsRows) {
    releases rel;
    pl_map_opt o{};
    o.flags = 0x201;
    o.release = count_release;
    o.release_ctx = &rel;
    pl_dict *d = dict_new(&o);
    // Only the addresses serve, as distinct non-null values; the integers are never read.
    int a, b;
    dict_set(d, "k", &a);
    EXPECT_EQ(rel.got, (std::multiset<void *>{nullptr}));  // old null value of a new key
    dict_set(d, "k", &b);
    EXPECT_EQ(rel.got.count(&a), 1u);
    dict_set(d, "n", nullptr);
    rel.got.clear();
    dict_del(d, "n");  // null values are not released on delete
    EXPECT_TRUE(rel.got.empty());
    dict_exit(d);
    EXPECT_EQ(rel.got, (std::multiset<void *>{&b}));

    // 0x101: replacing frees the old copy (LeakSanitizer)
    d = dict_new_flags(0x101);
    char buf[] = "one";
    // One buffer is both key and value. Changing it afterwards shows that each was copied.
    dict_set(d, buf, buf);
    buf[0] = 'X';
    EXPECT_STREQ(static_cast<char *>(dict_get(d, "one", nullptr)), "one");
    dict_set(d, "one", const_cast<char *>("two"));
    EXPECT_STREQ(static_cast<char *>(dict_get(d, "one", nullptr)), "two");
    dict_set(d, "one", nullptr);
    // A null value is stored as null, so the lookup gives null and not the default.
    EXPECT_EQ(dict_get(d, "one", vk(1)), nullptr);
    // The null pointer and the all-ones pointer are both refused as keys.
    EXPECT_EQ(dict_set(d, nullptr, nullptr), -1);
    EXPECT_EQ(dict_set(d, vk(~static_cast<uintptr_t>(0)), nullptr), -1);
    EXPECT_EQ(dict_get(nullptr, "x", vk(3)), vk(3));
    EXPECT_EQ(dict_get(d, nullptr, vk(3)), vk(3));
    EXPECT_EQ(dict_count(d), 1);
    dict_exit(d);

    // flags 0: 5 and 6 are distinct keys
    o = {};
    o.key_cmp = no_cmp;
    d = dict_new(&o);
    dict_set(d, vk(5), vk(50));
    dict_set(d, vk(6), vk(60));
    EXPECT_EQ(dict_get(d, vk(5), nullptr), vk(50));
    EXPECT_EQ(dict_get(d, vk(6), nullptr), vk(60));
    dict_exit(d);
}

TEST(Dict, NoMemory) {
    pl_dict *d = dict_new_flags(0x101);
    dict_set(d, "keep", const_cast<char *>("old"));
    {
        alloc_hook fail(0);
        EXPECT_EQ(dict_set(d, "new", const_cast<char *>("v")), -1);  // key copy
        fail.fail_from(1, true);
        EXPECT_EQ(dict_set(d, "new", const_cast<char *>("v")), -1);  // value copy; key copy freed again
        fail.fail_from(0);
        // Replacing a value must copy the new one before dropping the old, so a failed copy leaves
        // "old" in place.
        EXPECT_EQ(dict_set(d, "keep", const_cast<char *>("other")), -1);
    }
    EXPECT_EQ(dict_count(d), 1);
    EXPECT_EQ(dict_get(d, "new", vk(1)), vk(1));
    EXPECT_STREQ(static_cast<char *>(dict_get(d, "keep", nullptr)), "old");
    dict_exit(d);

    // a growth that fails after the store: the entry is stored (0), and the
    // next insert grows
    d = dict_new_flags(0);
    for (uintptr_t k = 1; k <= 5; k++) dict_set(d, vk(k), vk(k));
    {
        alloc_hook fail(0);
        EXPECT_EQ(dict_set(d, vk(6), vk(6)), 0);
        EXPECT_EQ(d->size, 8);
    }
    EXPECT_EQ(dict_get(d, vk(6), nullptr), vk(6));
    EXPECT_EQ(dict_set(d, vk(7), vk(7)), 0);
    EXPECT_EQ(d->size, 32);
    for (uintptr_t k = 1; k <= 7; k++) EXPECT_EQ(dict_get(d, vk(k), nullptr), vk(k));
    dict_exit(d);

    // With k = 1 the first allocation succeeds and the second fails, so creation has to give up
    // with one piece already built.
    for (long k = 0; k < 2; k++) {
        alloc_hook fail(k);
        EXPECT_EQ(dict_new_flags(0), nullptr);
        EXPECT_EQ(pl_map_new_dict(0), nullptr);
    }
}

TEST(Dict, KeyList) {
    pl_dict *d = dict_new_flags(0x2);
    const char *keys[] = {"a", "b", "c", "d"};
    for (auto k : keys) dict_set(d, k, nullptr);
    pl_dict_key_node *list = nullptr;
    ASSERT_EQ(dict_get_key_list(d, &list), 0);
    // The list must hold the same keys in the same order as a dict_next walk.
    std::vector<std::string> got, want;
    for (auto *n = list; n; n = n->next) got.push_back(n->key);
    const void *k;
    void *v;
    for (int c = dict_next(d, 0, &k, &v); c >= 0; c = dict_next(d, c, &k, &v)) want.push_back(static_cast<const char *>(k));
    EXPECT_EQ(got, want);
    dict_free_key_list(list);
    {
        alloc_hook fail(4);  // two nodes with their copies, then none
        EXPECT_EQ(dict_get_key_list(d, &list), -1);
    }
    // After -1 the list still holds the nodes finished so far, and the caller has to free them.
    int n = 0;
    for (auto *p = list; p; p = p->next) n++;
    EXPECT_EQ(n, 2);
    dict_free_key_list(list);
    EXPECT_EQ(dict_next(d, -1, &k, &v), -1);
    EXPECT_EQ(k, nullptr);
    dict_exit(d);
    EXPECT_HARD_STOP(dict_exit(nullptr), "expr\\[d!=NULL\\]: assert failed");
    EXPECT_HARD_STOP(dict_get_key_list(nullptr, &list), "expr\\[d!=NULL\\]: assert failed");
}

namespace {
struct each_ctx {
    pl_map *map;
    std::vector<std::string> keys;
    bool locked_inside = true;
};
void each(void *c, const void *key, void *) {
    auto *x = static_cast<each_ctx *>(c);
    x->keys.push_back(static_cast<const char *>(key));
    // The callback runs while the map should hold its lock, so trylock is expected to fail. If it
    // succeeds, the lock was free, and it is released again so the map is not left locked.
    if (mutex_trylock(x->map->lock)) {
        x->locked_inside = false;
        mutex_unlock(x->map->lock);
    }
}
}  // namespace

TEST(Map, Rows) {
    pl_map_opt o{};
    o.flags = 0x101;
    o.with_lock = 1;
    pl_map *m = pl_map_new(&o);
    ASSERT_NE(m, nullptr);
    ASSERT_NE(m->lock, nullptr);
    EXPECT_EQ(pl_map_set(m, "a", const_cast<char *>("1")), 0);
    EXPECT_EQ(pl_map_set(m, "b", nullptr), 0);
    EXPECT_EQ(pl_map_set(m, "a", const_cast<char *>("2")), 0);
    // "b" is present with a null value, yet pl_map_get returns the default; dict_get would return
    // the stored null.
    EXPECT_STREQ(static_cast<char *>(pl_map_get(m, "b", const_cast<char *>("def"))), "def");
    EXPECT_STREQ(static_cast<char *>(pl_map_get(m, "zz", const_cast<char *>("def"))), "def");
    EXPECT_STREQ(static_cast<char *>(pl_map_find(m, "a")), "2");
    EXPECT_EQ(pl_map_count(m), 2u);

    pl_map_iter it;
    int n = 0;
    for (pl_map_first(m, &it, 0); it.key; pl_map_next(m, &it)) n++;
    EXPECT_EQ(n, 2);
    // Stepping past the end is allowed and leaves the key null.
    pl_map_next(m, &it);
    EXPECT_EQ(it.key, nullptr);
    const void *k;
    void *v;
    EXPECT_EQ(pl_map_get_at(m, 1, &k, &v), 0);
    EXPECT_EQ(pl_map_get_at(m, 2, &k, &v), -1);

    each_ctx c{m, {}, true};
    EXPECT_EQ(pl_map_for_each(m, each, &c), 0);
    EXPECT_EQ(c.keys.size(), 2u);
    EXPECT_TRUE(c.locked_inside);
    EXPECT_EQ(pl_map_del(m, "a"), 0);
    EXPECT_EQ(pl_map_del(m, "a"), -1);
    pl_map_free(m);

    o = {};
    // Type 2 differs from the map above: setting an existing key replaces the value but returns
    // -1, where the first map returned 0.
    o.type = 2;
    o.flags = 0x101;
    m = pl_map_new(&o);
    EXPECT_EQ(pl_map_set(m, "k", const_cast<char *>("v1")), 0);
    EXPECT_EQ(pl_map_set(m, "k", const_cast<char *>("v2")), -1);  // present: -1, value replaced
    EXPECT_STREQ(static_cast<char *>(pl_map_find(m, "k")), "v2");
    EXPECT_EQ(pl_map_count(m), 1u);
    pl_map_set(m, "j", const_cast<char *>("v0"));
    std::vector<std::string> desc;
    // The last argument 1 asks for descending key order, so "k" comes before "j".
    for (pl_map_first(m, &it, 1); it.key; pl_map_next(m, &it)) desc.push_back(static_cast<const char *>(it.key));
    EXPECT_EQ(desc, (std::vector<std::string>{"k", "j"}));
    EXPECT_EQ(pl_map_del(m, "j"), 0);
    EXPECT_EQ(pl_map_del(m, "j"), -1);
    pl_map_free(m);

    o = {};
    o.type = 3;
    EXPECT_EQ(pl_map_new(&o), nullptr);
    // A hand-made map with type 7 and null members: each call has to turn the type down before
    // using them. The count then comes back as all ones.
    pl_map other{7, nullptr, nullptr};
    EXPECT_EQ(pl_map_count(&other), static_cast<uint64_t>(-1));
    EXPECT_EQ(pl_map_set(&other, "a", nullptr), -1);
    EXPECT_EQ(pl_map_find(&other, "a"), nullptr);
}
