#pragma once
// The program's own socket address: a family, a port and one of three address kinds.
//
// Records are plain values: keep them in your own structures (zero-filled first) and copy them with
// os_ipaddr_copy.  An all-zero record is empty: no family, no port, no address.

#include <cstddef>
#include <cstdint>

#include "roreri/network/ipv4.h"
#include "roreri/network/ipv6.h"
#include "roreri/network/unixaddr.h"

#define OS_IPADDR_CSTR_MAXN 80

// Families.
#define OS_IPADDR_FAMILY_NONE 0
#define OS_IPADDR_FAMILY_IPV4 1
#define OS_IPADDR_FAMILY_IPV6 2
#define OS_IPADDR_FAMILY_UNIX 3

struct os_ipaddr {
    uint8_t family : 7; // 0 none, 1 IPv4, 2 IPv6, 3 unix
    uint8_t has_ip : 1; // the top bit (0x80) of the same byte: the record holds an address
    uint16_t port;      // host byte order; not used for unix addresses
    union {
        os_ipv4 ipv4;
        os_ipv6 ipv6;
        os_unixaddr unixaddr;
    } ip; // valid only when has_ip is 1
};

void os_ipaddr_clear(os_ipaddr *ipaddr);    // family, has_ip and port 0 (the union is left)
void os_ipaddr_ip_clear(os_ipaddr *ipaddr); // has_ip 0; family and port stay
int os_ipaddr_is_empty(const os_ipaddr *ipaddr);
int os_ipaddr_ip_is_empty(const os_ipaddr *ipaddr);
int os_ipaddr_family(const os_ipaddr *ipaddr);
// 1 -> 2 turns the IPv4 address into its IPv4-mapped IPv6 form; a change between unix and an IP family is a hard
// assertion; a record whose family becomes 0 loses its address.
void os_ipaddr_family_set(os_ipaddr *ipaddr, int family);
uint16_t os_ipaddr_port(const os_ipaddr *ipaddr);
void os_ipaddr_port_set(os_ipaddr *ipaddr, uint16_t port);
// Copies src into ipaddr.  When src holds no address, ipaddr takes src's family and port but keeps its own has_ip
// bit and address.
void os_ipaddr_copy(os_ipaddr *ipaddr, const os_ipaddr *copied);
// The IPv4 address of a record with an address; an IPv4-mapped IPv6 record is turned into family 1 in place.
// NULL for other IPv6 addresses, unix addresses and records without an address.
os_ipv4 *os_ipaddr_ipv4(os_ipaddr *ipaddr);
void os_ipaddr_ipv4_set(os_ipaddr *ipaddr, const os_ipv4 *ipv4); // NULL clears has_ip
// The IPv6 address of a record with an address; an IPv4 record is turned into its IPv4-mapped form in place.
// NULL for unix addresses and records without an address.
os_ipv6 *os_ipaddr_ipv6(os_ipaddr *ipaddr);
void os_ipaddr_ipv6_set(os_ipaddr *ipaddr, const os_ipv6 *ipv6);
os_unixaddr *os_ipaddr_unix(os_ipaddr *ipaddr);
void os_ipaddr_unix_set(os_ipaddr *ipaddr, const os_unixaddr *unixaddr);
// Family and address of src (its has_ip and port are not looked at); NULL clears has_ip.
void os_ipaddr_ip_set(os_ipaddr *ipaddr, const os_ipaddr *src);
int os_ipaddr_unix_set_cstr(os_ipaddr *ipaddr, const char *cstr, int abstract);
// Sets the port (0 for family 3), then os_ipaddr_ip_cstr_set.
int os_ipaddr_set(os_ipaddr *ipaddr, const char *cstr, uint16_t port, int family);
// Family 1 dotted IPv4, 2 IPv6, 3 a file-system path, anything else IPv4 then IPv6.  A NULL text sets the family
// and clears has_ip (result 1).  On failure the record is unchanged and the result is 0.
int os_ipaddr_ip_cstr_set(os_ipaddr *ipaddr, const char *cstr, int family);
// Raw network-order bytes: family 1 with 4 bytes or family 2 with 16 (scope 0); the port is kept.  NULL bytes set
// the family and clear has_ip (1).  Other combinations give 0.
int os_ipaddr_ip_bin_set(os_ipaddr *ipaddr, const void *bin, size_t len, int family);
int os_ipaddr_bin_set(os_ipaddr *ipaddr, const void *bin, size_t len, int family);
int os_ipaddr_cstr_is_ipv4(const char *cstr);
int os_ipaddr_cstr_is_ipv6(const char *cstr);

int os_ipaddr_ip_is_any(const os_ipaddr *ipaddr);
int os_ipaddr_ip_is_loopback(const os_ipaddr *ipaddr);
// Addresses equal; an IPv4 record equals the IPv4-mapped IPv6 form of the same address.
int os_ipaddr_ip_is_equal(const os_ipaddr *ipaddr, const os_ipaddr *other);
int os_ipaddr_is_equal(const os_ipaddr *ipaddr, const os_ipaddr *other); // ports too
// The address alone ("0.0.0.0", "::" or an empty text for a record without one).
char *os_ipaddr_ip_cstr(const os_ipaddr *ipaddr, char *data, size_t maxn);
// "a.b.c.d:port", "[ipv6]:port", the path of a unix record, or "0.0.0.0:0" without an address.  data needs at
// least OS_IPADDR_CSTR_MAXN bytes (OS_UNIXADDR_CSTR_MAXN for a unix record).
char *os_ipaddr_cstr(const os_ipaddr *ipaddr, char *data, size_t maxn);
// The host part alone: the dotted IPv4 address, the IPv6 address without brackets, the unix path, or "0.0.0.0"
// without an address.  Same buffer sizes as os_ipaddr_cstr.
char *os_ipaddr_host_cstr(const os_ipaddr *ipaddr, char *data, size_t maxn);
// 1 and the IPv4 value when ipv6 is IPv4-mapped (::ffff:a.b.c.d), else 0.
int os_ipaddr_ipv6_to_ipv4(const os_ipv6 *ipv6, os_ipv4 *ipv4);
