/*
 * Keeps a local socket path or name as bounded text beside an abstract flag, and compares and
 * prints that text.
 */
#include "roreri/network/unixaddr.h"

#include <cstring>

#include "roreri/os/pl_assert.h"
#include "roreri/string/str_safe.h"

void os_unixaddr_clear(os_unixaddr *unixaddr)
{
    PAL_CHK_ASSERT(unixaddr);
    memset(unixaddr->path, 0, sizeof(unixaddr->path));
}

int os_unixaddr_is_abstract(const os_unixaddr *unixaddr)
{
    PAL_CHK_ASSERT(unixaddr, 1);
    return unixaddr->abstract;
}

int os_unixaddr_is_equal(const os_unixaddr *unixaddr, const os_unixaddr *other)
{
    PAL_CHK_ASSERT(unixaddr && other, 0);
    return strncmp(unixaddr->path, other->path, sizeof(unixaddr->path)) == 0;
}

char *os_unixaddr_cstr(const os_unixaddr *unixaddr, char *data, size_t maxn)
{
    PAL_CHK_ASSERT(unixaddr && data && maxn >= OS_UNIXADDR_CSTR_MAXN, nullptr);
    str_sprintf_s(data, maxn, "%.*s", (int)sizeof(unixaddr->path), unixaddr->path);
    return data;
}

int os_unixaddr_cstr_set(os_unixaddr *unixaddr, const char *cstr, int abstract)
{
    PAL_CHK_ASSERT(unixaddr, 0);
    PAL_CHK_ASSERT(cstr, 0);
    size_t n = strlen(cstr);
    // The terminator needs a byte too, so 107 characters is the longest text accepted. Testing
    // before the first write leaves the record unchanged on refusal.
    if (n >= sizeof(unixaddr->path))
        return 0;
    unixaddr->abstract = abstract ? 1 : 0;
    // Bytes behind the terminator keep their old values; comparing and printing stop before them.
    memcpy(unixaddr->path, cstr, n + 1);
    return 1;
}
