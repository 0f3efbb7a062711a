/*
 * Exercises a buffer that keeps its allocations as items of a linked list, and the slab and pool
 * managers that hold such a buffer. The list is observed through its iterator and item count,
 * while recorded callbacks show which items were set up or released and in what order. A scoped
 * hook makes allocations fail, and failed checks are read from captured log lines. One test frees
 * items from two threads and then verifies the list links.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "roreri/memory/lbuf.h"
#include "roreri/memory/mem_alloc_mgr.h"
#include "support/alloc_hook.h"
#include "support/hard_stop.h"
#include "support/log_capture.h"

namespace {

// Gives the items in list order, which the tests expect to be the order of allocation. A null from
// the iterator marks the end.
std::vector<void *> walk(lbuf *b) {
    std::vector<void *> r;
    lbuf_iter it;
    lbuf_iter_init(b, &it);
    while (void *p = lbuf_iter_next(&it)) r.push_back(p);
    return r;
}

// Its address travels as the user pointer of lbuf_opt and comes back in both callbacks, so it must
// outlive the buffer.
struct calls {
    std::vector<void *> init, freed;
};
void on_init(void *item, void *user) { static_cast<calls *>(user)->init.push_back(item); }
void on_free(void *item, void *user) { static_cast<calls *>(user)->freed.push_back(item); }

}  // namespace

TEST(Lbuf, ItemsIterationAndCallbacks) {
    calls c;
    lbuf_opt o{"items", on_init, on_free, &c, 0};
    lbuf *b = lbuf_new(&o);
    ASSERT_NE(b, nullptr);
    EXPECT_STREQ(b->name, "items");
    void *x = lbuf_malloc(b, 3), *y = lbuf_malloc0(b, 40), *z = lbuf_malloc(b, 1);
    // The neighbouring items have odd sizes, 3 and 1, yet the item must suit the strictest
    // standard type.
    EXPECT_EQ(reinterpret_cast<uintptr_t>(y) % alignof(max_align_t), 0u);
    EXPECT_EQ(c.init, (std::vector<void *>{x, y, z}));
    EXPECT_EQ(std::string(static_cast<char *>(y), 40), std::string(40, '\0'));
    lbuf_free_item(b, x);
    lbuf_free_item(b, nullptr);
    EXPECT_EQ(walk(b), (std::vector<void *>{y, z}));
    EXPECT_EQ(lbuf_get_count(b), 2u);
    EXPECT_EQ(lbuf_has_item(b, y), 1);
    // An item is known only by its exact start address; a pointer into its middle does not count.
    EXPECT_EQ(lbuf_has_item(b, static_cast<char *>(y) + 1), 0);
    EXPECT_EQ(lbuf_has_item(b, x), 0);

    // freeing the current item while iterating is safe
    lbuf_iter it;
    lbuf_iter_init(b, &it);
    while (void *p = lbuf_iter_next(&it)) lbuf_free_item(b, p);
    EXPECT_EQ(lbuf_get_count(b), 0u);

    // Earlier frees were recorded as well, so the record is emptied to leave only what lbuf_clear
    // reports.
    c.freed.clear();
    void *p1 = lbuf_malloc(b, 8), *p2 = lbuf_malloc(b, 8);
    lbuf_clear(b);
    EXPECT_EQ(c.freed, (std::vector<void *>{p1, p2}));
    EXPECT_EQ(lbuf_get_count(b), 0u);
    EXPECT_TRUE(walk(b).empty());
    lbuf_free(b);
}

TEST(Lbuf, TextsAndRealloc) {
    lbuf *b = lbuf_new(nullptr);
    EXPECT_STREQ(lbuf_strndup(b, "abcdef", 3), "abc");
    EXPECT_STREQ(lbuf_strdup(b, "hello"), "hello");
    EXPECT_STREQ(lbuf_asprintf(b, "%s-%d", "n", 42), "n-42");
    EXPECT_EQ(lbuf_get_count(b), 3u);

    char *p = static_cast<char *>(lbuf_malloc(b, 10));
    memcpy(p, "0123456789", 10);
    char *q = static_cast<char *>(lbuf_realloc(b, p, 20));
    ASSERT_NE(q, nullptr);
    // Growing past the recorded size yields a new item holding the old bytes, and the old address
    // is no longer an item.
    EXPECT_NE(q, p);
    EXPECT_EQ(std::string(q, 10), "0123456789");
    EXPECT_EQ(lbuf_has_item(b, p), 0);
    EXPECT_EQ(lbuf_realloc(b, q, 5), q);
    EXPECT_EQ(lbuf_realloc(b, q, 15), q);  // the recorded size stays 20
    // Size 0 frees the item, so a null result here is not a failure.
    EXPECT_EQ(lbuf_realloc(b, q, 0), nullptr);
    EXPECT_EQ(lbuf_has_item(b, q), 0);
    // A null pointer makes the call act as a plain allocation.
    void *n = lbuf_realloc(b, nullptr, 4);
    EXPECT_EQ(lbuf_has_item(b, n), 1);
    {
        alloc_hook fail(0);
        char *keep = static_cast<char *>(n);
        // When growing fails the old item stays valid and owned by the buffer, so a caller must
        // not drop its pointer on null.
        EXPECT_EQ(lbuf_realloc(b, n, 100), nullptr);
        EXPECT_EQ(lbuf_has_item(b, keep), 1);
        EXPECT_EQ(lbuf_malloc(b, 1), nullptr);
        EXPECT_EQ(lbuf_asprintf(b, "%d", 1), nullptr);
    }
    // Three texts and n remain: p was replaced by q, q was freed, and the failed calls added
    // nothing.
    EXPECT_EQ(lbuf_get_count(b), 4u);
    lbuf_free(b);
}

TEST(Lbuf, SlabNeedsAnItemSize) {
    lbuf *b = lbuf_new(nullptr);
    log_capture cap;
    // Without options the item size is 0, so the slab call logs and returns null, while the sized
    // calls still work on such a buffer.
    EXPECT_EQ(lbuf_slab_malloc(b), nullptr);
    auto lines = cap.take();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].text, "expr[B->item_size != 0]: chk_assert failed\n");
    lbuf_free(b);
    lbuf_opt o{};
    o.item_size = 24;
    b = lbuf_new(&o);
    void *p = lbuf_slab_malloc0(b);
    EXPECT_EQ(std::string(static_cast<char *>(p), 24), std::string(24, '\0'));
    EXPECT_NE(lbuf_slab_malloc(b), nullptr);
    lbuf_free(b);
}

TEST(Lbuf, NoMemoryForTheRecord) {
    // The hook lets k allocations succeed first. The test relies on lbuf_new making at least three
    // for a named buffer, each of which may fail.
    for (long k = 0; k < 3; k++) {
        alloc_hook fail(k);
        lbuf_opt o{"n", nullptr, nullptr, nullptr, 0};
        EXPECT_EQ(lbuf_new(&o), nullptr) << k;
    }
}

// One thread holds the lock and frees its items; another thread frees items
// at the same time.  The list stays consistent and every item goes.
TEST(Lbuf, HolderAndAnotherThreadFree) {
    lbuf *b = lbuf_new(nullptr);
    const int n = 4000;
    std::vector<void *> mine, theirs;
    // Alternate items go to different threads, so each thread unlinks neighbours of the other's
    // items, where an unguarded list would break soonest.
    for (int i = 0; i < n; i++) (i % 2 ? mine : theirs).push_back(lbuf_malloc(b, 16));
    std::atomic<bool> go{false};
    std::thread other([&] {
        while (!go) std::this_thread::yield();
        for (void *p : theirs) lbuf_free_item(b, p);
    });
    for (int round = 0; round < 20; round++) {
        // The holder calls lbuf_free_item while it has the lock, so that call must not block on a
        // lock its own thread already owns.
        EXPECT_EQ(lbuf_lock(b), 1);
        go = true;
        // Round r takes items r, r + 20 and so on, 100 of 2000, so after twenty rounds each item
        // has been freed exactly once.
        for (size_t i = round; i < mine.size(); i += 20) lbuf_free_item(b, mine[i]);
        lbuf_unlock(b);
    }
    other.join();
    EXPECT_EQ(lbuf_get_count(b), 0u);
    EXPECT_EQ(list_verify(&b->head, nullptr), &b->head);
    EXPECT_TRUE(list_empty(&b->head));
    lbuf_free(b);
}

TEST(MemMgr, SlabAndPool) {
    mem_alloc_mgr *s = mem_slab_mgr_init(0, 0, 32);
    ASSERT_NE(s, nullptr);
    void *a = mem_slab_mgr_malloc(s), *z = mem_slab_mgr_malloc0(s);
    EXPECT_EQ(std::string(static_cast<char *>(z), 32), std::string(32, '\0'));
    EXPECT_EQ(lbuf_get_count(s->buf), 2u);
    mem_slab_mgr_free(s, a);
    EXPECT_EQ(lbuf_get_count(s->buf), 1u);
    mem_slab_mgr_clear(s);
    EXPECT_EQ(lbuf_get_count(s->buf), 0u);
    mem_slab_mgr_malloc(s);
    mem_slab_mgr_exit(s);  // frees the remaining item (LeakSanitizer checks)

    mem_alloc_mgr *p = mem_pool_mgr_init(0, 99);
    EXPECT_STREQ(mem_pool_mgr_strdup(p, "copy"), "copy");
    void *big = mem_pool_mgr_malloc(p, 1000);
    mem_pool_mgr_free(p, big);
    // Only the copied text is left, since the large block was freed on its own.
    EXPECT_EQ(lbuf_get_count(p->buf), 1u);
    mem_pool_mgr_clear(p);
    mem_pool_mgr_strdup(p, "left");
    mem_pool_mgr_exit(p);

    {
        alloc_hook fail(1);  // the manager, then no lbuf
        EXPECT_EQ(mem_pool_mgr_init(0, 0), nullptr);
    }
}

// The first argument of both init calls is the type, and values other than 0, such as 1 and 2
// here, stop the process instead of returning null.
TEST(MemMgrDeath, OnlyTypeZero) {
    EXPECT_HARD_STOP(mem_slab_mgr_init(1, 0, 8), "expr\\[0\\]: assert failed");
    EXPECT_HARD_STOP(mem_pool_mgr_init(2, 0), "expr\\[0\\]: assert failed");
    EXPECT_HARD_STOP(lbuf_iter_next(nullptr), "expr\\[iter != NULL\\]: assert failed");
}
