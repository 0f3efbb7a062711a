#include "roreri/os/os_adapter.h"

#include <ifaddrs.h>
#include <netdb.h>
#include <sys/socket.h>

#include <cstdio>
#include <string_view>

#include "roreri/network/ipaddr.h"
#include "roreri/os/pl_assert.h"
#include "roreri/string/str_safe.h"

static bool host_text(const struct ifaddrs *ifa, char *host, size_t size)
{
    // Whatever is not AF_INET gets the IPv6 length, so callers must filter the family and a null
    // ifa_addr first.
    socklen_t len = ifa->ifa_addr->sa_family == AF_INET ? sizeof(struct sockaddr_in) : sizeof(struct sockaddr_in6);
    int r = getnameinfo(ifa->ifa_addr, len, host, (socklen_t)size, nullptr, 0, NI_NUMERICHOST);
    if (r != 0) {
        PAL_ERR("getnameinfo() failed: %s\n", gai_strerror(r));
        return false;
    }
    return true;
}

int os_adapter_get_active_ip(char *buf, size_t size)
{
    // Emptied up front, so a caller that gets -1 finds an empty string and not old bytes.
    if (buf && size)
        buf[0] = '\0';
    struct ifaddrs *list = nullptr;
    if (getifaddrs(&list) != 0) {
        PAL_LOG(LOG2_ERR | LOG_F_ERRNO, "getifaddrs error: ");
        return -1;
    }
    int r = -1;
    for (struct ifaddrs *ifa = list; ifa; ifa = ifa->ifa_next) {
        // ifa_addr can be null for an interface without an address, so it is tested before
        // sa_family is read.
        if (!ifa->ifa_addr || (ifa->ifa_addr->sa_family != AF_INET && ifa->ifa_addr->sa_family != AF_INET6))
            continue;
        char host[255];
        if (!host_text(ifa, host, sizeof(host)))
            continue;
        if (std::string_view(host) != "127.0.0.1" && os_ipaddr_cstr_is_ipv4(host)) {
            str_safecopy(buf, size, host);
            r = 0;
            break;
        }
    }
    freeifaddrs(list);
    return r;
}

int os_adapter_show(void)
{
    struct ifaddrs *list = nullptr;
    if (getifaddrs(&list) != 0) {
        PAL_LOG(LOG2_ERR | LOG_F_ERRNO, "getifaddrs error: ");
        return -1;
    }
    for (struct ifaddrs *ifa = list; ifa; ifa = ifa->ifa_next) {
        if (!ifa->ifa_addr)
            continue;
        int family = ifa->ifa_addr->sa_family;
        const char *name = family == AF_PACKET ? "AF_PACKET" : family == AF_INET ? "AF_INET"
                                                           : family == AF_INET6 ? "AF_INET6"
                                                                                : "???";
        printf("%-8s %s (%d)\n", ifa->ifa_name, name, family);
        if (family == AF_INET || family == AF_INET6) {
            char host[255];
            if (host_text(ifa, host, sizeof(host)))
                printf("\t\taddress: <%s>\n", host);
        }
    }
    freeifaddrs(list);
    return 0;
}
