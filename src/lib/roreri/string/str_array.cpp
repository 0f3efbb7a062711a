/*
 * Keeps pointers in a slot array that grows on push and, depending on one flag bit, either owns
 * copies of the strings or just borrows them. Every removal goes through the truncate function,
 * which is where owned elements are freed; free and unique both rely on it. Sorting and dropping
 * duplicates take their comparator from the low four flag bits. Duplicates are only recognised
 * next to each other, so an array is sorted before it is made unique. Splitting a text builds an
 * owning array through the same push.
 */
#include "roreri/string/str_array.h"

#include <cstring>

#include "roreri/basic/cmp.h"
#include "roreri/basic/sort.h"
#include "roreri/env/os_malloc.h"

str_array *str_array_new(uint32_t capacity, uint32_t flags) {
    // With no slot at all the array could never grow.
    if (!capacity) capacity = 1;
    str_array *a = static_cast<str_array *>(os_malloc0(sizeof(str_array)));
    if (!a) return NULL;
    a->items = static_cast<char **>(os_malloc0(((size_t)capacity + 1) * sizeof(char *)));
    if (!a->items) {
        os_free(a);
        return NULL;
    }
    a->capacity = capacity;
    // Without any comparator bit, sort and unique fall back to addresses: flags 0x10 become 0x14.
    a->flags = (flags & 0xf) ? flags : (flags | 4);
    return a;
}

int str_array_push(str_array *array, const char *item) {
    if (array->count >= array->capacity) {
        // Growth is by four up to 64000 elements and by two beyond that, so a full array of 16
        // gets 64 slots. The 64-bit product cannot wrap before the range check.
        uint64_t cap = (uint64_t)(array->count ? array->count : 1) * (array->count < 64001 ? 4 : 2);
        if (cap > UINT32_MAX) return -1;
        char **items = static_cast<char **>(os_realloc(array->items, (size_t)cap * sizeof(char *)));
        // The old slots stay valid when realloc fails, so items is replaced only after this check.
        if (!items) return -1;
        array->items = items;
        array->capacity = (uint32_t)cap;
    }
    char *v = const_cast<char *>(item);
    // A null item is stored as NULL even in an owning array.
    if ((array->flags & STR_ARRAY_F_OWN) && item) {
        v = os_strdup(item);
        if (!v) return -1;
    }
    array->items[array->count++] = v;
    return 0;
}

void str_array_truncate(str_array *array, uint32_t start) {
    if (start >= array->count) return;
    for (uint32_t i = start; i < array->count; i++) {
        // Borrowed strings are left to their owner; only the slot is cleared.
        if (array->flags & STR_ARRAY_F_OWN) os_free(array->items[i]);
        array->items[i] = NULL;
    }
    array->count = start;
}

void str_array_free(str_array *array) {
    if (!array) return;
    str_array_truncate(array, 0);
    os_free(array->items);
    os_free(array);
}

void str_array_sort(str_array *array) {
    if (!array->count) return;
    pl_cmp_fn cmp = cmp_array_get_proc((int)(array->flags & 0xf), NULL, 0);
    if (!cmp) return;
    pl_qsort(array->items, array->count, sizeof(char *), cmp);
}

int str_array_unique(str_array *array) {
    if (!array->count) return 0;
    pl_cmp_fn cmp = cmp_array_get_proc((int)(array->flags & 0xf), NULL, 0);
    if (!cmp) return 0;
    // The dropped elements end up behind the kept ones; the truncation
    // frees the copies the array owns.
    int kept = pl_unique(array->items, array->count, sizeof(char *), cmp);
    str_array_truncate(array, (uint32_t)kept);
    return 0;
}

// "a,,b" cut at "," gives "a", "" and "b"; an empty text gives one empty token.
str_array *str_array_split(const char *text, const char *seps) {
    str_array *a = str_array_new(16, STR_ARRAY_F_OWN);
    if (!a) return NULL;
    // strsep writes terminators into the text it cuts, so it works on a copy. Push duplicates each
    // token, which is why the copy can be freed at the end.
    char *copy = os_strdup(text);
    if (!copy) {
        str_array_free(a);
        return NULL;
    }
    char *rest = copy;
    char *tok;
    while ((tok = strsep(&rest, seps)) != NULL) {
        if (str_array_push(a, tok) < 0) {
            os_free(copy);
            str_array_free(a);
            return NULL;
        }
    }
    os_free(copy);
    return a;
}
