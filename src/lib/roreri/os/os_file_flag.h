// Conversions between the ways of writing open flags: flag words, the file
// object's oflag, portable flags, POSIX open flags and Windows-style access
// and creation values.
#pragma once

#include <cstdint>

// Portable open flags (access in the low two bits; 3 counts as read-only).
#define PL_O_RDONLY 0x0u
#define PL_O_WRONLY 0x1u
#define PL_O_RDWR 0x2u
#define PL_O_ACCMODE 0x3u
#define PL_O_CREAT 0x4u
#define PL_O_APPEND 0x8u
#define PL_O_TRUNC 0x10u
#define PL_O_DIRECT 0x20u
#define PL_O_EXCL 0x40u
#define PL_O_NOFOLLOW 0x80u
#define PL_O_NONBLOCK 0x100u
#define PL_O_SYNC 0x200u
#define PL_O_DIRECTORY 0x800u
#define PL_O_CLOEXEC 0x1000u
#define PL_O_LARGEFILE 0x80000u

// Windows-style access mask bits.
#define PL_GENERIC_READ 0x80000000u
#define PL_GENERIC_WRITE 0x40000000u
#define PL_GENERIC_EXECUTE 0x20000000u

// oflag of a list of words split at ",", "." and "-" (case ignored): "rw",
// "readonly", "direct", "sync", "vss".  The text is split in place.
uint32_t os_sflag2pf(char *text);
uint32_t pl_oflag_2_pf(uint32_t pl_flags);
int pl_oflag_2_os(uint32_t pl_flags);
uint32_t os_oflag_2_pl(int os_flags);
uint32_t win_access_2_pf(uint32_t access, uint32_t creation);
