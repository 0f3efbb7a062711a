// Table-driven CRCs of 8, 16, 32 and 64 bits.  Each continues from the value
// it is given, so the CRC of several pieces is computed by passing each
// result into the next call (start with 0).
#pragma once

#include <cstddef>
#include <cstdint>

// Polynomial 0x07, most significant bit first, no final xor (CRC-8/SMBUS).
// NULL data is a checking assertion and gives 0.
uint8_t hash_crc8(const void *data, size_t len, uint8_t crc);
// r = T[(r ^ b) & 0xff] ^ (r >> 8) over the byte-swapped entries of the
// most-significant-bit-first table of 0x8005; the result is r & 0xffff.
uint16_t hash_crc16(const void *data, size_t len, uint32_t crc);
// The CRC-32 of zlib.
uint32_t hash_crc32(const void *data, size_t len, uint32_t crc);
// Reflected 0x95AC9329AC4BC9B5 without inversion (CRC-64/REDIS).
uint64_t hash_crc64(const void *data, size_t len, uint64_t crc);

// The CRC-32 started at 0 as "%x" in a buffer of the calling thread that
// the next call overwrites.
const char *hash_crc32_str(const void *data, size_t len);
// The CRC-32 of a whole file into *crc; 0, or -1 when the file cannot be
// opened or a read fails (*crc then holds the CRC of what was read).
int hash_crc32_file(const char *path, uint32_t *crc);
