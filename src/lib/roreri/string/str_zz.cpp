/*
 * Walks, measures and copies lists of strings packed back to back and closed by an empty string.
 * The splitter and the copier step by strlen and need that closing item to be present; only the
 * end search is bounded by a byte limit.
 */
#include "roreri/string/str_zz.h"

#include <cstring>

#include "roreri/env/os_malloc.h"
#include "roreri/os/pal_log.h"
#include "roreri/os/pl_assert.h"

int str_split_zz(const char *str, const char **array, int max, int *total)
{
    PL_ASSERT_TAG(PAL_LOG_TAG, str!=NULL);
    PL_ASSERT_TAG(PAL_LOG_TAG, array!=NULL);
    int n = 0;
    const char *p = str;
    for (; *p; p += strlen(p) + 1) {
        if (n >= max) {
            PAL_ERR("[%s] error: more '0' sep, max_sep=%d\n", str, max);
            pl_dump_stack();
            return -1;
        }
        array[n++] = p;
    }
    // For "a\0b\0\0" p stops at offset 4, so the total is 5.
    if (total != nullptr)
        *total = static_cast<int>(p - str) + 1;
    return n;
}

int str_zz_end(const char *list, int max)
{
    size_t lim = max <= 0 ? 65536 : static_cast<size_t>(max);
    if (lim >= 1 && list[0] == 0)
        return 0;
    for (size_t i = 0; i + 1 < lim; i++) {
        if (list[i] == 0 && list[i + 1] == 0)
            return static_cast<int>(i);
    }
    return -1;
}

char *str_zz_dup(const char *list)
{
    const char *p = list;
    while (*p)
        p += strlen(p) + 1;
    size_t n = static_cast<size_t>(p - list) + 1;
    return static_cast<char *>(os_memdup(list, n));
}
