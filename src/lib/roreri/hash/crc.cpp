/*
 * Builds the four lookup tables at compile time and then folds input into the checksum one byte at
 * a time, each byte choosing a table entry that stands for eight single-bit steps. The running
 * value is the only state of the memory forms; the text form adds a per-thread buffer, and the
 * file form feeds hash_crc32 from a heap buffer, passing each result into the next call.
 */
#include "roreri/hash/crc.h"


#include <array>
#include <cerrno>
#include <cstdio>

#include "roreri/env/os_malloc.h"
#include "roreri/os/os_file2.h"
#include "roreri/os/pl_assert.h"

namespace {

constexpr std::array<uint8_t, 256> make_crc8_tab() {
    std::array<uint8_t, 256> t{};
    for (unsigned i = 0; i < 256; i++) {
        unsigned r = i;
        // Bits pushed above bit 7 are not tested again and vanish in the cast to uint8_t.
        for (int k = 0; k < 8; k++) r = (r & 0x80) ? ((r << 1) ^ 0x07) : (r << 1);
        t[i] = (uint8_t)r;
    }
    return t;
}

// Most-significant-bit-first table of 0x8005 with the two bytes of every
// entry exchanged.
constexpr std::array<uint16_t, 256> make_crc16_tab() {
    std::array<uint16_t, 256> t{};
    for (unsigned i = 0; i < 256; i++) {
        unsigned r = i << 8;
        for (int k = 0; k < 8; k++) r = (r & 0x8000) ? ((r << 1) ^ 0x8005) : (r << 1);
        r &= 0xffff;
        // Entry 1 is 0x8005 before the exchange and 0x0580 after it, which the static_assert below
        // checks. With the bytes exchanged, hash_crc16 can shift right although the table is built
        // most significant bit first.
        t[i] = (uint16_t)(((r & 0xff) << 8) | (r >> 8));
    }
    return t;
}

constexpr std::array<uint32_t, 256> make_crc32_tab() {
    std::array<uint32_t, 256> t{};
    for (uint32_t i = 0; i < 256; i++) {
        uint32_t r = i;
        for (int k = 0; k < 8; k++) r = (r & 1) ? ((r >> 1) ^ 0xEDB88320u) : (r >> 1);
        t[i] = r;
    }
    return t;
}

constexpr std::array<uint64_t, 256> make_crc64_tab() {
    std::array<uint64_t, 256> t{};
    for (uint64_t i = 0; i < 256; i++) {
        uint64_t r = i;
        for (int k = 0; k < 8; k++) r = (r & 1) ? ((r >> 1) ^ 0x95AC9329AC4BC9B5ull) : (r >> 1);
        t[i] = r;
    }
    return t;
}

constexpr auto crc8_tab = make_crc8_tab();
constexpr auto crc16_tab = make_crc16_tab();
constexpr auto crc32_tab = make_crc32_tab();
constexpr auto crc64_tab = make_crc64_tab();

static_assert(crc16_tab[1] == 0x0580 && crc16_tab[2] == 0x0F80 && crc16_tab[3] == 0x0A00 && crc16_tab[4] == 0x1B80);

constexpr size_t CRC_FILE_BUF = 2097152;

}  // namespace

uint8_t hash_crc8(const void *data, size_t len, uint8_t crc) {
    PAL_CHK_ASSERT(data, 0);
    const uint8_t *p = static_cast<const uint8_t *>(data);
    for (size_t i = 0; i < len; i++) crc = crc8_tab[crc ^ p[i]];
    return crc;
}

uint16_t hash_crc16(const void *data, size_t len, uint32_t crc) {
    const uint8_t *p = static_cast<const uint8_t *>(data);
    uint32_t r = crc;
    for (size_t i = 0; i < len; i++) r = crc16_tab[(r ^ p[i]) & 0xff] ^ (r >> 8);
    return (uint16_t)(r & 0xffff);
}

uint32_t hash_crc32(const void *data, size_t len, uint32_t crc) {
    const uint8_t *p = static_cast<const uint8_t *>(data);
    // The inversion here undoes the one at the previous call's return, so pieces chain as one run,
    // and zero length gives crc back.
    uint32_t r = ~crc;
    for (size_t i = 0; i < len; i++) r = (r >> 8) ^ crc32_tab[(r ^ p[i]) & 0xff];
    return ~r;
}

uint64_t hash_crc64(const void *data, size_t len, uint64_t crc) {
    const uint8_t *p = static_cast<const uint8_t *>(data);
    uint64_t r = crc;
    for (size_t i = 0; i < len; i++) r = crc64_tab[(r ^ p[i]) & 0xff] ^ (r >> 8);
    return r;
}

const char *hash_crc32_str(const void *data, size_t len) {
    // Room for eight hex digits and the terminator; shorter values are not padded with zeros.
    static thread_local char buf[9];
    snprintf(buf, sizeof(buf), "%x", (unsigned)hash_crc32(data, len, 0));
    return buf;
}

int hash_crc32_file(const char *path, uint32_t *crc) {
    os_file_ctx *f = os_file_open(path, OS_FILE_RDONLY);
    if (!f) return -1;
    uint8_t *buf = static_cast<uint8_t *>(os_malloc(CRC_FILE_BUF));
    if (!buf) {
        os_file_close(f);
        return -1;
    }
    *crc = 0;
    int64_t n;
    for (;;) {
        n = os_file_read(f, buf, CRC_FILE_BUF);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        *crc = hash_crc32(buf, (size_t)n, *crc);
        // A short read is taken as the end of the file; a file of exactly 2097152 bytes needs a
        // second read, which gives 0.
        if ((size_t)n != CRC_FILE_BUF) break;
    }
    os_file_close(f);
    os_free(buf);
    return n < 0 ? -1 : 0;
}
