// Conversions between os_ipaddr records and the system's socket addresses.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/un.h>

#include <cstring>

#include "roreri/os/os_socket.h"
#include "roreri/os/os_socket_fd.h"
#include "roreri/os/pl_assert.h"

// Translates IPv4, IPv6 and Unix socket addresses between os_ipaddr and the system structures.
// os_sockaddr_save clears its record and then goes by sa_family, while os_sockaddr_load zeroes its
// buffer and goes by the record's family; each returns the size of the structure it handled. Ports
// change between network and host order, but the IPv4 address is copied as it stands. The buffer
// given to os_sockaddr_load must hold OS_SOCKADDR_SIZE bytes, whatever the family.
static_assert(sizeof(struct sockaddr_in6) <= OS_SOCKADDR_SIZE && sizeof(struct sockaddr_un) <= OS_SOCKADDR_SIZE,
              "system socket addresses fit the buffer");

// Scope ids belong to link-local and link-local multicast addresses only.
static bool ipv6_scoped(const uint8_t *a)
{
    // The first test covers fe80 to febf: 0xbf & 0xc0 is 0x80, but 0xc0 & 0xc0 is not. In the
    // second, the upper half of the byte holds flags, so ff02 and ff12 both match.
    return (a[0] == 0xfe && (a[1] & 0xc0) == 0x80) || (a[0] == 0xff && (a[1] & 0x0f) == 2);
}

int os_sockaddr_save(os_ipaddr *ipaddr, const struct sockaddr *saddr)
{
    PAL_CHK_ASSERT(ipaddr && saddr, 0);
    os_ipaddr_clear(ipaddr);
    switch (saddr->sa_family) {
    case AF_INET: {
        const struct sockaddr_in *addr4 = (const struct sockaddr_in *)saddr;
        os_ipv4 v4;
        v4.addr = addr4->sin_addr.s_addr;
        os_ipaddr_ipv4_set(ipaddr, &v4);
        ipaddr->port = ntohs(addr4->sin_port);
        return (int)sizeof(struct sockaddr_in);
    }
    case AF_INET6: {
        const struct sockaddr_in6 *addr6 = (const struct sockaddr_in6 *)saddr;
        os_ipv6 v6;
        memcpy(v6.addr, &addr6->sin6_addr, 16);
        // Other addresses get scope 0, so a leftover id does not enter the record.
        v6.scope = ipv6_scoped(v6.addr) ? addr6->sin6_scope_id : 0;
        os_ipaddr_ipv6_set(ipaddr, &v6);
        ipaddr->port = ntohs(addr6->sin6_port);
        return (int)sizeof(struct sockaddr_in6);
    }
    case AF_UNIX: {
        const struct sockaddr_un *addru = (const struct sockaddr_un *)saddr;
        os_unixaddr u = {};
        // A leading zero byte marks an abstract name, which is stored without that byte: "\0foo"
        // becomes "foo" with abstract set.
        if (addru->sun_path[0] == '\0') {
            size_t n = strnlen(addru->sun_path + 1, sizeof(addru->sun_path) - 1);
            PAL_CHK_ASSERT(n < sizeof(addru->sun_path) - 1, 0);
            u.abstract = 1;
            memcpy(u.path, addru->sun_path + 1, n);
        } else {
            size_t n = strnlen(addru->sun_path, sizeof(addru->sun_path));
            // strnlen returns the full size when it finds no zero byte, so an unterminated path is
            // refused.
            PAL_CHK_ASSERT(n < sizeof(addru->sun_path), 0);
            memcpy(u.path, addru->sun_path, n);
        }
        os_ipaddr_unix_set(ipaddr, &u);
        return (int)sizeof(struct sockaddr_un);
    }
    default:
        PAL_ASSERT(0);
        return 0;
    }
}

int os_sockaddr_save_len(os_ipaddr *ipaddr, const struct sockaddr *saddr, socklen_t len)
{
    // A length of 0 means the system supplied no address, so saddr is not looked at here.
    if (len == 0) {
        PAL_CHK_ASSERT(ipaddr, 0);
        os_ipaddr_clear(ipaddr);
        return 0;
    }
    return os_sockaddr_save(ipaddr, saddr);
}

int os_sockaddr_load(void *saddr, const os_ipaddr *ipaddr)
{
    PAL_CHK_ASSERT(saddr && ipaddr, 0);
    // The branches rely on these zeros: they are the wildcard address, the end of a path and the
    // byte in front of an abstract name.
    memset(saddr, 0, OS_SOCKADDR_SIZE);
    switch (ipaddr->family) {
    case OS_IPADDR_FAMILY_IPV6: {
        struct sockaddr_in6 *addr6 = (struct sockaddr_in6 *)saddr;
        addr6->sin6_family = AF_INET6;
        addr6->sin6_port = htons(ipaddr->port);
        if (!os_ipaddr_ip_is_any(ipaddr)) {
            memcpy(&addr6->sin6_addr, ipaddr->ip.ipv6.addr, 16);
            if (ipv6_scoped(ipaddr->ip.ipv6.addr))
                addr6->sin6_scope_id = ipaddr->ip.ipv6.scope;
        }
        return (int)sizeof(struct sockaddr_in6);
    }
    case OS_IPADDR_FAMILY_IPV4: {
        struct sockaddr_in *addr4 = (struct sockaddr_in *)saddr;
        addr4->sin_family = AF_INET;
        addr4->sin_port = htons(ipaddr->port);
        if (!os_ipaddr_ip_is_any(ipaddr))
            addr4->sin_addr.s_addr = ipaddr->ip.ipv4.addr;
        return (int)sizeof(struct sockaddr_in);
    }
    case OS_IPADDR_FAMILY_UNIX: {
        struct sockaddr_un *addru = (struct sockaddr_un *)saddr;
        addru->sun_family = AF_UNIX;
        const os_unixaddr *u = &ipaddr->ip.unixaddr;
        if (ipaddr->has_ip) {
            size_t n = strnlen(u->path, sizeof(u->path));
            if (u->abstract) {
                // The leading zero byte costs one place: with the 108 bytes of Linux, an abstract
                // name may have 106 characters and a path 107.
                PAL_CHK_ASSERT(n < sizeof(addru->sun_path) - 1, 0);
                memcpy(addru->sun_path + 1, u->path, n);
            } else {
                PAL_CHK_ASSERT(n < sizeof(addru->sun_path), 0);
                memcpy(addru->sun_path, u->path, n);
            }
        }
        // The kernel counts every byte of the given length as part of an abstract name, padding
        // included, so both ends have to use this full size.
        return (int)sizeof(struct sockaddr_un);
    }
    default:
        PAL_ASSERT(0);
        return 0;
    }
}
