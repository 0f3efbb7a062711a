// Name resolution into os_ipaddr records.
#include <netdb.h>

#include <cstdio>

#include "roreri/os/os_socket.h"
#include "roreri/os/pl_assert.h"

// Translates between host names and address records through the system resolver. The forward call
// uses the record both ways: its family and port steer the query, then the first answer is saved
// into it. The reverse call builds a socket address from the record and writes the host name into
// the caller's buffer.
int os_addrinfo_addr(const char *name, os_ipaddr *addr)
{
    PAL_CHK_ASSERT(name && addr, 0);
    struct addrinfo hints = {};
    hints.ai_family = addr->family == OS_IPADDR_FAMILY_IPV4   ? AF_INET
                      : addr->family == OS_IPADDR_FAMILY_IPV6 ? AF_INET6
                                                              : AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    char service[16];
    if (addr->port)
        snprintf(service, sizeof(service), "%u", (unsigned)addr->port);
    struct addrinfo *answer = nullptr;
    if (getaddrinfo(name, addr->port ? service : nullptr, &hints, &answer) != 0)
        return 0;
    int r = 0;
    if (!(answer && answer->ai_addr)) {
        PAL_ERR("expr[%s]: chk_assert failed\n", "answer && answer->ai_addr");
        pl_dump_stack();
    } else {
        r = os_sockaddr_save(addr, answer->ai_addr) > 0;
    }
    if (answer)
        freeaddrinfo(answer);
    return r;
}

char *os_addrinfo_name(const os_ipaddr *addr, char *name, size_t maxn)
{
    PAL_CHK_ASSERT(addr && name && maxn, nullptr);
    alignas(struct sockaddr_storage) uint8_t sa[OS_SOCKADDR_SIZE];
    int saddrlen = os_sockaddr_load(sa, addr);
    PAL_CHK_ASSERT(saddrlen, nullptr);
    // NI_NAMEREQD makes an address without a name fail; otherwise its numeric text would come back
    // as the name.
    if (getnameinfo((struct sockaddr *)sa, (socklen_t)saddrlen, name, (socklen_t)maxn, nullptr, 0, NI_NAMEREQD) != 0)
        return nullptr;
    return name;
}
