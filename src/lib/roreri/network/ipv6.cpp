/*
 * Classifies, compares, prints and parses IPv6 addresses held as 16 bytes and a scope number. The
 * parser first tries the forms ending in a dotted IPv4 address, then reads hexadecimal groups into
 * a local array and writes the caller's record only once exactly eight groups have come out.
 * Comparing and printing share one test that decides whether the scope counts.
 */
#include "roreri/network/ipv6.h"

#include <cstring>

#include "roreri/network/ipv4.h"
#include "roreri/os/pl_assert.h"
#include "roreri/string/str_atoi.h"
#include "roreri/string/str_safe.h"
#include "roreri/string/str_hex.h"

void os_ipv6_clear(os_ipv6 *ipv6)
{
    PAL_CHK_ASSERT(ipv6);
    memset(ipv6, 0, sizeof(*ipv6));
}

int os_ipv6_is_any(const os_ipv6 *ipv6)
{
    PAL_CHK_ASSERT(ipv6, 1);
    static const uint8_t zero[16] = {};
    return memcmp(ipv6->addr, zero, 16) == 0;
}

int os_ipv6_is_loopback(const os_ipv6 *ipv6)
{
    PAL_CHK_ASSERT(ipv6, 1);
    static const uint8_t one[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    return memcmp(ipv6->addr, one, 16) == 0;
}

int os_ipv6_is_linklocal(const os_ipv6 *ipv6)
{
    PAL_CHK_ASSERT(ipv6, 1);
    // The prefix is ten bits long, so only the top two bits of the second byte are compared: fe80
    // to febf match, fec0 does not.
    return ipv6->addr[0] == 0xfe && (ipv6->addr[1] & 0xc0) == 0x80;
}

int os_ipv6_is_sitelocal(const os_ipv6 *ipv6)
{
    PAL_CHK_ASSERT(ipv6, 1);
    return ipv6->addr[0] == 0xfe && ipv6->addr[1] >= 0xc0;
}

int os_ipv6_is_multicast(const os_ipv6 *ipv6)
{
    PAL_CHK_ASSERT(ipv6, 1);
    return ipv6->addr[0] == 0xff;
}

int os_ipv6_is_mc_linklocal(const os_ipv6 *ipv6)
{
    PAL_CHK_ASSERT(ipv6, 1);
    return ipv6->addr[0] == 0xff && (ipv6->addr[1] & 0x0f) == 2;
}

static bool ipv6_has_scope(const os_ipv6 *ipv6)
{
    return os_ipv6_is_linklocal(ipv6) || os_ipv6_is_mc_linklocal(ipv6);
}

int os_ipv6_is_equal(const os_ipv6 *ipv6, const os_ipv6 *other)
{
    PAL_CHK_ASSERT(ipv6 && other, 0);
    if (memcmp(ipv6->addr, other->addr, 16) != 0)
        return 0;
    // Looking at the kind of one address is enough, because the bytes have just been found equal.
    if (ipv6_has_scope(ipv6) && ipv6->scope != other->scope)
        return 0;
    return 1;
}

char *os_ipv6_cstr(const os_ipv6 *ipv6, char *data, size_t maxn)
{
    PAL_CHK_ASSERT(ipv6 && data && maxn >= OS_IPV6_CSTR_MAXN, nullptr);
    const uint8_t *a = ipv6->addr;
    // Room for the percent sign, the ten digits of the largest 32-bit number and the terminator.
    char scope[16] = "";
    if (ipv6_has_scope(ipv6))
        str_sprintf_s(scope, sizeof(scope), "%%%u", ipv6->scope);
    str_sprintf_s(data, maxn, "%04x:%04x:%04x:%04x:%04x:%04x:%04x:%04x%s", (a[0] << 8) | a[1], (a[2] << 8) | a[3],
                  (a[4] << 8) | a[5], (a[6] << 8) | a[7], (a[8] << 8) | a[9], (a[10] << 8) | a[11],
                  (a[12] << 8) | a[13], (a[14] << 8) | a[15], scope);
    return data;
}

// The dotted forms "::ffff:a.b.c.d" (IPv4-mapped) and "::a.b.c.d"; the scope is left alone.
static bool ipv6_dotted_set(os_ipv6 *ipv6, const char *cstr)
{
    os_ipv4 v4;
    uint8_t addr[16] = {};
    // A text such as "::1" also begins with "::", but what follows has one part instead of four,
    // so it falls through to the group parser.
    if (strncmp(cstr, "::ffff:", 7) == 0 && os_ipv4_cstr_set(&v4, cstr + 7)) {
        addr[10] = addr[11] = 0xff;
    } else if (strncmp(cstr, "::", 2) == 0 && os_ipv4_cstr_set(&v4, cstr + 2)) {
    } else {
        return false;
    }
    memcpy(addr + 12, &v4.addr, 4);
    memcpy(ipv6->addr, addr, 16);
    return true;
}

int os_ipv6_cstr_set(os_ipv6 *ipv6, const char *cstr)
{
    PAL_CHK_ASSERT(ipv6, 0);
    PAL_CHK_ASSERT(cstr, 0);
    if (ipv6_dotted_set(ipv6, cstr))
        return 1;

    uint16_t groups[8] = {};
    int ng = 0;         // groups stored
    uint32_t cur = 0;   // group being read
    bool dcolon = false;
    uint32_t scope = 0;
    const char *p = cstr;
    for (;; p++) {
        char c = *p;
        int h = str_hex_val_tab(c);
        if (h >= 0) {
            // The limit is tested after each digit, so cur cannot wrap. Leading zeros do no harm:
            // 00001 is 1, while 12345 is refused at its fifth digit.
            cur = cur * 16 + (uint32_t)h;
            if (cur > 0xffff)
                return 0;
        } else if (c == ':') {
            if (p[1] == ':') {
                // "::": the group being read, then the zero groups it stands for
                if (dcolon || p[2] == ':' || ng >= 8)
                    return 0;
                dcolon = true;
                groups[ng++] = (uint16_t)cur;
                cur = 0;
                p++;
                // Counting starts at the second colon of the pair, so the count equals the groups
                // still to be read after the gap. In "fe80::1" one group is stored and one colon
                // is counted, which leaves 8 - 1 - 1 = 6 zero groups; ng becomes 7 and the 1 lands
                // in the last group.
                int colons = 0;
                for (const char *q = p; *q; q++)
                    colons += *q == ':';
                int zeros = 8 - ng - colons;
                if (colons >= 7 || zeros <= 0)
                    return 0;
                ng += zeros; // the groups array is zero-filled
            } else {
                if (p == cstr || ng >= 8)
                    return 0;
                groups[ng++] = (uint16_t)cur;
                cur = 0;
            }
        } else if (c == '%') {
            // The last group is still in cur at this point, so seven stored groups make a complete
            // address. A percent sign with nothing after it is refused.
            if (ng != 7 || p[1] == '\0')
                return 0;
            groups[ng++] = (uint16_t)cur;
            if (p[1] >= '0' && p[1] <= '9')
                scope = str_ato32u(p + 1);
            break;
        } else if (c == '\0') {
            // Eight groups already stored means that this would be a ninth, which would be written
            // past the array.
            if (ng >= 8)
                return 0;
            groups[ng++] = (uint16_t)cur;
            break;
        } else {
            return 0;
        }
    }
    // Texts with too few groups and no "::" end here: 1:2:3 leaves ng at 3.
    if (ng != 8)
        return 0;
    for (int i = 0; i < 8; i++) {
        ipv6->addr[2 * i] = (uint8_t)(groups[i] >> 8);
        ipv6->addr[2 * i + 1] = (uint8_t)groups[i];
    }
    // Written for every kind of address, so a text without a scope resets an earlier one to 0.
    ipv6->scope = scope;
    return 1;
}
