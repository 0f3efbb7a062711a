/*
 * Manages an address that is an IPv4, IPv6 or Unix socket address in one shared storage area, plus
 * a port. family says which form the storage holds and has_ip whether it holds one at all, so a
 * family can be set without an address. IPv4 and IPv6 meet in the IPv4-mapped form ::ffff:a.b.c.d,
 * which the pointer getters convert in place and comparison treats as equal. Text and binary input
 * ends in the per-family setters, which leave the port alone.
 */
#include "roreri/network/ipaddr.h"

#include <cstring>

#include "roreri/os/pl_assert.h"
#include "roreri/string/str_safe.h"

// Stops the build if a new field or padding changes either size.
static_assert(sizeof(os_ipv6) == 20, "os_ipv6 layout");
static_assert(sizeof(os_unixaddr) == 109, "os_unixaddr layout");

// The address bytes stay behind; has_ip 0 is what marks them as meaningless.
void os_ipaddr_clear(os_ipaddr *ipaddr)
{
    PAL_CHK_ASSERT(ipaddr);
    ipaddr->family = 0;
    ipaddr->has_ip = 0;
    ipaddr->port = 0;
}

// Family and port survive, unlike in os_ipaddr_clear.
void os_ipaddr_ip_clear(os_ipaddr *ipaddr)
{
    PAL_CHK_ASSERT(ipaddr);
    ipaddr->has_ip = 0;
}

int os_ipaddr_is_empty(const os_ipaddr *ipaddr)
{
    PAL_CHK_ASSERT(ipaddr, 1);
    // Port and family play no part: an address with port 80 but no IP is empty.
    return !ipaddr->has_ip;
}

int os_ipaddr_ip_is_empty(const os_ipaddr *ipaddr)
{
    PAL_CHK_ASSERT(ipaddr, 1);
    return !ipaddr->has_ip;
}

int os_ipaddr_family(const os_ipaddr *ipaddr)
{
    PAL_CHK_ASSERT(ipaddr, 0);
    return ipaddr->family;
}

static void ipv4_to_mapped(const os_ipv4 *v4, os_ipv6 *v6)
{
    uint32_t v = v4->addr; // v4 and v6 may share storage
    memset(v6, 0, sizeof(*v6));
    v6->addr[10] = v6->addr[11] = 0xff;
    memcpy(v6->addr + 12, &v, 4);
}

void os_ipaddr_family_set(os_ipaddr *ipaddr, int family)
{
    PAL_CHK_ASSERT(ipaddr);
    int cur = ipaddr->family;
    // Going from IPv4 to IPv6 rewrites the stored bytes, because the new tag alone would make them
    // read as a different address.
    if (cur == OS_IPADDR_FAMILY_IPV4 && family == OS_IPADDR_FAMILY_IPV6) {
        ipv4_to_mapped(&ipaddr->ip.ipv4, &ipaddr->ip.ipv6);
    } else if ((cur == OS_IPADDR_FAMILY_UNIX && (family == OS_IPADDR_FAMILY_IPV4 || family == OS_IPADDR_FAMILY_IPV6)) ||
               (family == OS_IPADDR_FAMILY_UNIX && (cur == OS_IPADDR_FAMILY_IPV4 || cur == OS_IPADDR_FAMILY_IPV6))) {
        // A Unix path and an IP address have no common form, so switching between them is an
        // assertion.
        PAL_ASSERT(0);
    }
    ipaddr->family = family & 0x7f;
    // An address must not claim an IP without a family: the pointer getters and os_ipaddr_ip_cstr
    // assert on a family they do not know.
    if (ipaddr->family == 0)
        ipaddr->has_ip = 0;
}

uint16_t os_ipaddr_port(const os_ipaddr *ipaddr)
{
    PAL_CHK_ASSERT(ipaddr, 0);
    return ipaddr->port;
}

void os_ipaddr_port_set(os_ipaddr *ipaddr, uint16_t port)
{
    PAL_CHK_ASSERT(ipaddr);
    ipaddr->port = port;
}

void os_ipaddr_copy(os_ipaddr *ipaddr, const os_ipaddr *copied)
{
    PAL_CHK_ASSERT(ipaddr && copied);
    if (ipaddr == copied)
        return;
    // An IPv4 source needs only its few bytes copied, not the whole storage, which is large enough
    // for a Unix path.
    if (copied->has_ip && copied->family == OS_IPADDR_FAMILY_IPV4) {
        ipaddr->family = OS_IPADDR_FAMILY_IPV4;
        ipaddr->has_ip = 1;
        ipaddr->port = copied->port;
        ipaddr->ip.ipv4 = copied->ip.ipv4;
    } else if (copied->has_ip) {
        *ipaddr = *copied;
    } else {
        ipaddr->family = copied->family;
        ipaddr->port = copied->port;
    }
}

os_ipv4 *os_ipaddr_ipv4(os_ipaddr *ipaddr)
{
    PAL_CHK_ASSERT(ipaddr, nullptr);
    if (!ipaddr->has_ip)
        return nullptr;
    switch (ipaddr->family) {
    case OS_IPADDR_FAMILY_IPV4:
        return &ipaddr->ip.ipv4;
    case OS_IPADDR_FAMILY_IPV6: {
        os_ipv4 v4;
        if (!os_ipaddr_ipv6_to_ipv4(&ipaddr->ip.ipv6, &v4))
            return nullptr;
        // v4 is a separate copy, so the shared storage can be wiped before the address is put
        // back.
        memset(&ipaddr->ip, 0, sizeof(ipaddr->ip.ipv6));
        ipaddr->ip.ipv4 = v4;
        ipaddr->family = OS_IPADDR_FAMILY_IPV4;
        return &ipaddr->ip.ipv4;
    }
    case OS_IPADDR_FAMILY_UNIX:
        return nullptr;
    default:
        PAL_ASSERT(0);
        return nullptr;
    }
}

void os_ipaddr_ipv4_set(os_ipaddr *ipaddr, const os_ipv4 *ipv4)
{
    PAL_CHK_ASSERT(ipaddr);
    // NULL drops the address but keeps the family, whereas os_ipaddr_ipv6_set and
    // os_ipaddr_unix_set assert on NULL.
    if (!ipv4) {
        ipaddr->has_ip = 0;
        return;
    }
    // Copied out before any field changes, as ipv4 may point into this same object.
    os_ipv4 v = *ipv4;
    ipaddr->family = OS_IPADDR_FAMILY_IPV4;
    ipaddr->has_ip = 1;
    ipaddr->ip.ipv4 = v;
}

// The counterpart of os_ipaddr_ipv4, also converting in place. Each IPv4 address has a mapped
// form, so here only a missing IP or a Unix address gives NULL as a normal result.
os_ipv6 *os_ipaddr_ipv6(os_ipaddr *ipaddr)
{
    PAL_CHK_ASSERT(ipaddr, nullptr);
    if (!ipaddr->has_ip)
        return nullptr;
    switch (ipaddr->family) {
    case OS_IPADDR_FAMILY_IPV4:
        ipv4_to_mapped(&ipaddr->ip.ipv4, &ipaddr->ip.ipv6);
        ipaddr->family = OS_IPADDR_FAMILY_IPV6;
        return &ipaddr->ip.ipv6;
    case OS_IPADDR_FAMILY_IPV6:
        return &ipaddr->ip.ipv6;
    case OS_IPADDR_FAMILY_UNIX:
        return nullptr;
    default:
        PAL_ASSERT(0);
        return nullptr;
    }
}

void os_ipaddr_ipv6_set(os_ipaddr *ipaddr, const os_ipv6 *ipv6)
{
    PAL_CHK_ASSERT(ipaddr && ipv6);
    os_ipv6 v = *ipv6;
    ipaddr->family = OS_IPADDR_FAMILY_IPV6;
    ipaddr->has_ip = 1;
    ipaddr->ip.ipv6 = v;
}

os_unixaddr *os_ipaddr_unix(os_ipaddr *ipaddr)
{
    PAL_CHK_ASSERT(ipaddr, nullptr);
    if (!ipaddr->has_ip || ipaddr->family != OS_IPADDR_FAMILY_UNIX)
        return nullptr;
    return &ipaddr->ip.unixaddr;
}

void os_ipaddr_unix_set(os_ipaddr *ipaddr, const os_unixaddr *unixaddr)
{
    PAL_CHK_ASSERT(ipaddr && unixaddr);
    // memmove allows a source that overlaps the destination; the test skips the copy when they are
    // the same object.
    if (&ipaddr->ip.unixaddr != unixaddr)
        memmove(&ipaddr->ip.unixaddr, unixaddr, sizeof(*unixaddr));
    ipaddr->family = OS_IPADDR_FAMILY_UNIX;
    ipaddr->has_ip = 1;
}

void os_ipaddr_ip_set(os_ipaddr *ipaddr, const os_ipaddr *src)
{
    PAL_CHK_ASSERT(ipaddr);
    // NULL keeps the family, while a source with an unknown family, handled in the default case,
    // resets the family too.
    if (!src) {
        ipaddr->has_ip = 0;
        return;
    }
    switch (src->family) {
    case OS_IPADDR_FAMILY_IPV4:
        os_ipaddr_ipv4_set(ipaddr, &src->ip.ipv4);
        break;
    case OS_IPADDR_FAMILY_IPV6:
        os_ipaddr_ipv6_set(ipaddr, &src->ip.ipv6);
        break;
    case OS_IPADDR_FAMILY_UNIX:
        os_ipaddr_unix_set(ipaddr, &src->ip.unixaddr);
        break;
    default:
        ipaddr->family = 0;
        ipaddr->has_ip = 0;
        break;
    }
}

int os_ipaddr_unix_set_cstr(os_ipaddr *ipaddr, const char *cstr, int abstract)
{
    PAL_CHK_ASSERT(ipaddr, 0);
    // Parsed into a local, so text that is refused leaves ipaddr untouched.
    os_unixaddr u = {};
    if (!os_unixaddr_cstr_set(&u, cstr, abstract))
        return 0;
    os_ipaddr_unix_set(ipaddr, &u);
    return 1;
}

int os_ipaddr_set(os_ipaddr *ipaddr, const char *cstr, uint16_t port, int family)
{
    PAL_CHK_ASSERT(ipaddr, 0);
    // Unix addresses have no port, so 0 is stored. This comes before the text is parsed: a 0
    // result leaves the old address in place but with the new port.
    ipaddr->port = family == OS_IPADDR_FAMILY_UNIX ? 0 : port;
    return os_ipaddr_ip_cstr_set(ipaddr, cstr, family);
}

int os_ipaddr_ip_cstr_set(os_ipaddr *ipaddr, const char *cstr, int family)
{
    PAL_CHK_ASSERT(ipaddr, 0);
    // No text is a valid request: it records the family, drops the address and returns 1.
    if (!cstr) {
        ipaddr->family = family & 0x7f;
        ipaddr->has_ip = 0;
        return 1;
    }
    os_ipv4 v4;
    os_ipv6 v6 = {};
    // A named family accepts only its own notation. Other values, such as 0, try IPv4 and then
    // IPv6; a Unix path is never guessed and needs its family named. Results are parsed into
    // locals, so a 0 return leaves ipaddr unchanged.
    switch (family) {
    case OS_IPADDR_FAMILY_IPV6:
        if (!os_ipv6_cstr_set(&v6, cstr))
            return 0;
        os_ipaddr_ipv6_set(ipaddr, &v6);
        return 1;
    case OS_IPADDR_FAMILY_UNIX:
        return os_ipaddr_unix_set_cstr(ipaddr, cstr, 0);
    case OS_IPADDR_FAMILY_IPV4:
        if (!os_ipv4_cstr_set(&v4, cstr))
            return 0;
        os_ipaddr_ipv4_set(ipaddr, &v4);
        return 1;
    default:
        if (os_ipv4_cstr_set(&v4, cstr)) {
            os_ipaddr_ipv4_set(ipaddr, &v4);
            return 1;
        }
        if (os_ipv6_cstr_set(&v6, cstr)) {
            os_ipaddr_ipv6_set(ipaddr, &v6);
            return 1;
        }
        return 0;
    }
}

// The length must match the family exactly, 4 bytes for IPv4 and 16 for IPv6; other pairs,
// including Unix, return 0 with nothing changed. The bytes are stored in the order given.
int os_ipaddr_ip_bin_set(os_ipaddr *ipaddr, const void *bin, size_t len, int family)
{
    PAL_CHK_ASSERT(ipaddr, 0);
    if (!bin) {
        ipaddr->family = family & 0x7f;
        ipaddr->has_ip = 0;
        return 1;
    }
    if (family == OS_IPADDR_FAMILY_IPV4 && len == 4) {
        os_ipv4 v4;
        memcpy(&v4.addr, bin, 4);
        os_ipaddr_ipv4_set(ipaddr, &v4);
        return 1;
    }
    if (family == OS_IPADDR_FAMILY_IPV6 && len == 16) {
        os_ipv6 v6 = {};
        memcpy(v6.addr, bin, 16);
        os_ipaddr_ipv6_set(ipaddr, &v6);
        return 1;
    }
    return 0;
}

int os_ipaddr_bin_set(os_ipaddr *ipaddr, const void *bin, size_t len, int family)
{
    PAL_CHK_ASSERT(ipaddr, 0);
    return os_ipaddr_ip_bin_set(ipaddr, bin, len, family);
}

int os_ipaddr_cstr_is_ipv4(const char *cstr)
{
    os_ipaddr a = {};
    // The null test matters because os_ipaddr_ip_cstr_set returns 1 for null text.
    return cstr && os_ipaddr_ip_cstr_set(&a, cstr, OS_IPADDR_FAMILY_IPV4);
}

int os_ipaddr_cstr_is_ipv6(const char *cstr)
{
    os_ipaddr a = {};
    return cstr && os_ipaddr_ip_cstr_set(&a, cstr, OS_IPADDR_FAMILY_IPV6);
}

int os_ipaddr_ip_is_any(const os_ipaddr *ipaddr)
{
    PAL_CHK_ASSERT(ipaddr, 1);
    if (!ipaddr->has_ip)
        return 1;
    switch (ipaddr->family) {
    case OS_IPADDR_FAMILY_IPV4:
        return os_ipv4_is_any(&ipaddr->ip.ipv4);
    case OS_IPADDR_FAMILY_IPV6:
        return os_ipv6_is_any(&ipaddr->ip.ipv6);
    case OS_IPADDR_FAMILY_UNIX:
        return 0;
    default:
        return 1;
    }
}

int os_ipaddr_ip_is_loopback(const os_ipaddr *ipaddr)
{
    PAL_CHK_ASSERT(ipaddr, 1);
    // A missing address is not loopback, although os_ipaddr_ip_is_any accepts it.
    if (!ipaddr->has_ip)
        return 0;
    switch (ipaddr->family) {
    case OS_IPADDR_FAMILY_IPV4:
        return os_ipv4_is_loopback(&ipaddr->ip.ipv4);
    case OS_IPADDR_FAMILY_IPV6:
        return os_ipv6_is_loopback(&ipaddr->ip.ipv6);
    default:
        return 0;
    }
}

int os_ipaddr_ip_is_equal(const os_ipaddr *ipaddr, const os_ipaddr *other)
{
    PAL_CHK_ASSERT(ipaddr && other, 0);
    if (!ipaddr->has_ip && !other->has_ip)
        return 1;
    if (!ipaddr->has_ip || !other->has_ip)
        return 0;
    int fa = ipaddr->family, fb = other->family;
    if (fa == fb) {
        switch (fa) {
        case OS_IPADDR_FAMILY_IPV4:
            return os_ipv4_is_equal(&ipaddr->ip.ipv4, &other->ip.ipv4);
        case OS_IPADDR_FAMILY_IPV6:
            return os_ipv6_is_equal(&ipaddr->ip.ipv6, &other->ip.ipv6);
        case OS_IPADDR_FAMILY_UNIX:
            return os_unixaddr_is_equal(&ipaddr->ip.unixaddr, &other->ip.unixaddr);
        default:
            break;
        }
    } else if ((fa == OS_IPADDR_FAMILY_UNIX && (fb == OS_IPADDR_FAMILY_IPV4 || fb == OS_IPADDR_FAMILY_IPV6)) ||
               (fb == OS_IPADDR_FAMILY_UNIX && (fa == OS_IPADDR_FAMILY_IPV4 || fa == OS_IPADDR_FAMILY_IPV6))) {
        return 0;
    } else if (fa == OS_IPADDR_FAMILY_IPV4 && fb == OS_IPADDR_FAMILY_IPV6) {
        os_ipv4 v4;
        return os_ipaddr_ipv6_to_ipv4(&other->ip.ipv6, &v4) && v4.addr == ipaddr->ip.ipv4.addr;
    } else if (fa == OS_IPADDR_FAMILY_IPV6 && fb == OS_IPADDR_FAMILY_IPV4) {
        os_ipv4 v4;
        return os_ipaddr_ipv6_to_ipv4(&ipaddr->ip.ipv6, &v4) && v4.addr == other->ip.ipv4.addr;
    }
    // Reached only when both sides claim an IP and at least one has an unknown family.
    PAL_ASSERT(0);
    return 0;
}

int os_ipaddr_is_equal(const os_ipaddr *ipaddr, const os_ipaddr *other)
{
    PAL_CHK_ASSERT(ipaddr && other, 0);
    // Ports count even without an address: two empty addresses with ports 80 and 81 differ.
    if (ipaddr->port != other->port)
        return 0;
    return os_ipaddr_ip_is_equal(ipaddr, other);
}

char *os_ipaddr_ip_cstr(const os_ipaddr *ipaddr, char *data, size_t maxn)
{
    PAL_CHK_ASSERT(ipaddr && data && maxn, nullptr);
    // The family is used even when no address is set, to pick the placeholder text: the IPv4 or
    // IPv6 wildcard, or an empty string for Unix. Family 0 is an assertion, so callers must have
    // set one.
    switch (ipaddr->family) {
    case OS_IPADDR_FAMILY_IPV4:
        if (ipaddr->has_ip)
            return os_ipv4_cstr(&ipaddr->ip.ipv4, data, maxn);
        PAL_ASSERT(maxn >= OS_IPV4_CSTR_MAXN);
        str_safecopy(data, maxn, "0.0.0.0");
        return data;
    case OS_IPADDR_FAMILY_IPV6:
        if (ipaddr->has_ip)
            return os_ipv6_cstr(&ipaddr->ip.ipv6, data, maxn);
        PAL_ASSERT(maxn >= OS_IPV6_CSTR_MAXN);
        str_safecopy(data, maxn, "::");
        return data;
    case OS_IPADDR_FAMILY_UNIX:
        if (ipaddr->has_ip)
            return os_unixaddr_cstr(&ipaddr->ip.unixaddr, data, maxn);
        PAL_ASSERT(maxn >= OS_UNIXADDR_CSTR_MAXN);
        memset(data, 0, maxn);
        return data;
    default:
        PAL_ASSERT(0);
        return nullptr;
    }
}

char *os_ipaddr_cstr(const os_ipaddr *ipaddr, char *data, size_t maxn)
{
    PAL_CHK_ASSERT(ipaddr && data && maxn >= OS_IPADDR_CSTR_MAXN, nullptr);
    // Tested before the family, so a cleared address with family 0 prints instead of reaching the
    // assertion in os_ipaddr_ip_cstr. The text is fixed: a stored port or an IPv6 family does not
    // show.
    if (!ipaddr->has_ip) {
        str_sprintf_s(data, maxn, "0.0.0.0:0");
        return data;
    }
    if (ipaddr->family == OS_IPADDR_FAMILY_UNIX) {
        // A Unix path has its own size requirement, checked in addition to the general one above.
        PAL_CHK_ASSERT(maxn >= OS_UNIXADDR_CSTR_MAXN, nullptr);
        return os_unixaddr_cstr(&ipaddr->ip.unixaddr, data, maxn);
    }
    char ip[OS_IPV6_CSTR_MAXN];
    if (!os_ipaddr_ip_cstr(ipaddr, ip, sizeof(ip)))
        return nullptr;
    bool v6 = ipaddr->family == OS_IPADDR_FAMILY_IPV6;
    str_sprintf_s(data, maxn, "%s%s%s:%u", v6 ? "[" : "", ip, v6 ? "]" : "", (unsigned)ipaddr->port);
    return data;
}

char *os_ipaddr_host_cstr(const os_ipaddr *ipaddr, char *data, size_t maxn)
{
    PAL_CHK_ASSERT(ipaddr && data && maxn >= OS_IPADDR_CSTR_MAXN, nullptr);
    // IPv6 must not reach the cut below, which would stop at the first colon inside the address
    // and turn [::1]:80 into "[:".
    if (ipaddr->has_ip && ipaddr->family == OS_IPADDR_FAMILY_IPV6)
        return os_ipaddr_ip_cstr(ipaddr, data, maxn);
    if (!os_ipaddr_cstr(ipaddr, data, maxn))
        return nullptr;
    if (!ipaddr->has_ip || ipaddr->family != OS_IPADDR_FAMILY_UNIX) {
        char *colon = strchr(data, ':');
        if (colon)
            *colon = '\0';
    }
    return data;
}

// Succeeds only for the mapped form, ten zero bytes followed by ff ff. An address with twelve
// leading zero bytes, such as ::1, is refused, and ipv4 is written only on success.
int os_ipaddr_ipv6_to_ipv4(const os_ipv6 *ipv6, os_ipv4 *ipv4)
{
    PAL_ASSERT(ipv6 && ipv4);
    static const uint8_t prefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (memcmp(ipv6->addr, prefix, 12) != 0)
        return 0;
    memcpy(&ipv4->addr, ipv6->addr + 12, 4);
    return 1;
}
