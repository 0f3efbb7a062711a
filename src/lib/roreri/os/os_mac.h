#pragma once
// Hardware (MAC) addresses of the machine's network interfaces.
//
// A MAC address as a number: the six bytes read big-endian into the low 48 bits of a uint64_t (first byte most
// significant, top 16 bits zero).  Values below 2^24 (first three bytes zero, e.g. the loopback interface's
// all-zero address) are never collected by the listers.

#include <cstddef>
#include <cstdint>

#include "roreri/basic/pl_vector.h"

// Big-endian number of 6 to 8 bytes; 0 for any other count (or a null pointer).
uint64_t os_mac_to_u64(const uint8_t *mac, int n);

// Reads "xx:xx:xx:xx:xx:xx" (hexadecimal, the C library's scanner) into out[6]; parts that cannot be read are 0.
// Returns the number of parts read (0 to 6).
int os_mac_cstr_set(const char *cstr, uint8_t *out);

// The MACs found under the system's network class directory (/sys/class/net/<name>/address, read below the
// /sys root prefix), in directory order, as a u64 array the caller frees; NULL when the directory cannot be read.
pl_vector *os_mac_get_all(void);

// The MACs of the interfaces that are up and carry an IPv4 address (the system's interface list, at most 16
// records, walked from the last record to the first), as a u64 array the caller frees; NULL when the list cannot
// be read or is empty.
pl_vector *os_mac_get_all2(void);
