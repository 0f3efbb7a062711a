/*
 * Keeps a growable array of text pointers and fills it by cutting texts into pieces. Without
 * STR_VEC_OWN the items only point at text held elsewhere, so that text has to outlive them; with
 * it, each pushed text is duplicated and later freed. The splitters drop the old items, write
 * terminators over the separators of a private copy or of the caller's own text, and push the
 * pieces through str_vector_push_back, so the filtering flags apply to them too. A successful
 * split ends with a NULL behind the last item. The slots from count up to capacity are kept NULL
 * throughout.
 */
#include "roreri/string/str_vector.h"

#include <cstring>
#include <string>

#include "roreri/basic/cmp.h"
#include "roreri/basic/sort.h"
#include "roreri/env/os_malloc.h"
#include "roreri/os/pal_log.h"
#include "roreri/os/pl_assert.h"
#include "roreri/string/str_safe.h"
#include "roreri/string/str_tool.h"

namespace {

bool chr_ieq(unsigned char a, unsigned char b)
{
    if (a == b)
        return true;
    // Clearing bit 0x20 folds the case of letters, but also joins pairs such as '@' (0x40) and '`'
    // (0x60); the range test keeps those apart.
    int ua = a & ~0x20, ub = b & ~0x20;
    return ua == ub && ua >= 'A' && ua <= 'Z';
}

bool str_ieq(const char *a, const char *b)
{
    for (; *a && *b; a++, b++) {
        if (!chr_ieq(static_cast<unsigned char>(*a), static_cast<unsigned char>(*b)))
            return false;
    }
    // The loop stops at the shorter text, so the two are equal only if both have ended here.
    return *a == *b;
}

// Drops the items (owned ones freed), keeps the item array and the buffer.
void drop_items(str_vector *v)
{
    for (int i = 0; i < v->count; i++) {
        if (v->flags & STR_VEC_OWN)
            os_free(v->items[i]);
        v->items[i] = nullptr;
    }
    v->count = 0;
}

// Room for one more slot; doubles the capacity (0 becomes 16).
int grow(str_vector *v)
{
    // str_vector_terminate relies on this too: with 16 items in 16 slots, the closing NULL makes
    // the array grow to 32.
    if (v->count < v->capacity)
        return 0;
    int cap = v->capacity == 0 ? 16 : v->capacity * 2;
    // The result is checked before it is stored, so on failure the vector keeps its old pointer
    // and capacity.
    void *p = os_realloc(v->items, static_cast<size_t>(cap) * sizeof(char *));
    if (p == nullptr)
        return -1;
    v->items = static_cast<char **>(p);
    for (int i = v->capacity; i < cap; i++)
        v->items[i] = nullptr;
    v->capacity = cap;
    return 0;
}

}  // namespace

// Overwrites the record without freeing anything, so a vector that holds items or a buffer needs
// str_vector_exit first.
void str_vector_init(str_vector *v, int flags)
{
    memset(v, 0, sizeof(*v));
    if ((flags & 0x0F) == 0)
        flags |= STR_VEC_PTR;
    v->flags = flags;
}

str_vector *str_vector_new(int flags)
{
    str_vector *v = static_cast<str_vector *>(os_malloc0(sizeof(str_vector)));
    if (v == nullptr)
        return nullptr;
    str_vector_init(v, flags);
    // Must come after str_vector_init, which zeroes this field; str_vector_free reads it to decide
    // whether to free the record.
    v->heap = 1;
    return v;
}

void str_vector_clear(str_vector *v)
{
    drop_items(v);
    os_free(v->buf);
    v->buf = nullptr;
    v->buf_size = 0;
}

// Flags and the heap mark survive, so the vector can be filled again and str_vector_free can still
// tell where the record came from.
void str_vector_exit(str_vector *v)
{
    str_vector_clear(v);
    os_free(v->items);
    v->items = nullptr;
    v->capacity = 0;
}

void str_vector_free(str_vector *v)
{
    if (v == nullptr)
        return;
    str_vector_exit(v);
    if (v->heap == 1)
        os_free(v);
}

// A text skipped by STR_VEC_NOEMPTY or STR_VEC_UNIQUE also returns 0, so success doesn't mean that
// count went up.
int str_vector_push_back(str_vector *v, const char *str)
{
    PL_CHK_ASSERT_TAG(PAL_LOG_TAG, str!=NULL, -1);
    if ((v->flags & STR_VEC_NOEMPTY) && *str == 0)
        return 0;
    if (grow(v) != 0)
        return -1;
    // The search follows STR_VEC_NOCASE: with both flags set, "ABC" is not added next to "Abc".
    if ((v->flags & STR_VEC_UNIQUE) && str_vector_find(v, str) >= 0)
        return 0;
    char *item = const_cast<char *>(str);
    if (v->flags & STR_VEC_OWN) {
        item = os_strdup(str);
        if (item == nullptr)
            return -1;
    }
    v->items[v->count++] = item;
    return 0;
}

int str_vector_find_case(const str_vector *v, const char *text)
{
    for (int i = 0; i < v->count; i++) {
        if (v->items[i] != nullptr && strcmp(v->items[i], text) == 0)
            return i;
    }
    return -1;
}

int str_vector_find_nocase(const str_vector *v, const char *text)
{
    for (int i = 0; i < v->count; i++) {
        if (v->items[i] != nullptr && str_ieq(v->items[i], text))
            return i;
    }
    return -1;
}

int str_vector_find(const str_vector *v, const char *text)
{
    return (v->flags & STR_VEC_NOCASE) ? str_vector_find_nocase(v, text) : str_vector_find_case(v, text);
}

int str_vector_remove(str_vector *v, const char *text)
{
    // The text may be one of the items themselves, which are freed below.
    std::string key(text);
    int removed = 0;
    // Searches again from the start after each removal, until nothing matches. The remaining items
    // keep their order.
    for (int i = str_vector_find(v, key.c_str()); i >= 0; i = str_vector_find(v, key.c_str())) {
        if (v->flags & STR_VEC_OWN)
            os_free(v->items[i]);
        // Closes the gap: removing index 1 of 5 items moves 3 pointers down, and slot 4 becomes
        // NULL.
        memmove(v->items + i, v->items + i + 1, static_cast<size_t>(v->count - i - 1) * sizeof(char *));
        v->items[--v->count] = nullptr;
        removed++;
    }
    return removed > 0 ? 0 : -1;
}

int str_vector_sort(str_vector *v)
{
    if (v->count == 0)
        return 0;
    pl_cmp_fn cmp = cmp_array_get_proc(v->flags & 0x0F, nullptr, 0);
    if (cmp == nullptr)
        return -1;
    return pl_qsort(v->items, static_cast<uint32_t>(v->count), sizeof(char *), cmp);
}

// Only neighbours are compared, so the vector has to be sorted first if equal items may lie apart.
// Without a comparator the items stay as they are.
int str_vector_unique(str_vector *v)
{
    if (v->count == 0)
        return 0;
    pl_cmp_fn cmp = cmp_array_get_proc(v->flags & 0x0F, nullptr, 0);
    if (cmp == nullptr)
        return 0;
    int kept = pl_unique(v->items, static_cast<uint32_t>(v->count), sizeof(char *), cmp);
    // pl_unique moved the duplicates behind the kept items.
    for (int i = kept; i < v->count; i++) {
        if (v->flags & STR_VEC_OWN)
            os_free(v->items[i]);
        v->items[i] = nullptr;
    }
    v->count = kept;
    return 0;
}

// The NULL is not counted as an item. A later push takes its slot, so code that walks to the NULL
// needs this call again after pushing.
int str_vector_terminate(str_vector *v)
{
    if (grow(v) != 0)
        return -1;
    v->items[v->count] = nullptr;
    return 0;
}

// Cuts text itself, so it must be writable. Adjacent separators give empty items: "a,,b" yields
// "a", "" and "b". With limit 3, "a,b,c,d" yields "a", "b" and "c,d".
int str_split_inplace_imp(char *text, const char *sep, int whole, int limit, str_vector *v)
{
    drop_items(v);
    if (limit == 1) {
        if (str_vector_push_back(v, text) != 0)
            return -1;
        return str_vector_terminate(v);
    }
    char *cur = text;
    int n = 0;
    while (cur != nullptr) {
        if (limit >= 2 && n == limit - 1) {
            if (str_vector_push_back(v, cur) != 0)
                return -1;
            break;
        }
        char *tok;
        if (whole) {
            tok = str_sep_str(&cur, sep);
            if (tok == nullptr) {  // empty separator: the whole text
                tok = cur;
                cur = nullptr;
            }
        } else {
            tok = strsep(&cur, sep);
        }
        if (str_vector_push_back(v, tok) != 0)
            return -1;
        // Tokens are counted even when the push skips them, so empty ones use up the limit under
        // STR_VEC_NOEMPTY.
        n++;
    }
    return str_vector_terminate(v);
}

int str_split_imp(const char *text, const char *sep, int whole, int limit, str_vector *v)
{
    drop_items(v);
    size_t need = strlen(text) + 1;
    // The text may be a piece of the previous split and so lie in the old buffer. Then it is
    // duplicated before that buffer is freed, instead of being copied onto itself.
    bool inside = v->buf != nullptr && text >= v->buf && text < v->buf + v->buf_size;
    // A buffer that is large enough is reused, and buf_size stays its full size rather than that
    // of the new text.
    if (!inside && v->buf != nullptr && static_cast<size_t>(v->buf_size) >= need) {
        str_safecopy(v->buf, static_cast<size_t>(v->buf_size), text);
    } else {
        char *copy = os_strdup(text);
        if (copy == nullptr)
            return -1;
        os_free(v->buf);
        v->buf = copy;
        v->buf_size = static_cast<int>(need);
    }
    return str_split_inplace_imp(v->buf, sep, whole, limit, v);
}

int str_split(const char *text, const char *seps, str_vector *v) { return str_split_imp(text, seps, 0, 0, v); }

int str_split_n(const char *text, const char *seps, int limit, str_vector *v)
{
    return str_split_imp(text, seps, 0, limit, v);
}

int str_split_inplace(char *text, const char *seps, str_vector *v)
{
    return str_split_inplace_imp(text, seps, 0, 0, v);
}

int str_split_inplace_n(char *text, const char *seps, int limit, str_vector *v)
{
    return str_split_inplace_imp(text, seps, 0, limit, v);
}

int str_split_escape(const char *text, const char *seps, const char *quotes, str_vector *v)
{
    drop_items(v);
    char *copy = os_strdup(text);
    if (copy == nullptr)
        return -1;
    os_free(v->buf);
    v->buf = copy;
    v->buf_size = static_cast<int>(strlen(text) + 1);
    if (quotes == nullptr || *quotes == 0 || strpbrk(copy, quotes) == nullptr)
        return str_split_inplace_imp(copy, seps, 0, 0, v);
    // Checked before any cutting, so a syntax error leaves the vector without items.
    if (str_count_chr_set(copy, quotes) % 2 != 0) {
        PAL_ERR("syntax error\n");
        return -1;
    }
    // One flag serves all quote characters, so a different one can close the quotes: with both
    // kinds in the set, "a,'b,c splits into "a,'b and c.
    bool quoted = false;
    char *item = copy;
    for (char *p = copy; *p; p++) {
        if (strchr(quotes, *p) != nullptr) {
            quoted = !quoted;
        } else if (!quoted && strchr(seps, *p) != nullptr) {
            *p = 0;
            if (str_vector_push_back(v, item) != 0)
                return -1;
            item = p + 1;
        }
    }
    // A separator at the very end adds no empty item on this path, whereas the plain split used
    // for texts without quotes does add one.
    if (*item != 0 && str_vector_push_back(v, item) != 0)
        return -1;
    return str_vector_terminate(v);
}

int str_vector_from_zz(const char *zz, int limit, str_vector *v)
{
    drop_items(v);
    size_t taken = 0;
    for (const char *p = zz;;) {
        // With limit 5, the list "ab", "cd" gives only "ab": 3 bytes are taken, and the 2 left
        // hold "cd" without its terminator. With limit 6 both items fit.
        size_t room = limit < 0 ? SIZE_MAX : static_cast<size_t>(limit) - taken;
        if (limit >= 0 && taken >= static_cast<size_t>(limit))
            break;
        size_t n = limit < 0 ? strlen(p) : strnlen(p, room);
        if (n == 0 || n == room)  // the empty item, or an item cut by the limit
            break;
        if (str_vector_push_back(v, p) != 0)
            return -1;
        taken += n + 1;
        p += n + 1;
    }
    return str_vector_terminate(v);
}
