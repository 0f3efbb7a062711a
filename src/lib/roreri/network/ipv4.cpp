/*
 * Parses, prints and compares IPv4 addresses through their four bytes in memory, so the same code
 * works on hosts of either byte order. The parser collects the bytes in a small array and copies
 * them into the 32-bit value; the formatter and the loopback test read them back through a byte
 * pointer. The subnet check is built on the parser.
 */
#include "roreri/network/ipv4.h"

#include <cstring>

#include "roreri/os/pl_assert.h"
#include "roreri/string/str_safe.h"

void os_ipv4_clear(os_ipv4 *ipv4)
{
    PAL_CHK_ASSERT(ipv4);
    ipv4->addr = 0;
}

int os_ipv4_is_any(const os_ipv4 *ipv4)
{
    PAL_CHK_ASSERT(ipv4, 1);
    return ipv4->addr == 0;
}

int os_ipv4_is_loopback(const os_ipv4 *ipv4)
{
    PAL_CHK_ASSERT(ipv4, 0);
    const uint8_t *b = (const uint8_t *)&ipv4->addr;
    return b[0] == 127 && b[1] == 0 && b[2] == 0 && b[3] == 1;
}

int os_ipv4_is_equal(const os_ipv4 *ipv4, const os_ipv4 *other)
{
    PAL_CHK_ASSERT(ipv4 && other, 0);
    return ipv4->addr == other->addr;
}

char *os_ipv4_cstr(const os_ipv4 *ipv4, char *data, size_t maxn)
{
    PAL_CHK_ASSERT(ipv4 && data && maxn >= OS_IPV4_CSTR_MAXN, nullptr);
    const uint8_t *b = (const uint8_t *)&ipv4->addr;
    str_sprintf_s(data, maxn, "%u.%u.%u.%u", b[0], b[1], b[2], b[3]);
    return data;
}

int os_ipv4_cstr_set(os_ipv4 *ipv4, const char *cstr)
{
    PAL_CHK_ASSERT(ipv4, 0);
    PAL_CHK_ASSERT(cstr, 0);
    uint8_t b[4] = {0, 0, 0, 0};
    unsigned part = 0;
    int parts = 0;
    int ok = 1;
    for (const char *p = cstr;; p++) {
        char c = *p;
        if (c >= '0' && c <= '9') {
            // Testing before the digit is added keeps part at 2559 or less, so a long run of
            // digits cannot overflow it.
            if (part >= 256) {
                ok = 0;
                break;
            }
            part = part * 10 + (unsigned)(c - '0');
        } else if (c == '.' || c == '\0') {
            if (part >= 256) {
                ok = 0;
                break;
            }
            // Extra parts are counted but not stored: 1.2.3.4.5 ends with parts at 5 and fails the
            // final test.
            if (parts < 4)
                b[parts] = (uint8_t)part;
            parts++;
            part = 0;
            if (c == '\0')
                break;
        } else {
            ok = 0;
            break;
        }
    }
    memcpy(&ipv4->addr, b, 4);
    return ok && parts == 4;
}

int os_ipv4_cstr_same_subnet(const char *a, const char *mask, const char *b)
{
    os_ipv4 va, vm, vb;
    if (!a || !mask || !b)
        return -1;
    if (!os_ipv4_cstr_set(&va, a) || !os_ipv4_cstr_set(&vm, mask) || !os_ipv4_cstr_set(&vb, b))
        return -1;
    return ((va.addr ^ vb.addr) & vm.addr) == 0;
}
