/*
 * Collects the hardware addresses of the network interfaces as 64-bit numbers, by two independent
 * routes. One walks the class directory in sysfs and parses each address text; the other asks the
 * kernel through ioctl calls on a throwaway datagram socket and keeps only interfaces that are up
 * and have an IPv4 address. Both routes pack the six bytes with os_mac_to_u64 and drop values
 * below OS_MAC_MIN before adding them to a vector that the caller then owns.
 */
#include "roreri/os/os_mac.h"

#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "roreri/env/os_malloc.h"
#include "roreri/network/ipv4.h"
#include "roreri/os/os_dir3.h"
#include "roreri/os/os_file3.h"
#include "roreri/os/os_sys_root.h"
#include "roreri/string/str_safe.h"
#include "roreri/os/pl_assert.h"

// MAC numbers below this are never collected (first three bytes zero).
#define OS_MAC_MIN ((uint64_t)1 << 24)

uint64_t os_mac_to_u64(const uint8_t *mac, int n)
{
    if (!mac || n < 6 || n > 8)
        return 0;
    // Each step shifts the earlier bytes up by eight bits, so 00:1a:2b:3c:4d:5e becomes
    // 0x1a2b3c4d5e. Eight bytes fill the result exactly, hence the upper limit on n.
    uint64_t v = 0;
    for (int i = 0; i < n; i++)
        v = (v << 8) | mac[i];
    return v;
}

int os_mac_cstr_set(const char *cstr, uint8_t *out)
{
    unsigned int b[6] = {0, 0, 0, 0, 0, 0};
    int n = 0;
    // Scanning stops at the first part that does not match: "12:34:zz" gives n = 2 and leaves the
    // other four parts at 0. An empty text gives EOF, which is turned into 0 below.
    if (cstr)
        n = sscanf(cstr, "%02x:%02x:%02x:%02x:%02x:%02x", &b[0], &b[1], &b[2], &b[3], &b[4], &b[5]);
    if (n < 0)
        n = 0;
    if (out) {
        for (int i = 0; i < 6; i++)
            out[i] = (uint8_t)b[i];
    }
    return n;
}

pl_vector *os_mac_get_all(void)
{
    char dir_path[4096];
    if (!*os_sys_root_path("/sys/class/net", dir_path, sizeof(dir_path)))
        return nullptr;
    os_dir_ctx *dir = os_opendir(dir_path);
    if (!dir)
        return nullptr;
    pl_vector *macs = u64_vector_new(0);
    if (!macs) {
        os_closedir(dir);
        return nullptr;
    }
    for (os_dirent *e; (e = os_readdir(dir));) {
        if (strcmp(e->name, ".") == 0 || strcmp(e->name, "..") == 0)
            continue;
        char sys_path[4096], path[4096];
        if (str_sprintf_s(sys_path, sizeof(sys_path), "/sys/class/net/%s/address", e->name) >= (int)sizeof(sys_path))
            continue;
        if (!*os_sys_root_path(sys_path, path, sizeof(path)))
            continue;
        // Entries without a readable address file are skipped and do not fail the whole listing.
        char *text = os_cat(path);
        if (!text)
            continue;
        uint8_t mac[6];
        os_mac_cstr_set(text, mac);
        os_free(text);
        uint64_t v = os_mac_to_u64(mac, 6);
        // A text that cannot be parsed has become 0 by now, so this test drops it along with the
        // loopback address.
        if (v >= OS_MAC_MIN)
            u64_vector_push_back(macs, v);
    }
    os_closedir(dir);
    return macs;
}

pl_vector *os_mac_get_all2(void)
{
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return nullptr;
    // room for 16 records of this platform's size
    struct ifreq reqs[16];
    struct ifconf ifc = {};
    // ifc_len carries the buffer's capacity in and the number of bytes filled out, which is why
    // the record count is derived from it after the call.
    ifc.ifc_len = (int)sizeof(reqs);
    ifc.ifc_req = reqs;
    if (ioctl(fd, SIOCGIFCONF, &ifc) != 0) {
        PAL_LOG(LOG2_VERB | LOG_F_ERRNO, "ioctl: SIOCGIFCONF error: ");
        close(fd);
        return nullptr;
    }
    int n = ifc.ifc_len / (int)sizeof(struct ifreq);
    if (n <= 0) {
        close(fd);
        return nullptr;
    }
    PAL_VERB("interface num is intrface=%d\n", n);
    pl_vector *macs = u64_vector_new(0);
    if (!macs) {
        close(fd);
        return nullptr;
    }
    // The kernel lists addresses rather than devices, so an interface with several IPv4 addresses
    // can add its MAC more than once.
    for (int i = n - 1; i >= 0; i--) {
        struct ifreq req;
        // The answers of the ioctl calls below share one union inside req, so each call overwrites
        // the previous answer. Flags and address must be used before the next call; the name lies
        // outside the union and stays valid as the key.
        memset(&req, 0, sizeof(req));
        memcpy(req.ifr_name, reqs[i].ifr_name, sizeof(req.ifr_name));
        req.ifr_name[sizeof(req.ifr_name) - 1] = '\0';
        const char *name = req.ifr_name;
        PAL_VERB("net device %s\n", name);
        if (ioctl(fd, SIOCGIFFLAGS, &req) != 0) {
            PAL_LOG(LOG2_VERB | LOG_F_ERRNO, "ioctl %s SIOCGIFFLAGS error: ", name);
            continue;
        }
        if (!(req.ifr_flags & IFF_UP)) {
            PAL_VERB("interface status is DOWN\n");
            continue;
        }
        PAL_VERB("interface status is UP\n");
        if (ioctl(fd, SIOCGIFADDR, &req) != 0) {
            PAL_LOG(LOG2_VERB | LOG_F_ERRNO, "ioctl %s SIOCGIFADDR error: ", name);
            continue;
        }
        os_ipv4 ip;
        ip.addr = ((const struct sockaddr_in *)&req.ifr_addr)->sin_addr.s_addr;
        char ip_text[OS_IPV4_CSTR_MAXN];
        PAL_VERB("ip=%s\n", os_ipv4_cstr(&ip, ip_text, sizeof(ip_text)));
        if (ioctl(fd, SIOCGIFHWADDR, &req) != 0) {
            PAL_LOG(LOG2_VERB | LOG_F_ERRNO, "ioctl %s SIOCGIFHWADDR error: ", name);
            continue;
        }
        // hw points into req, so the bytes must be packed before req is used again.
        const uint8_t *hw = (const uint8_t *)req.ifr_hwaddr.sa_data;
        PAL_VERB("%02x:%02x:%02x:%02x:%02x:%02x\n", hw[0], hw[1], hw[2], hw[3], hw[4], hw[5]);
        uint64_t mac = os_mac_to_u64(hw, 6);
        if (mac >= OS_MAC_MIN)
            u64_vector_push_back(macs, mac);
    }
    close(fd);
    return macs;
}
