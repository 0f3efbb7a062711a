#pragma once
// IPv6 addresses with a scope (interface) id.

#include <cstddef>
#include <cstdint>

#define OS_IPV6_CSTR_MAXN 60

struct os_ipv6 {
    uint32_t scope;   // meaningful for link-local and link-local multicast addresses
    uint8_t addr[16]; // network byte order
};

void os_ipv6_clear(os_ipv6 *ipv6);
int os_ipv6_is_any(const os_ipv6 *ipv6); // the 16 address bytes are zero (the scope is not looked at)
int os_ipv6_is_loopback(const os_ipv6 *ipv6);
int os_ipv6_is_linklocal(const os_ipv6 *ipv6);     // fe80::/10
int os_ipv6_is_sitelocal(const os_ipv6 *ipv6);     // fec0::/10
int os_ipv6_is_multicast(const os_ipv6 *ipv6);     // ff00::/8
int os_ipv6_is_mc_linklocal(const os_ipv6 *ipv6);  // ffx2::/16
// Equal bytes; for a link-local or link-local multicast address also the same scope.
int os_ipv6_is_equal(const os_ipv6 *ipv6, const os_ipv6 *other);
// Eight groups of four lowercase hexadecimal digits, never shortened, plus "%<scope>" for link-local and
// link-local multicast addresses.  data needs at least OS_IPV6_CSTR_MAXN bytes; data, or NULL.
char *os_ipv6_cstr(const os_ipv6 *ipv6, char *data, size_t maxn);
// Parses an IPv6 text ("::", "fe80::1%2", "::ffff:10.1.2.3", ...); 1 when accepted (address and scope stored),
// 0 with ipv6 untouched.  The IPv4-mapped and IPv4-compatible dotted forms do not write the scope.  A scope that
// does not start with a digit reads as 0.
int os_ipv6_cstr_set(os_ipv6 *ipv6, const char *cstr);
