/*
 * Drives the AVL map through its C interface and checks results, shape and ownership. Small
 * hand-made trees pin down rotations and which node replaces a deleted one, then a long random run
 * compares the tree with std::map. The remaining tests make allocations fail during inserts and
 * construction, and follow which values are released and when. avl_check returning 1 is the
 * soundness test used after changes, and walks run until the iterator's node is null.
 */
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>
#include <vector>

#include "roreri/basic/avl.h"
#include "support/alloc_hook.h"
#include "support/log_capture.h"

namespace {

// The integer is carried in the pointer itself, so these keys and values are not addresses and
// must not be dereferenced.
void *vk(uintptr_t v) { return reinterpret_cast<void *>(v); }
uintptr_t kv(const void *p) { return reinterpret_cast<uintptr_t>(p); }

// Direction 0 gives ascending keys and 1 descending; an empty tree yields an empty vector because
// the first node is already null.
std::vector<uintptr_t> walk(pl_avl *t, int dir) {
    std::vector<uintptr_t> r;
    pl_avl_iter it;
    for (avl_iter_first(&it, t, dir); it.node; avl_iter_next(&it)) r.push_back(kv(it.key));
    return r;
}

}  // namespace

TEST(Avl, RotationsAndWalks) {
    // 1, 2, 3 leans straight to the right and needs a single rotation; 3, 1, 2 bends and needs a
    // double one. Both must end with 2 on top and balance 0.
    for (auto order : {std::vector<uintptr_t>{1, 2, 3}, std::vector<uintptr_t>{3, 1, 2}}) {
        pl_avl *t = avl_new(nullptr);
        for (auto k : order) EXPECT_EQ(avl_set(t, vk(k), nullptr), 1);
        EXPECT_EQ(kv(t->root->key), 2u);
        EXPECT_EQ(t->root->balance, 0);
        EXPECT_EQ(avl_check(t), 1);
        avl_free(t);
    }
    pl_avl *t = avl_new(nullptr);
    EXPECT_TRUE(walk(t, 0).empty());
    for (uintptr_t k : {5, 3, 8, 1, 4}) avl_set(t, vk(k), vk(k * 10));
    EXPECT_EQ(walk(t, 0), (std::vector<uintptr_t>{1, 3, 4, 5, 8}));
    EXPECT_EQ(walk(t, 1), (std::vector<uintptr_t>{8, 5, 4, 3, 1}));
    EXPECT_EQ(avl_set(t, vk(4), vk(99)), 0);  // present: replaced, count unchanged
    EXPECT_EQ(avl_count(t), 5u);
    EXPECT_EQ(avl_find_value(t, vk(4)), vk(99));
    // Deleting an absent key returns 0 and must leave the count alone.
    EXPECT_EQ(avl_del(t, vk(7)), 0);
    EXPECT_EQ(avl_count(t), 5u);
    avl_free(t);
}

TEST(Avl, TwoChildDeleteTakesFromTheHeavierSide) {
    // root 5 with balance +1: replaced by the leftmost of its right side (7)
    pl_avl *t = avl_new(nullptr);
    // 7 and 9 land under 8, so the right side is two levels deep against one on the left, which
    // gives the +1.
    for (uintptr_t k : {5, 3, 8, 7, 9}) avl_set(t, vk(k), nullptr);
    ASSERT_EQ(kv(t->root->key), 5u);
    ASSERT_EQ(t->root->balance, 1);
    EXPECT_EQ(avl_del(t, vk(5)), 1);
    EXPECT_EQ(kv(t->root->key), 7u);
    EXPECT_EQ(avl_check(t), 1);
    avl_free(t);
    // balance 0: the rightmost of its left side (4)
    t = avl_new(nullptr);
    // Here 4 goes under 3 and 9 under 8, so both sides are two levels deep.
    for (uintptr_t k : {5, 3, 8, 4, 9}) avl_set(t, vk(k), nullptr);
    ASSERT_EQ(t->root->balance, 0);
    EXPECT_EQ(avl_del(t, vk(5)), 1);
    EXPECT_EQ(kv(t->root->key), 4u);
    EXPECT_EQ(avl_check(t), 1);
    avl_free(t);
}

// Random inserts and deletes against std::map; the tree is sound after every
// step and both walks give the model's order.
TEST(Avl, ModelAgainstStdMap) {
    // Flags 0 keeps plain integers. With 0x101 the tree must hold its own copies of the strings,
    // since ks and vs are destroyed at the end of each step but are read back after the loop.
    for (uint32_t flags : {0u, 0x101u}) {
        pl_map_opt o{};
        o.flags = flags;
        pl_avl *t = avl_new(&o);
        std::map<std::string, std::string> model;
        std::map<uintptr_t, uintptr_t> vmodel;
        std::mt19937 rng(flags + 3);
        for (int step = 0; step < 4000; step++) {
            // Only 500 distinct keys over 4000 steps, so inserts often meet a present key and
            // deletes often find one. Starting at 1 keeps the integer key from being a null
            // pointer.
            uintptr_t k = 1 + rng() % 500;
            std::string ks = std::to_string(100000 + k), vs = "v" + std::to_string(step);
            const void *key = flags ? static_cast<const void *>(ks.c_str()) : vk(k);
            if (rng() % 3) {
                // Presence is looked up before the model is updated, because avl_set returns 1
                // only for a new key and 0 for a replacement.
                bool added = flags ? model.count(ks) == 0 : vmodel.count(k) == 0;
                ASSERT_EQ(avl_set(t, key, flags ? static_cast<void *>(vs.data()) : vk(step)),
                          added ? 1 : 0);
                if (flags)
                    model[ks] = vs;
                else
                    vmodel[k] = step;
            } else {
                bool had = flags ? model.erase(ks) > 0 : vmodel.erase(k) > 0;
                ASSERT_EQ(avl_del(t, key), had ? 1 : 0);
            }
            ASSERT_EQ(avl_check(t), 1) << step;
            ASSERT_EQ(avl_count(t), flags ? model.size() : vmodel.size());
        }
        pl_avl_iter it;
        if (flags) {
            auto m = model.begin();
            for (avl_iter_first(&it, t, 0); it.node; avl_iter_next(&it), ++m) {
                ASSERT_EQ(static_cast<const char *>(it.key), m->first);
                ASSERT_EQ(static_cast<const char *>(it.value), m->second);
            }
            auto r = model.rbegin();
            for (avl_iter_first(&it, t, 1); it.node; avl_iter_next(&it), ++r)
                ASSERT_EQ(static_cast<const char *>(it.key), r->first);
        } else {
            std::vector<uintptr_t> asc;
            for (auto &p : vmodel) asc.push_back(p.first);
            EXPECT_EQ(walk(t, 0), asc);
            std::reverse(asc.begin(), asc.end());
            EXPECT_EQ(walk(t, 1), asc);
            for (auto &p : vmodel) EXPECT_EQ(kv(avl_find_value(t, vk(p.first))), p.second);
        }
        avl_free(t);
    }
}

// Failed copies leave the tree sound and never leave a freed key or value in
// it (ASan would see them read below).
TEST(Avl, InjectedAllocationFailures) {
    pl_map_opt o{};
    o.flags = 0x101;
    pl_avl *t = avl_new(&o);
    for (int i = 0; i < 50; i++) {
        std::string k = "k" + std::to_string(i), v = "v" + std::to_string(i);
        avl_set(t, k.c_str(), v.data());
    }
    std::mt19937 rng(9);
    for (int round = 0; round < 300; round++) {
        // Keys k0 to k49 start out present and k50 to k79 absent, so both replacement and
        // insertion get hit. The "w" prefix tells a new value from the initial "v" ones.
        std::string k = "k" + std::to_string(rng() % 80), v = "w" + std::to_string(round);
        uint64_t before = avl_count(t);
        bool present = avl_find_key(t, k.c_str()) != nullptr;
        // Copied into a string now, since a successful replacement may free the stored value.
        std::string old = present ? static_cast<const char *>(avl_find_value(t, k.c_str())) : "";
        {
            // The varying first argument moves the failure to different allocations inside
            // avl_set. The hook lives only in this block, so the checks below allocate normally.
            alloc_hook fail(rng() % 3, true);
            int r = avl_set(t, k.c_str(), v.data());
            // A present key gives 0 whether or not the new value could be copied, so the result
            // alone does not show which value is stored.
            if (present) {
                EXPECT_EQ(r, 0);
            }
        }
        ASSERT_EQ(avl_check(t), 1);
        pl_avl_node *n = avl_find_key(t, k.c_str());
        if (present) {
            ASSERT_NE(n, nullptr);
            std::string now = static_cast<const char *>(n->value);
            // Either outcome is allowed, but the value must be entirely the old text or entirely
            // the new one.
            EXPECT_TRUE(now == old || now == v);
            EXPECT_EQ(avl_count(t), before);
        } else if (n) {
            EXPECT_STREQ(static_cast<const char *>(n->value), v.c_str());
            EXPECT_EQ(avl_count(t), before + 1);
        } else {
            EXPECT_EQ(avl_count(t), before);
        }
        pl_avl_iter it;
        for (avl_iter_first(&it, t, 0); it.node; avl_iter_next(&it)) {
            ASSERT_NE(it.key, nullptr);
            ASSERT_GT(strlen(static_cast<const char *>(it.key)), 0u);
            ASSERT_GT(strlen(static_cast<const char *>(it.value)), 0u);
        }
    }
    avl_free(t);
}

TEST(Avl, NodeAndRecordFailuresAreLogged) {
    pl_avl *t = avl_new(nullptr);
    {
        log_capture cap;
        alloc_hook fail(0);
        // 0 is also what a replacement returns, so the count below is what shows that nothing was
        // inserted.
        EXPECT_EQ(avl_set(t, vk(1), nullptr), 0);
        auto lines = cap.take();
        ASSERT_EQ(lines.size(), 2u);
        EXPECT_EQ(lines[0].text, "expr[node != NULL]: chk_assert failed\n");
    }
    EXPECT_EQ(avl_count(t), 0u);
    avl_free(t);

    // Entry k is the check that must be logged first when construction fails at k: 0 is the tree
    // itself, 1 to 3 surface as hslab and 4 to 6 as hpool.
    const char *texts[] = {"avl != NULL", "avl->hslab != NULL", "avl->hslab != NULL", "avl->hslab != NULL",
                           "avl->hpool != NULL", "avl->hpool != NULL", "avl->hpool != NULL"};
    for (long k = 0; k < 7; k++) {
        log_capture cap;
        alloc_hook fail(k, true);
        EXPECT_EQ(avl_new(nullptr), nullptr) << k;
        auto lines = cap.take();
        ASSERT_GE(lines.size(), 1u);
        EXPECT_EQ(lines[0].text, std::string("expr[") + texts[k] + "]: chk_assert failed\n") << k;
    }
}

namespace {
// Shared with the callback below, which appends each value it is handed, so the order of releases
// can be compared. A test has to clear it before use.
std::vector<void *> released;
void rel(void *, void *v) { released.push_back(v); }
}  // namespace

TEST(Avl, ValueFlags) {
    released.clear();
    int a, b, c;
    pl_map_opt o{};
    o.flags = 0x400;
    o.release = rel;
    pl_avl *t = avl_new(&o);
    avl_set(t, vk(1), &a);
    // Replacing &a releases it at once, and deleting key 2 then releases &c. &b is still stored,
    // so it only follows when the tree is freed. Only the addresses matter; the ints are never
    // read.
    avl_set(t, vk(1), &b);
    avl_set(t, vk(2), &c);
    avl_del(t, vk(2));
    EXPECT_EQ(released, (std::vector<void *>{&a, &c}));
    avl_free(t);
    EXPECT_EQ(released, (std::vector<void *>{&a, &c, &b}));

    o.flags = 0x200;  // values freed with os_free (LeakSanitizer)
    t = avl_new(&o);
    avl_set(t, vk(1), os_strdup("x"));
    // Each string leaves by a different path: "x" by replacement, "z" by deletion and "y" when the
    // tree is freed.
    avl_set(t, vk(1), os_strdup("y"));
    avl_set(t, vk(2), os_strdup("z"));
    avl_del(t, vk(2));
    avl_free(t);
    // o.release is still set, so an unchanged size shows that the callback is not used with these
    // flags.
    EXPECT_EQ(released.size(), 3u);
}
