#pragma once
// The machine's network interfaces.

#include <cstddef>

// The first interface address (in the system's list order) that is a dotted IPv4 address other than
// "127.0.0.1", copied into buf.  0, or -1 with an empty buffer when there is none.  Interfaces that are down are
// not skipped; IPv6 addresses never qualify.
int os_adapter_get_active_ip(char *buf, size_t size);
// Prints every interface address on standard output.  0, or -1.
int os_adapter_show(void);
