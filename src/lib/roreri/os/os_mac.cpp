#include "roreri/os/os_mac.h"

#include <cstdio>

uint64_t os_mac_to_u64(const uint8_t *mac, int n)
{
    if (!mac || n < 6 || n > 8)
        return 0;
    uint64_t v = 0;
    for (int i = 0; i < n; i++)
        v = (v << 8) | mac[i];
    return v;
}

int os_mac_cstr_set(const char *cstr, uint8_t *out)
{
    unsigned int b[6] = {0, 0, 0, 0, 0, 0};
    int n = 0;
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
