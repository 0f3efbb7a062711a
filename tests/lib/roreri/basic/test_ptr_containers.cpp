// Pointer vector with an optional lock, slot table and base-2 logarithms.
#include <gtest/gtest.h>
#include <malloc.h>

#include <cstring>
#include <thread>
#include <vector>

#include "roreri/basic/pl_bits.h"
#include "roreri/basic/ptr_slots.h"
#include "roreri/basic/ptr_vector_mt.h"
#include "roreri/env/os_malloc.h"
#include "support/alloc_hook.h"
#include "support/log_capture.h"

namespace {

// An allocator whose growing reallocations leave garbage in the new bytes,
// so a slot that is not cleared on purpose is seen.
class dirty_alloc {
public:
    // The initializer copies pl_alloc_table into saved_ before the body replaces it, so the
    // destructor can put back what was there. Declare the object ahead of the container and empty
    // the container before the scope ends, so one block is not handled by two sets of functions.
    dirty_alloc() : saved_(pl_alloc_table) { pl_malloc_init(&dmalloc, &drealloc, &free); }
    ~dirty_alloc() { pl_malloc_init(saved_.malloc, saved_.realloc, saved_.free); }

private:
    // Fills the whole block, not just grown parts, so a freshly allocated pointer slot reads as a
    // non-null pattern until the container clears it.
    static void *dmalloc(size_t n)
    {
        void *p = malloc(n);
        if (p) memset(p, 0xa5, n);
        return p;
    }
    static void *drealloc(void *p, size_t n)
    {
        // The old size has to be read before realloc, since p may be gone afterwards. It is the
        // usable size, which can exceed what was asked for, so bytes in that slack keep their
        // contents and only those past it are filled. A null p counts as size 0, and the whole
        // block is then filled as in dmalloc.
        size_t old = p ? malloc_usable_size(p) : 0;
        void *q = realloc(p, n);
        if (q && n > old) memset(static_cast<char *>(q) + old, 0xa5, n - old);
        return q;
    }
    pl_alloc_fns saved_;
};

// Turns a number into a pointer that is compared but not dereferenced. Tests number their items
// from 1, because P(0) would be null, the mark of an empty slot.
void *P(uintptr_t n) { return reinterpret_cast<void *>(n); }

TEST(PlLog2, FloorOfTheLogarithm)
{
    struct row {
        uint64_t x;
        int want;
    };
    // The rows sit on both sides of powers of two: 1023 gives 9 and 1024 gives 10. Zero has no
    // logarithm, and both functions answer 0 for it, the same as for 1.
    const row rows[] = {{0, 0}, {1, 0}, {2, 1}, {3, 1}, {512, 9}, {1000, 9}, {1023, 9}, {1024, 10},
                        {0xffffffffu, 31}, {1ull << 32, 32}, {~0ull, 63}};
    for (const auto &r : rows) {
        // Without this guard the cast would cut 1ull << 32 down to 0, and the 32-bit function
        // would be held to 32 for an input of 0.
        if (r.x <= 0xffffffffu) {
            EXPECT_EQ(pl_log2(static_cast<uint32_t>(r.x)), r.want) << r.x;
        }
        EXPECT_EQ(pl_log2_64(r.x), r.want) << r.x;
    }
}

TEST(PtrVectorMt, InitCapacityAndEveryGrownSlotIsNull)
{
    dirty_alloc dirty;
    ptr_vector_mt v{};
    ASSERT_EQ(ptr_vector_mt_init(&v), 0);
    EXPECT_EQ(v.vec.capacity, 16u);
    EXPECT_EQ(v.vec.count, 0u);
    // The bound is inclusive because the storage holds one pointer more than the capacity: index
    // 16 is the terminating NULL.
    for (uint32_t i = 0; i <= 16; i++) EXPECT_EQ(v.vec.ptrs[i], nullptr) << i;

    for (uintptr_t i = 1; i <= 5; i++) ASSERT_EQ(ptr_vector_mt_push_back(&v, P(i)), 0);
    // Reserve sets the capacity to exactly the number asked for, here 100, with no rounding up to
    // a doubled size.
    ASSERT_EQ(ptr_vector_mt_reserve(&v, 100), 0);
    EXPECT_EQ(v.vec.capacity, 100u);
    // Items 1 to 5 occupy indexes 0 to 4, so the empty part starts at 5 and runs up to the
    // terminator at index 100.
    for (uint32_t i = 5; i <= 100; i++) EXPECT_EQ(v.vec.ptrs[i], nullptr) << i;
    // Asking for less than the present capacity succeeds and does not shrink the storage.
    EXPECT_EQ(ptr_vector_mt_reserve(&v, 50), 0);
    EXPECT_EQ(v.vec.capacity, 100u);

    // Growth by pushing keeps the list NULL-terminated too.
    for (uintptr_t i = 6; i <= 101; i++) ASSERT_EQ(ptr_vector_mt_push_back(&v, P(i)), 0);
    // 5 earlier pushes plus 96 here make 101, one more than the reserved 100, so the last push had
    // to grow the storage.
    EXPECT_EQ(v.vec.count, 101u);
    for (uint32_t i = v.vec.count; i <= v.vec.capacity; i++) EXPECT_EQ(v.vec.ptrs[i], nullptr) << i;
    ptr_vector_mt_exit(&v);

    ptr_vector_mt w{};
    ASSERT_EQ(ptr_vector_mt_init_n(&w, 3), 0);
    EXPECT_EQ(w.vec.capacity, 3u);
    for (uint32_t i = 0; i <= 3; i++) EXPECT_EQ(w.vec.ptrs[i], nullptr);
    ptr_vector_mt_exit(&w);
    // A requested size of 0 falls back to the default capacity of 16. The same object can be
    // initialized again after its exit.
    ASSERT_EQ(ptr_vector_mt_init_n(&w, 0), 0);
    EXPECT_EQ(w.vec.capacity, 16u);
    ptr_vector_mt_exit(&w);
}

TEST(PtrVectorMt, UniqueFlagKeepsOneCopy)
{
    for (uint32_t flags : {0u, PTR_VECTOR_F_UNIQUE}) {
        ptr_vector_mt v{};
        // The zeroed struct is configured first and initialized afterwards, the order used for
        // use_lock as well.
        v.flags = flags;
        ASSERT_EQ(ptr_vector_mt_init(&v), 0);
        int idx = -7;
        EXPECT_EQ(ptr_vector_mt_push_back_idx(&v, P(0x10), &idx), 0);
        EXPECT_EQ(idx, 0);
        // The sentinel is put back before the second push, to show whether that call writes the
        // index at all.
        idx = -7;
        EXPECT_EQ(ptr_vector_mt_push_back_idx(&v, P(0x10), &idx), 0);
        // A refused duplicate still returns 0, but the index is left alone. Without the flag the
        // second copy is stored at index 1.
        EXPECT_EQ(idx, flags ? -7 : 1);
        EXPECT_EQ(v.vec.count, flags ? 1u : 2u);
        ptr_vector_mt_exit(&v);
    }
}

TEST(PtrVectorMt, GetSetEraseRemoveFind)
{
    ptr_vector_mt v{};
    ASSERT_EQ(ptr_vector_mt_init(&v), 0);
    for (uintptr_t i = 1; i <= 6; i++) ASSERT_EQ(ptr_vector_mt_push_back(&v, P(i)), 0);
    EXPECT_EQ(ptr_vector_mt_get(&v, 0), P(1));
    // Index 6 is inside the capacity of 16 but equal to the count, so the count is the limit for
    // reads.
    EXPECT_EQ(ptr_vector_mt_get(&v, 6), nullptr);
    EXPECT_EQ(ptr_vector_mt_get(&v, -1), nullptr);
    EXPECT_EQ(ptr_vector_mt_set(&v, 5, P(60)), 0);
    // Set only overwrites existing items; it cannot append at index count.
    EXPECT_EQ(ptr_vector_mt_set(&v, 6, P(70)), -1);
    EXPECT_EQ(ptr_vector_mt_find(&v, P(60)), 5);
    EXPECT_EQ(ptr_vector_mt_find(&v, P(6)), -1);

    void *out = nullptr;
    EXPECT_EQ(ptr_vector_mt_erase_get(&v, 1, &out), 0);
    EXPECT_EQ(out, P(2));
    // The erase moved the later items down, leaving 1 3 4 5 60, so index 5 no longer exists.
    EXPECT_EQ(ptr_vector_mt_erase_get(&v, 5, &out), -1);
    EXPECT_EQ(ptr_vector_mt_erase_get(&v, -1, &out), -1);
    // Remove returns the index at which the item was found, not a plain success code.
    EXPECT_EQ(ptr_vector_mt_remove(&v, P(4)), 2);  // 1 3 4 5 60
    EXPECT_EQ(ptr_vector_mt_remove(&v, P(4)), -1);
    EXPECT_EQ(ptr_vector_mt_erase(&v, 0), 0);  // 3 5 60
    EXPECT_EQ(ptr_vector_mt_erase_front(&v, 2), 0);
    EXPECT_EQ(v.vec.count, 1u);
    EXPECT_EQ(ptr_vector_mt_get(&v, 0), P(60));
    // Erasing also clears the vacated tail, so the list stays NULL-terminated at its new count.
    EXPECT_EQ(v.vec.ptrs[1], nullptr);
    ptr_vector_mt_clear(&v);
    EXPECT_EQ(v.vec.count, 0u);
    EXPECT_EQ(v.vec.ptrs[0], nullptr);
    EXPECT_EQ(ptr_vector_mt_reset(&v), 0);
    EXPECT_EQ(v.vec.capacity, 16u);
    ptr_vector_mt_exit(&v);
}

TEST(PtrVectorMt, AllocationFailures)
{
    ptr_vector_mt v{};
    // With the lock on, init needs a second allocation for the mutex, and that gives the second
    // case its own point of failure.
    v.use_lock = 1;
    {
        alloc_hook hook(0);
        EXPECT_EQ(ptr_vector_mt_init(&v), -1);
    }
    {
        alloc_hook hook(1);  // storage given, mutex refused
        EXPECT_EQ(ptr_vector_mt_init(&v), -1);
        // The storage obtained first must not stay behind in the object, which is then initialized
        // normally below.
        EXPECT_EQ(v.vec.items, nullptr);
    }
    ASSERT_EQ(ptr_vector_mt_init(&v), 0);
    // Sixteen items fill the default capacity exactly, so the next push cannot succeed without
    // growing.
    for (uintptr_t i = 1; i <= 16; i++) ASSERT_EQ(ptr_vector_mt_push_back(&v, P(i)), 0);
    {
        alloc_hook hook(0);
        EXPECT_EQ(ptr_vector_mt_push_back(&v, P(17)), -1);
        EXPECT_EQ(ptr_vector_mt_reserve(&v, 64), -1);
    }
    EXPECT_EQ(v.vec.count, 16u);
    EXPECT_EQ(v.vec.capacity, 16u);
    EXPECT_EQ(ptr_vector_mt_get(&v, 15), P(16));
    ptr_vector_mt_exit(&v);
}

TEST(PtrVectorMt, LockedVectorTakesPushesFromManyThreads)
{
    ptr_vector_mt v{};
    v.use_lock = 1;
    v.flags = PTR_VECTOR_F_UNIQUE;
    ASSERT_EQ(ptr_vector_mt_init(&v), 0);
    constexpr int threads = 4, per = 2000;
    std::vector<std::thread> t;
    for (int k = 0; k < threads; k++)
        t.emplace_back([&v, k] {
            // Every thread also pushes values of its neighbour: the unique
            // flag must still keep one copy of each.
            for (int i = 0; i < per; i++) {
                // Thread k covers k * per + 1 to (k + 1) * per, so thread 0 pushes 1 to 2000 and
                // never a null.
                ptr_vector_mt_push_back(&v, P(1 + k * per + i));
                ptr_vector_mt_push_back(&v, P(1 + ((k + 1) % threads) * per + i));
            }
        });
    for (auto &th : t) th.join();
    // 16000 pushes carry 8000 distinct values, each offered by two threads. A search and append
    // not done under one lock could store a value twice and raise the count.
    EXPECT_EQ(v.vec.count, static_cast<uint32_t>(threads * per));
    std::vector<bool> seen(threads * per + 1);
    for (uint32_t i = 0; i < v.vec.count; i++) {
        auto x = reinterpret_cast<uintptr_t>(v.vec.ptrs[i]);
        // This has to stop the test before x is used as an index into seen.
        ASSERT_TRUE(x >= 1 && x <= threads * per);
        EXPECT_FALSE(seen[x]);
        seen[x] = true;
    }
    ptr_vector_mt_exit(&v);
}

TEST(PtrSlots, GrowthDoublesAndEveryNewSlotIsEmpty)
{
    dirty_alloc dirty;
    log_capture cap;
    ptr_slots t{};
    ASSERT_EQ(ptr_slots_init(&t), 0);
    EXPECT_EQ(t.capacity, 16u);
    for (int i = 0; i < 16; i++) EXPECT_EQ(t.slots[i], nullptr);
    for (int i = 0; i < 16; i++) {
        int idx = -1;
        ASSERT_EQ(ptr_slots_add_idx(&t, P(100 + i), &idx), 0);
        EXPECT_EQ(idx, i);
    }
    EXPECT_EQ(t.used, 16);
    int idx = -1;
    ASSERT_EQ(ptr_slots_add_idx(&t, P(116), &idx), 0);
    EXPECT_EQ(idx, 16);
    EXPECT_EQ(t.capacity, 32u);
    EXPECT_EQ(t.used, 17);
    // Slot 16 took the new item, so 17 to 31 are the ones that growth added and must have cleared
    // itself.
    for (int i = 17; i < 32; i++) EXPECT_EQ(t.slots[i], nullptr) << i;
    bool realloc_line = false;
    for (const auto &l : cap.take())
        if (l.text.find("_realloc not support extend mem clear 0") != std::string::npos) realloc_line = true;
    EXPECT_TRUE(realloc_line);

    // Reuse of a freed slot; used never shrinks.
    void *out = nullptr;
    EXPECT_EQ(ptr_slots_del_get(&t, 3, &out), 0);
    EXPECT_EQ(out, P(103));
    EXPECT_EQ(ptr_slots_get(&t, 3), nullptr);
    // The freed slot 3 is handed out before the untouched slot 17.
    ASSERT_EQ(ptr_slots_add_idx(&t, P(999), &idx), 0);
    EXPECT_EQ(idx, 3);
    // Slot 16 is the last used one, yet deleting it leaves used at 17. Valid indexes for del
    // therefore still end at 16.
    EXPECT_EQ(ptr_slots_del(&t, 16), 0);
    EXPECT_EQ(t.used, 17);
    EXPECT_EQ(ptr_slots_del(&t, 17), -1);
    EXPECT_EQ(ptr_slots_del(&t, -1), -1);

    EXPECT_EQ(ptr_slots_reserve(&t, 100), 0);
    EXPECT_EQ(t.capacity, 100u);
    for (int i = 32; i < 100; i++) EXPECT_EQ(t.slots[i], nullptr) << i;
    EXPECT_EQ(ptr_slots_reserve(&t, 10), 0);
    EXPECT_EQ(t.capacity, 100u);
    ptr_slots_exit(&t);
}

TEST(PtrSlots, AccessIsLimitedToUsedSlots)
{
    ptr_slots t{};
    ASSERT_EQ(ptr_slots_init(&t), 0);
    ASSERT_EQ(ptr_slots_add(&t, P(1)), 0);
    ASSERT_EQ(ptr_slots_add(&t, P(2)), 0);
    ASSERT_EQ(ptr_slots_add(&t, P(1)), 0);
    // Index 5 lies within the capacity of 16 but beyond the three used slots, so get and set both
    // refuse it.
    EXPECT_EQ(ptr_slots_get(&t, 5), nullptr);
    EXPECT_EQ(ptr_slots_set(&t, 5, P(9)), -1);
    EXPECT_EQ(ptr_slots_set(&t, 1, P(9)), 0);
    EXPECT_EQ(ptr_slots_get(&t, 1), P(9));
    EXPECT_EQ(ptr_slots_find(&t, P(1)), 0);
    EXPECT_EQ(ptr_slots_find(&t, P(2)), -1);
    // Only the first match is emptied and nothing moves, so the second P(1) is still found at its
    // old index 2.
    EXPECT_EQ(ptr_slots_remove(&t, P(1)), 0);
    EXPECT_EQ(ptr_slots_find(&t, P(1)), 2);
    EXPECT_EQ(ptr_slots_remove(&t, P(5)), -1);
    ptr_slots_exit(&t);
    EXPECT_EQ(t.slots, nullptr);
    EXPECT_EQ(t.used, 0);
}

TEST(PtrSlots, FailedGrowthKeepsTheTable)
{
    ptr_slots t{};
    {
        alloc_hook hook(0);
        EXPECT_EQ(ptr_slots_init(&t), -1);
    }
    ASSERT_EQ(ptr_slots_init(&t), 0);
    for (int i = 0; i < 16; i++) ASSERT_EQ(ptr_slots_add(&t, P(i + 1)), 0);
    {
        alloc_hook hook(0);
        int idx = -5;
        EXPECT_EQ(ptr_slots_add_idx(&t, P(77), &idx), -1);
        // On failure the caller's index is not written.
        EXPECT_EQ(idx, -5);
        EXPECT_EQ(ptr_slots_reserve(&t, 64), -1);
    }
    EXPECT_EQ(t.capacity, 16u);
    EXPECT_EQ(t.used, 16);
    EXPECT_EQ(ptr_slots_get(&t, 15), P(16));
    ptr_slots_exit(&t);
}

TEST(PtrSlots, LockedTableHandsOutDistinctSlotsToThreads)
{
    ptr_slots t{};
    t.use_lock = 1;
    ASSERT_EQ(ptr_slots_init(&t), 0);
    constexpr int threads = 4, per = 3000;
    std::vector<std::vector<int>> kept(threads);
    std::vector<int> wrong(threads, 0);
    std::vector<std::thread> th;
    for (int k = 0; k < threads; k++)
        th.emplace_back([&, k] {
            for (int i = 0; i < per; i++) {
                void *mine = P(1 + k * per + i);
                int idx = -1;
                // Leaving early makes kept[k] too short, which the size check after the join
                // reports.
                if (ptr_slots_add_idx(&t, mine, &idx) != 0) return;
                // Odd rounds keep their slot, so each thread ends up with 1500. Threads write only
                // their own kept[k] and wrong[k], in vectors sized beforehand, so these need no
                // lock.
                if (i % 2) {
                    kept[k].push_back(idx);
                    continue;
                }
                // Every other slot goes back at once, so the others reuse it.
                void *out = nullptr;
                if (ptr_slots_del_get(&t, idx, &out) != 0 || out != mine) wrong[k]++;
            }
        });
    for (auto &x : th) x.join();
    std::vector<int> held(t.capacity, 0);
    for (int k = 0; k < threads; k++) {
        EXPECT_EQ(wrong[k], 0);
        ASSERT_EQ(kept[k].size(), static_cast<size_t>(per / 2)) << k;
        for (size_t j = 0; j < kept[k].size(); j++) {
            held[kept[k][j]]++;
            // The j-th kept item came from round i = 2 * j + 1. For k = 1 and j = 0 that is i = 1,
            // value 1 + 3000 + 1 = 3002.
            EXPECT_EQ(ptr_slots_get(&t, kept[k][j]), P(1 + k * per + 2 * j + 1));
        }
    }
    for (size_t i = 0; i < held.size(); i++) EXPECT_LE(held[i], 1) << i;
    ptr_slots_exit(&t);
}

}  // namespace
