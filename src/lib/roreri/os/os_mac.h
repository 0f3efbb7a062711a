#pragma once
// Hardware (MAC) addresses of the machine's network interfaces.
//
// A MAC address as a number: the six bytes read big-endian into the low 48 bits of a uint64_t (first byte most
// significant, top 16 bits zero).  Values below 2^24 (first three bytes zero, e.g. the loopback interface's
// all-zero address) are never collected by the listers.

#include <cstddef>
#include <cstdint>

// Big-endian number of 6 to 8 bytes; 0 for any other count (or a null pointer).
uint64_t os_mac_to_u64(const uint8_t *mac, int n);

// Reads "xx:xx:xx:xx:xx:xx" (hexadecimal, the C library's scanner) into out[6]; parts that cannot be read are 0.
// Returns the number of parts read (0 to 6).
int os_mac_cstr_set(const char *cstr, uint8_t *out);
