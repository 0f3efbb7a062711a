#pragma once
// IPv4 addresses: one 32-bit value holding the four address bytes in address order (network byte order: the
// first number of the dotted text is the lowest-addressed byte).

#include <cstddef>
#include <cstdint>

#define OS_IPV4_CSTR_MAXN 16

struct os_ipv4 {
    uint32_t addr;
};

void os_ipv4_clear(os_ipv4 *ipv4);
int os_ipv4_is_any(const os_ipv4 *ipv4);
// Only 127.0.0.1 itself, not the rest of 127.0.0.0/8.
int os_ipv4_is_loopback(const os_ipv4 *ipv4);
int os_ipv4_is_equal(const os_ipv4 *ipv4, const os_ipv4 *other);
// "a.b.c.d" into data (at least OS_IPV4_CSTR_MAXN bytes); data, or NULL.
char *os_ipv4_cstr(const os_ipv4 *ipv4, char *data, size_t maxn);
// Dotted decimal text, exactly four parts: leading zeros are decimal (01.002.3.4 is 1.2.3.4), an empty part is 0
// (1..2.3 is 1.0.2.3), every part below 256.  1 when accepted.  The value read so far is stored in ipv4 even when
// the text is refused; use it only on success.
int os_ipv4_cstr_set(os_ipv4 *ipv4, const char *cstr);
// -1 when one of the texts is not a dotted address; 1 when a and b are in the same subnet of mask, else 0.
int os_ipv4_cstr_same_subnet(const char *a, const char *mask, const char *b);
