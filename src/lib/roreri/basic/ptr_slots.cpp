/*
 * Stores pointers at fixed indexes in one array, where a null entry marks a free slot. An add
 * scans for the first free slot and grows the array when there is none, while lookups and removals
 * accept an index only below used. Removal leaves a hole instead of shifting, which keeps the
 * other indexes valid and lets a later add fill it. Init comes first and exit last; both work
 * without the guard, since they make and free the lock.
 */
#include "roreri/basic/ptr_slots.h"

#include <cstring>

#include "roreri/env/os_malloc.h"

namespace {

struct slots_guard {
    pl_mutex m;
    explicit slots_guard(ptr_slots *t) : m(t->lock) { mutex_lock(m); }
    ~slots_guard() { mutex_unlock(m); }
    slots_guard(const slots_guard &) = delete;
    slots_guard &operator=(const slots_guard &) = delete;
};

bool below_used(const ptr_slots *t, int index) { return index >= 0 && index < t->used; }

// Grows to n slots (lock held); the new slots are emptied here, since the
// growing reallocation does not clear them.
int grow(ptr_slots *t, uint32_t n)
{
    // n must be above capacity, or the unsigned n - capacity in the memset would wrap; both
    // callers ensure it. The limit keeps every index within int.
    if (n > static_cast<uint32_t>(INT32_MAX)) return -1;
    void *p = os_realloc0(t->slots, static_cast<size_t>(n) * sizeof(void *));
    if (!p) return -1;
    t->slots = static_cast<void **>(p);
    memset(t->slots + t->capacity, 0, static_cast<size_t>(n - t->capacity) * sizeof(void *));
    t->capacity = n;
    return 0;
}

}  // namespace

int ptr_slots_init(ptr_slots *t)
{
    t->slots = static_cast<void **>(os_calloc(16, sizeof(void *)));
    if (!t->slots) return -1;
    t->used = 0;
    t->capacity = 16;
    t->lock = nullptr;
    if (t->use_lock) {
        t->lock = mutex_malloc();
        if (!t->lock) {
            os_free(t->slots);
            t->slots = nullptr;
            t->capacity = 0;
            return -1;
        }
    }
    return 0;
}

int ptr_slots_exit(ptr_slots *t)
{
    os_free(t->slots);
    t->slots = nullptr;
    t->used = 0;
    t->capacity = 0;
    mutex_free(t->lock);
    t->lock = nullptr;
    return 0;
}

int ptr_slots_add_idx(ptr_slots *t, void *p, int *idx)
{
    slots_guard g(t);
    uint32_t i = 0;
    while (i < t->capacity && t->slots[i]) i++;
    if (i == t->capacity) {
        // A full table of 16 grows to 32 and p goes to index 16, the first new slot. Capacity 0
        // cannot be doubled, so it starts at 16.
        const uint32_t n = t->capacity ? t->capacity * 2 : 16;
        if (t->capacity > static_cast<uint32_t>(INT32_MAX) / 2 || grow(t, n) != 0) return -1;
    }
    t->slots[i] = p;
    // Filling a hole below used leaves used alone; only a slot at or past it raises the bound.
    if (static_cast<int32_t>(i) + 1 > t->used) t->used = static_cast<int32_t>(i) + 1;
    if (idx) *idx = static_cast<int>(i);
    return 0;
}

int ptr_slots_add(ptr_slots *t, void *p) { return ptr_slots_add_idx(t, p, nullptr); }

int ptr_slots_del_get(ptr_slots *t, int index, void **out)
{
    slots_guard g(t);
    if (!below_used(t, index)) return -1;
    if (out) *out = t->slots[index];
    t->slots[index] = nullptr;
    return 0;
}

int ptr_slots_del(ptr_slots *t, int index) { return ptr_slots_del_get(t, index, nullptr); }

int ptr_slots_remove(ptr_slots *t, void *p)
{
    slots_guard g(t);
    for (int i = 0; i < t->used; i++) {
        if (t->slots[i] == p) {
            t->slots[i] = nullptr;
            return 0;
        }
    }
    return -1;
}

void *ptr_slots_get(ptr_slots *t, int index)
{
    slots_guard g(t);
    return below_used(t, index) ? t->slots[index] : nullptr;
}

int ptr_slots_set(ptr_slots *t, int index, void *p)
{
    slots_guard g(t);
    if (!below_used(t, index)) return -1;
    t->slots[index] = p;
    return 0;
}

int ptr_slots_find(ptr_slots *t, void *p)
{
    slots_guard g(t);
    // A null p finds the first empty slot below used.
    for (int i = 0; i < t->used; i++)
        if (t->slots[i] == p) return i;
    return -1;
}

int ptr_slots_reserve(ptr_slots *t, uint32_t n)
{
    slots_guard g(t);
    if (t->capacity >= n) return 0;
    return grow(t, n);
}
