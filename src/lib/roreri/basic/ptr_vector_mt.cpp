/*
 * Wraps a growable pointer array in an optional mutex, so that a lookup or change is one locked
 * step. The operations take the guard, check the index where there is one, and then touch the
 * slots directly or pass the work to the plain ptr_vector functions. Init, exit and reset run
 * without the guard because they create or destroy the lock itself, so no other thread may be
 * using the vector at that time.
 */
#include "roreri/basic/ptr_vector_mt.h"

#include <cstring>

#include "roreri/env/os_malloc.h"

namespace {

// Holds the vector's lock for one operation (no lock: nothing to hold).
struct vec_guard {
    pl_mutex m;
    explicit vec_guard(ptr_vector_mt *v) : m(v->lock) { mutex_lock(m); }
    ~vec_guard() { mutex_unlock(m); }
    vec_guard(const vec_guard &) = delete;
    vec_guard &operator=(const vec_guard &) = delete;
};

bool in_range(const ptr_vector_mt *v, int index)
{
    // The sign is tested first because the cast would turn -1 into 4294967295.
    return index >= 0 && static_cast<uint32_t>(index) < v->vec.count;
}

}  // namespace

int ptr_vector_mt_init_n(ptr_vector_mt *v, uint32_t capacity)
{
    if (capacity == 0) capacity = 16;
    // One slot more than capacity is needed, and for UINT32_MAX that sum does not fit in 32 bits.
    if (capacity == UINT32_MAX) return -1;
    v->vec.items = os_calloc(static_cast<size_t>(capacity) + 1, sizeof(void *));
    if (!v->vec.items) return -1;
    v->vec.count = 0;
    v->vec.capacity = capacity;
    v->lock = nullptr;
    if (v->use_lock) {
        v->lock = mutex_malloc();
        if (!v->lock) {
            os_free(v->vec.items);
            v->vec.items = nullptr;
            v->vec.capacity = 0;
            return -1;
        }
    }
    return 0;
}

int ptr_vector_mt_init(ptr_vector_mt *v) { return ptr_vector_mt_init_n(v, 16); }

int ptr_vector_mt_exit(ptr_vector_mt *v)
{
    os_free(v->vec.items);
    v->vec.items = nullptr;
    v->vec.count = 0;
    v->vec.capacity = 0;
    mutex_free(v->lock);
    v->lock = nullptr;
    return 0;
}

int ptr_vector_mt_reset(ptr_vector_mt *v)
{
    // flags and use_lock survive the exit, so init builds the same kind of vector; its capacity is
    // 16 again, whatever it was.
    ptr_vector_mt_exit(v);
    return ptr_vector_mt_init(v);
}

int ptr_vector_mt_push_back_idx(ptr_vector_mt *v, void *p, int *idx)
{
    vec_guard g(v);
    // The search and the append share one guard, so with use_lock two threads pushing the same
    // pointer cannot both find it absent.
    if ((v->flags & PTR_VECTOR_F_UNIQUE) && ptr_vector_find(&v->vec, p) >= 0) return 0;
    if (v->vec.count >= INT32_MAX) return -1;
    if (ptr_vector_push_back(&v->vec, p) != 0) return -1;
    if (idx) *idx = static_cast<int>(v->vec.count - 1);
    return 0;
}

int ptr_vector_mt_push_back(ptr_vector_mt *v, void *p) { return ptr_vector_mt_push_back_idx(v, p, nullptr); }

int ptr_vector_mt_erase_get(ptr_vector_mt *v, int index, void **out)
{
    vec_guard g(v);
    if (!in_range(v, index)) return -1;
    // Read before the erase, after which the slot holds another element or NULL.
    void *p = v->vec.ptrs[index];
    if (ptr_vector_erase(&v->vec, static_cast<uint32_t>(index)) != 0) return -1;
    if (out) *out = p;
    return 0;
}

int ptr_vector_mt_erase(ptr_vector_mt *v, int index) { return ptr_vector_mt_erase_get(v, index, nullptr); }

int ptr_vector_mt_remove(ptr_vector_mt *v, void *p)
{
    vec_guard g(v);
    return ptr_vector_remove(&v->vec, p);
}

int ptr_vector_mt_erase_front(ptr_vector_mt *v, uint32_t n)
{
    vec_guard g(v);
    return ptr_vector_erase_range(&v->vec, 0, n);
}

void *ptr_vector_mt_get(ptr_vector_mt *v, int index)
{
    vec_guard g(v);
    return in_range(v, index) ? v->vec.ptrs[index] : nullptr;
}

int ptr_vector_mt_set(ptr_vector_mt *v, int index, void *p)
{
    vec_guard g(v);
    if (!in_range(v, index)) return -1;
    v->vec.ptrs[index] = p;
    return 0;
}

int ptr_vector_mt_find(ptr_vector_mt *v, void *p)
{
    vec_guard g(v);
    return ptr_vector_find(&v->vec, p);
}

int ptr_vector_mt_reserve(ptr_vector_mt *v, uint32_t n)
{
    vec_guard g(v);
    if (v->vec.capacity >= n) return 0;
    if (n == UINT32_MAX) return -1;
    const size_t slots = static_cast<size_t>(n) + 1;
    void *items = os_realloc(v->vec.items, slots * sizeof(void *));
    if (!items) return -1;
    // Every slot past the old storage starts NULL, so the list stays
    // terminated whatever the count grows to.
    const size_t old_slots = v->vec.items ? static_cast<size_t>(v->vec.capacity) + 1 : 0;
    // Growing from 16 to 40 gives 41 slots, of which 17 are old, so the last 24 are cleared.
    // Without old storage the whole block is cleared.
    memset(static_cast<void **>(items) + old_slots, 0, (slots - old_slots) * sizeof(void *));
    v->vec.items = items;
    v->vec.capacity = n;
    return 0;
}

void ptr_vector_mt_clear(ptr_vector_mt *v)
{
    vec_guard g(v);
    if (v->vec.items) ptr_vector_clear(&v->vec);
}
