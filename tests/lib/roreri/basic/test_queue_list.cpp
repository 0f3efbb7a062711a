/*
 * Exercises a queue fed by several producers and drained by one consumer, and a doubly linked list
 * whose links live inside the caller's structs. Most queue items are small integers cast to
 * pointers, so order and loss can be checked without allocating anything. The free callback only
 * notes items in the shared vector freed, which a test has to clear before relying on it. The list
 * tests rebuild the order by walking the links, then damage single links to see what the verifier
 * reports.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstddef>
#include <thread>
#include <vector>

#include "roreri/basic/list.h"
#include "roreri/basic/queue.h"
#include "support/hard_stop.h"

namespace {

intptr_t as_int(void *p) { return reinterpret_cast<intptr_t>(p); }
// Zero must not be used as an item: it becomes null, which pop returns for an empty queue and push
// refuses with a hard stop.
void *as_item(intptr_t v) { return reinterpret_cast<void *>(v); }

std::vector<void *> freed;
// Records the item instead of releasing it, so tests can check which items were freed and in what
// order.
void record_free(void *, void *item) { freed.push_back(item); }

}  // namespace

TEST(Queue, BoundedPushAndPop) {
    queue_opt o{};
    o.max_size = 2;
    queue_ctx *q = queue_create(&o);
    ASSERT_NE(q, nullptr);
    EXPECT_EQ(queue_pop(q), nullptr);  // empty: null at once
    EXPECT_EQ(queue_push(q, as_item(1)), 0);
    EXPECT_EQ(queue_push(q, as_item(2)), 0);
    EXPECT_EQ(queue_isfull(q), 1);
    // A full queue answers -2 at once, and the refused item is not counted.
    EXPECT_EQ(queue_push(q, as_item(3)), -2);
    EXPECT_EQ(queue_size(q), 2);
    EXPECT_EQ(as_int(queue_pop(q)), 1);
    EXPECT_EQ(queue_push(q, as_item(3)), 0);
    EXPECT_EQ(as_int(queue_pop(q)), 2);
    EXPECT_EQ(as_int(queue_pop(q)), 3);
    EXPECT_EQ(queue_empty(q), 1);
    EXPECT_EQ(queue_pop(q), nullptr);  // a stale data signal gives null too
    EXPECT_EQ(queue_close(q), 0);
}

TEST(Queue, DeleteAndClear) {
    freed.clear();
    queue_opt o{};
    o.free_fn = record_free;
    queue_ctx *q = queue_create(&o);
    for (intptr_t i = 1; i <= 4; i++) queue_push(q, as_item(i));
    // The first pop takes over everything pushed so far, while later pushes gather on the
    // producers' side. Deletion therefore has two places to search, and the calls below hit one
    // each.
    EXPECT_EQ(as_int(queue_pop(q)), 1);  // 2, 3, 4 now on the consumer's side
    queue_push(q, as_item(5));
    EXPECT_EQ(queue_del(q, as_item(5)), 0);  // last pushed, producers' side
    EXPECT_EQ(queue_del(q, as_item(3)), 0);  // consumer's side
    EXPECT_EQ(queue_del(q, as_item(9)), -1);
    EXPECT_EQ(freed, (std::vector<void *>{as_item(5), as_item(3)}));
    queue_push(q, as_item(6));
    // Items 2 and 4 on the consumer's side plus 6 on the producers' side: the size covers both.
    EXPECT_EQ(queue_size(q), 3);
    EXPECT_EQ(as_int(queue_pop(q)), 2);
    EXPECT_EQ(as_int(queue_pop(q)), 4);
    EXPECT_EQ(as_int(queue_pop(q)), 6);
    queue_push(q, as_item(7));
    queue_push(q, as_item(8));
    freed.clear();
    EXPECT_EQ(queue_clear(q), 0);
    EXPECT_EQ(freed, (std::vector<void *>{as_item(7), as_item(8)}));
    EXPECT_EQ(queue_size(q), 0);
    EXPECT_EQ(queue_pop_wait(q, 0), nullptr);  // events were reset
    queue_free(q);
}

namespace {
// In intrusive mode the item itself serves as the queue node. The leading pointer gives room for
// the link, and v behind it must come through unchanged.
struct item {
    item *next;
    int v;
};
}  // namespace

TEST(Queue, IntrusiveMode) {
    freed.clear();
    queue_opt o{};
    o.not_alloc_node = 1;
    o.free_fn = record_free;
    queue_ctx *q = queue_create(&o);
    item a{nullptr, 1}, b{nullptr, 2};
    queue_push(q, &a);
    queue_push(q, &b);
    EXPECT_EQ(queue_pop(q), &a);
    // A popped item may be queued again, as its link is no longer in use. An item still queued has
    // only one link and could not be in twice.
    queue_push(q, &a);
    EXPECT_EQ(queue_clear(q), 0);
    // Clear drops intrusive items without calling free_fn. They belong to the caller, here as
    // locals on the stack.
    EXPECT_TRUE(freed.empty());
    EXPECT_EQ(a.v, 1);
    EXPECT_EQ(b.v, 2);
    EXPECT_HARD_STOP(queue_del(q, &a), "expr\\[ctx->not_alloc_node == FALSE\\]: assert failed");
    queue_free(q);
}

TEST(QueueDeath, NullArguments) {
    EXPECT_HARD_STOP(queue_push(nullptr, as_item(1)), "expr\\[hq!=NULL\\]: assert failed");
    EXPECT_HARD_STOP(queue_pop(nullptr), "expr\\[hq!=NULL\\]");
    // Null options are accepted by create, unlike a null queue or a null item in the other calls.
    queue_ctx *q = queue_create(nullptr);
    EXPECT_HARD_STOP(queue_push(q, nullptr), "expr\\[node!=NULL\\]: assert failed");
    queue_free(q);
}

// Several producers, one consumer: nothing lost or doubled, each producer's
// items in order.
TEST(Queue, ProducersAndOneConsumer) {
    const int producers = 4, per = 5000;
    queue_opt o{};
    // 20000 items pass through 64 places, so producers regularly meet a full queue.
    o.max_size = 64;
    queue_ctx *q = queue_create(&o);
    std::vector<std::thread> ts;
    for (int p = 0; p < producers; p++)
        ts.emplace_back([q, p] {
            for (int i = 0; i < per; i++) {
                // The producer goes into the upper 32 bits and i + 1 into the lower: producer 2
                // starts with 0x200000001. The + 1 keeps the first item of producer 0 from being
                // null.
                intptr_t v = (static_cast<intptr_t>(p) << 32) | (i + 1);
                while (queue_push_wait(q, as_item(v), 100) != 0) {
                }
            }
        });
    std::vector<int> next(producers, 1);
    int got = 0;
    // Draining has to come before the joins, because producers waiting on a full queue finish only
    // if someone pops.
    while (got < producers * per) {
        void *it = queue_pop_wait(q, 100);
        // Null here means the wait ran out, not that the producers are done, so only the count
        // ends the loop.
        if (!it) continue;
        intptr_t v = as_int(it);
        int p = static_cast<int>(v >> 32), i = static_cast<int>(v & 0xffffffff);
        ASSERT_GE(p, 0);
        ASSERT_LT(p, producers);
        ASSERT_EQ(i, next[p]) << "producer " << p;
        next[p]++;
        got++;
    }
    for (auto &t : ts) t.join();
    EXPECT_EQ(queue_size(q), 0);
    EXPECT_EQ(queue_pop(q), nullptr);
    queue_close(q);
}

namespace {
// v stands before node so that the link has a non-zero offset, and a conversion that forgot kOff
// would give a wrong address.
struct rec {
    int v;
    list_node node;
};
const size_t kOff = offsetof(rec, node);

std::vector<int> walk(list_node *h) {
    std::vector<int> r;
    // Follows the next links only, so a wrong prev goes unseen here; list_verify covers that.
    for (list_node *n = h->next; n != h; n = n->next) r.push_back(static_cast<rec *>(list_entry_of(n, kOff))->v);
    return r;
}
}  // namespace

TEST(List, Operations) {
    list_node h, h2;
    list_head_init(&h);
    list_head_init(&h2);
    EXPECT_EQ(list_empty(&h), 1);
    EXPECT_EQ(list_first_entry(&h, kOff), nullptr);
    EXPECT_EQ(list_pop_front(&h, kOff), nullptr);
    rec r[6];
    for (int i = 0; i < 6; i++) r[i].v = i;
    list_push_back(&h, &r[1].node);
    list_push_front(&h, &r[0].node);
    list_insert_after(&h, &r[1].node, &r[3].node);
    list_insert_before(&h, &r[3].node, &r[2].node, "here");
    EXPECT_EQ(walk(&h), (std::vector<int>{0, 1, 2, 3}));
    EXPECT_EQ(list_first_entry(&h, kOff), &r[0]);
    EXPECT_EQ(list_last_entry(&h, kOff), &r[3]);
    EXPECT_EQ(list_node_of(&r[2], kOff), &r[2].node);
    // The head is embedded in no rec, so converting it must give null instead of an address before
    // it.
    EXPECT_EQ(list_entry_or_null(&h, &h, kOff), nullptr);
    EXPECT_EQ(list_entry_or_null(&h, &r[2].node, kOff), &r[2]);
    list_replace(&r[2].node, &r[5].node);
    list_del_from(&h, &r[1].node);
    EXPECT_EQ(walk(&h), (std::vector<int>{0, 5, 3}));
    list_node_del_init(&r[5].node);
    // The removed node points to itself, like an empty head.
    EXPECT_EQ(r[5].node.next, &r[5].node);
    list_push_back(&h2, &r[4].node);
    list_move_all_back(&h, &h2);
    EXPECT_EQ(list_empty(&h2), 1);
    EXPECT_EQ(walk(&h), (std::vector<int>{0, 3, 4}));
    // r[1] was unlinked above, so it is free to join another list. The earlier move left h2 an
    // empty, usable head.
    list_push_back(&h2, &r[1].node);
    list_move_all_front(&h, &h2);
    EXPECT_EQ(walk(&h), (std::vector<int>{1, 0, 3, 4}));
    EXPECT_EQ(list_verify(&h, "ok"), &h);
    EXPECT_EQ(list_verify_node(&r[3].node, "ok"), &r[3].node);
    EXPECT_EQ(list_pop_front(&h, kOff), &r[1]);
    EXPECT_EQ(walk(&h), (std::vector<int>{0, 3, 4}));
}

TEST(List, VerifyFindsABrokenPrev) {
    list_node h;
    list_head_init(&h);
    rec r[3];
    for (auto &x : r) list_push_back(&h, &x.node);
    r[1].node.prev = &h;  // second node's prev is wrong
    // Without a name the verifier only returns null; with one, the same damage is a hard stop.
    EXPECT_EQ(list_verify(&h, nullptr), nullptr);
    EXPECT_HARD_STOP(list_verify(&h, "mylist"), "mylist: prev corrupt in node 0x[0-9a-f]+ \\(2\\) of");
    // The first damage is undone so that the head's prev, which should point to r[2], is the only
    // wrong link left.
    r[1].node.prev = &r[0].node;
    h.prev = &r[1].node;  // final head check: position 0
    EXPECT_EQ(list_verify(&h, nullptr), nullptr);
    EXPECT_HARD_STOP(list_verify(&h, "tail"), "tail: prev corrupt in node 0x[0-9a-f]+ \\(0\\) of");
    list_node e;
    list_head_init(&e);
    EXPECT_HARD_STOP(list_del_from(&e, &r[0].node), "!list_empty\\(h\\)");
}
