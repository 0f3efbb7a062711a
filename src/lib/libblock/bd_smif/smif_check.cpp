// Checks of image files beside the format libraries; see smif_check.h.
#include "libblock/bd_smif/smif_check.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "roreri/env/os_malloc.h"

namespace {

uint32_t be32(const uint8_t *p)
{
    return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | (uint32_t)p[3];
}

uint64_t be64(const uint8_t *p) { return (uint64_t)be32(p) << 32 | be32(p + 4); }

// Whether len bytes at off lie wholly within a file of size bytes.
bool within(uint64_t off, uint64_t len, uint64_t size) { return off <= size && len <= size - off; }

constexpr size_t k_vhd_footer = 512;
constexpr size_t k_vhd_dyn_header = 1024;
constexpr size_t k_vhd_sum_at = 64;
constexpr size_t k_vhd_dyn_sum_at = 36;
constexpr uint32_t k_vhd_dynamic = 3;
constexpr uint32_t k_vhd_differencing = 4;

// The checksum of one VHD record read from the file; 0, or -1 with why.
int vhd_record_ok(const uint8_t *rec, size_t len, size_t sum_at, const char *name, uint64_t at, char *why,
                  size_t why_size)
{
    const uint32_t stored = be32(rec + sum_at);
    const uint32_t sum = smif_vhd_checksum(rec, len, sum_at);
    if (stored == sum) return 0;
    snprintf(why, why_size, "VHD %s at offset %llu has a wrong checksum (0x%08x, computed 0x%08x)", name,
             (unsigned long long)at, stored, sum);
    return -1;
}

constexpr uint64_t k_vhdx_header_at[2] = {64 * 1024, 128 * 1024};
constexpr size_t k_vhdx_header = 4096;

// CRC-32C (Castagnoli, reflected), as VHDX stores it.
uint32_t crc32c(const uint8_t *p, size_t n)
{
    uint32_t crc = 0xFFFFFFFFu;
    for (size_t i = 0; i < n; i++) {
        crc ^= p[i];
        for (int k = 0; k < 8; k++) crc = (crc >> 1) ^ (0x82F63B78u & (0u - (crc & 1u)));
    }
    return ~crc;
}

// A VHDX file keeps two headers and uses one whose checksum holds; the
// library takes the file even when neither does.  0, or -1 with why.
int vhdx_check(uint64_t file_size, smif_read_fn read, void *ctx, char *why, size_t why_size)
{
    uint8_t h[k_vhdx_header];
    for (uint64_t at : k_vhdx_header_at) {
        if (!within(at, sizeof(h), file_size) || read(ctx, at, h, sizeof(h)) != 0) continue;
        const uint32_t stored = (uint32_t)h[4] | (uint32_t)h[5] << 8 | (uint32_t)h[6] << 16 | (uint32_t)h[7] << 24;
        memset(h + 4, 0, 4);
        if (memcmp(h, "head", 4) == 0 && crc32c(h, sizeof(h)) == stored) return 0;
    }
    snprintf(why, why_size, "VHDX headers at offsets %llu and %llu both have a wrong signature or checksum",
             (unsigned long long)k_vhdx_header_at[0], (unsigned long long)k_vhdx_header_at[1]);
    return -1;
}

constexpr uint8_t k_qcow_magic[4] = {'Q', 'F', 'I', 0xfb};
constexpr uint64_t k_qcow_offset_mask = 0x00fffffffffffe00ull;  // bits 9-55 of v2 and v3 entries
constexpr uint64_t k_qcow2_compressed = 1ull << 62;
constexpr uint64_t k_qcow1_compressed = 1ull << 63;
constexpr uint64_t k_qcow_external_data = 1ull << 2;  // incompatible feature bits
constexpr uint64_t k_qcow_extended_l2 = 1ull << 4;
constexpr uint8_t k_state_unread = 0;
constexpr uint8_t k_state_within = 1;
constexpr uint8_t k_state_table_outside = 2;
constexpr uint8_t k_state_some_outside = 3;
constexpr size_t k_read_piece = 1u << 20;

int qcow_fail(char *why, size_t why_size, const char *fmt, ...) __attribute__((format(printf, 3, 4)));
int qcow_fail(char *why, size_t why_size, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(why, why_size, fmt, ap);
    va_end(ap);
    return -1;
}

uint64_t cluster_size(const smif_qcow_layout &l) { return 1ull << l.cluster_bits; }
uint64_t l2_entries(const smif_qcow_layout &l) { return 1ull << l.l2_bits; }
uint64_t l2_bytes(const smif_qcow_layout &l) { return l2_entries(l) * l.l2_entry_size; }
uint64_t l1_span(const smif_qcow_layout &l) { return 1ull << (l.cluster_bits + l.l2_bits); }

uint64_t l2_offset_of(const smif_qcow_layout &l, uint64_t entry)
{
    return l.version == 1 ? entry : entry & k_qcow_offset_mask;
}

// The host offset of a data cluster's entry; 0 for an unallocated or a
// compressed cluster (the library's).
uint64_t cluster_offset_of(const smif_qcow_layout &l, uint64_t entry)
{
    if (l.version == 1) return (entry & k_qcow1_compressed) ? 0 : entry;
    return (entry & k_qcow2_compressed) ? 0 : entry & k_qcow_offset_mask;
}

// Reads an L2 table and sets the state of L1 entry i; 0, or -2.
int qcow_load_table(smif_qcow_check *c, uint64_t i)
{
    const smif_qcow_layout &l = c->lay;
    const uint64_t at = l2_offset_of(l, c->l1[i]);
    if (at == 0) {
        c->state[i] = k_state_within;
        return 0;
    }
    const uint64_t bytes = l2_bytes(l);
    if (!within(at, bytes, l.file_size)) {
        c->state[i] = k_state_table_outside;
        return 0;
    }
    auto *table = static_cast<uint8_t *>(os_malloc(bytes));
    if (!table) return -2;
    if (c->read(c->ctx, at, table, bytes) != 0) {
        os_free(table);
        return -2;
    }
    // entries past the end of the virtual disk are never followed
    const uint64_t first = i * l2_entries(l);
    const uint64_t rest = l.size - first * cluster_size(l);
    const uint64_t left = (rest >> l.cluster_bits) + ((rest & (cluster_size(l) - 1)) != 0);
    const uint64_t n = left < l2_entries(l) ? left : l2_entries(l);
    uint8_t *bits = nullptr;
    for (uint64_t k = 0; k < n; k++) {
        const uint64_t host = cluster_offset_of(l, be64(table + k * l.l2_entry_size));
        if (host == 0 || within(host, cluster_size(l), l.file_size)) continue;
        if (!bits) {
            bits = static_cast<uint8_t *>(os_malloc0(l2_entries(l) / 8 + 1));
            if (!bits) {
                os_free(table);
                return -2;
            }
        }
        bits[k / 8] |= (uint8_t)(1u << (k % 8));
    }
    os_free(table);
    if (!bits) {
        c->state[i] = k_state_within;
        return 0;
    }
    if (!c->bad) {
        c->bad = static_cast<uint8_t **>(os_malloc0(c->lay.l1_used * sizeof(uint8_t *)));
        if (!c->bad) {
            os_free(bits);
            return -2;
        }
    }
    c->bad[i] = bits;
    c->state[i] = k_state_some_outside;
    return 0;
}

}  // namespace

bool smif_sectors_meet(uint64_t start, uint64_t count, uint32_t bps, uint64_t off, uint64_t len)
{
    if (count == 0 || len == 0) return false;
    using u128 = unsigned __int128;
    const u128 a = (u128)start * bps;
    const u128 b = a + (u128)count * bps;
    return (u128)off < b && a < (u128)off + len;
}

uint32_t smif_vhd_checksum(const uint8_t *rec, size_t len, size_t sum_at)
{
    uint32_t sum = 0;
    for (size_t i = 0; i < len; i++)
        if (i < sum_at || i >= sum_at + 4) sum += rec[i];
    return ~sum;
}

int smif_vhd_check(uint64_t file_size, smif_read_fn read, void *ctx, char *why, size_t why_size)
{
    uint8_t head[8];
    if (file_size >= sizeof(head) && read(ctx, 0, head, sizeof(head)) == 0 && memcmp(head, "vhdxfile", 8) == 0)
        return vhdx_check(file_size, read, ctx, why, why_size);
    uint8_t footer[k_vhd_footer];
    if (file_size < k_vhd_footer) return 0;
    const uint64_t at = file_size - k_vhd_footer;
    if (read(ctx, at, footer, sizeof(footer)) != 0 || memcmp(footer, "conectix", 8) != 0) return 0;
    if (vhd_record_ok(footer, sizeof(footer), k_vhd_sum_at, "footer", at, why, why_size) != 0) return -1;
    const uint32_t type = be32(footer + 60);
    if (type != k_vhd_dynamic && type != k_vhd_differencing) return 0;
    // the copy at the start is the one other readers take
    uint8_t copy[k_vhd_footer];
    if (at >= k_vhd_footer && read(ctx, 0, copy, sizeof(copy)) == 0 && memcmp(copy, "conectix", 8) == 0 &&
        vhd_record_ok(copy, sizeof(copy), k_vhd_sum_at, "footer copy", 0, why, why_size) != 0)
        return -1;
    const uint64_t dyn = be64(footer + 16);
    uint8_t header[k_vhd_dyn_header];
    if (!within(dyn, sizeof(header), file_size) || read(ctx, dyn, header, sizeof(header)) != 0) {
        snprintf(why, why_size, "VHD dynamic disk header at offset %llu lies outside the file (%llu bytes)",
                 (unsigned long long)dyn, (unsigned long long)file_size);
        return -1;
    }
    return vhd_record_ok(header, sizeof(header), k_vhd_dyn_sum_at, "dynamic disk header", dyn, why, why_size);
}

int smif_qcow_parse(const uint8_t *head, size_t len, uint64_t file_size, smif_qcow_layout *out, char *why,
                    size_t why_size)
{
    using ull = unsigned long long;
    smif_qcow_layout l = {};
    l.file_size = file_size;
    if (len < 48 || memcmp(head, k_qcow_magic, 4) != 0) return qcow_fail(why, why_size, "no QCOW header");
    l.version = be32(head + 4);
    const bool backing = be64(head + 8) != 0;
    uint64_t head_len = 48;
    if (l.version == 1) {
        l.size = be64(head + 24);
        l.cluster_bits = head[32];
        l.l2_bits = head[33];
        l.l2_entry_size = 8;
        l.l1_offset = be64(head + 40);
        if (l.cluster_bits < 9 || l.cluster_bits > 16 || l.l2_bits < 6 || l.l2_bits > 13)
            return qcow_fail(why, why_size, "QCOW cluster bits %u or L2 bits %u out of range", l.cluster_bits,
                             l.l2_bits);
    } else if (l.version == 2 || l.version == 3) {
        head_len = 72;
        if (len < head_len) return qcow_fail(why, why_size, "QCOW header cut at %zu bytes", len);
        l.cluster_bits = be32(head + 20);
        l.size = be64(head + 24);
        l.l1_size = be32(head + 36);
        l.l1_offset = be64(head + 40);
        l.l2_entry_size = 8;
        uint64_t incompatible = 0;
        if (l.version == 3) {
            if (len < 104) return qcow_fail(why, why_size, "QCOW header cut at %zu bytes", len);
            incompatible = be64(head + 72);
            head_len = be32(head + 100);
            if (head_len < 104) return qcow_fail(why, why_size, "QCOW header length %llu is too small", (ull)head_len);
        }
        if (l.cluster_bits < 9 || l.cluster_bits > 21)
            return qcow_fail(why, why_size, "QCOW cluster bits %u out of range", l.cluster_bits);
        if (incompatible & k_qcow_extended_l2) l.l2_entry_size = 16;
        l.l2_bits = l.cluster_bits - (l.l2_entry_size == 16 ? 4 : 3);
        if (incompatible & k_qcow_external_data) l.unchecked = true;
    } else {
        return qcow_fail(why, why_size, "QCOW version %u is not supported", l.version);
    }
    if (backing) l.unchecked = true;
    if (file_size < head_len)
        return qcow_fail(why, why_size, "QCOW file of %llu bytes is shorter than its header (%llu bytes)",
                         (ull)file_size, (ull)head_len);
    const uint64_t span = l1_span(l);
    l.l1_used = l.size / span + (l.size % span != 0);
    if (l.version == 1) l.l1_size = l.l1_used;
    if (l.l1_size < l.l1_used)
        return qcow_fail(why, why_size, "QCOW L1 table of %llu entries is too small for %llu", (ull)l.l1_size,
                         (ull)l.l1_used);
    if (!l.unchecked && (l.l1_size > file_size / 8 || !within(l.l1_offset, l.l1_size * 8, file_size)))
        return qcow_fail(why, why_size, "QCOW L1 table at offset %llu (%llu entries) lies outside the file (%llu bytes)",
                         (ull)l.l1_offset, (ull)l.l1_size, (ull)file_size);
    *out = l;
    return 0;
}

int smif_qcow_check_init(smif_qcow_check *c, const uint8_t *head, size_t len, uint64_t file_size, smif_read_fn read,
                         void *ctx, char *why, size_t why_size)
{
    memset(c, 0, sizeof(*c));
    if (smif_qcow_parse(head, len, file_size, &c->lay, why, why_size) != 0) return -1;
    c->read = read;
    c->ctx = ctx;
    if (c->lay.unchecked || c->lay.l1_used == 0) return 0;
    const uint64_t n = c->lay.l1_used;
    c->l1 = static_cast<uint64_t *>(os_malloc(n * sizeof(uint64_t)));
    c->state = static_cast<uint8_t *>(os_malloc0(n));
    if (!c->l1 || !c->state) {
        smif_qcow_check_free(c);
        snprintf(why, why_size, "no memory for a QCOW L1 table of %llu entries", (unsigned long long)n);
        return -2;
    }
    uint8_t piece[4096];
    for (uint64_t i = 0; i < n; i += sizeof(piece) / 8) {
        const uint64_t k = n - i < sizeof(piece) / 8 ? n - i : sizeof(piece) / 8;
        if (read(ctx, c->lay.l1_offset + i * 8, piece, k * 8) != 0) {
            smif_qcow_check_free(c);
            snprintf(why, why_size, "reading the QCOW L1 table at offset %llu failed",
                     (unsigned long long)(c->lay.l1_offset + i * 8));
            return -2;
        }
        for (uint64_t j = 0; j < k; j++) c->l1[i + j] = be64(piece + j * 8);
    }
    return 0;
}

void smif_qcow_check_free(smif_qcow_check *c)
{
    if (c->bad)
        for (uint64_t i = 0; i < c->lay.l1_used; i++) os_free(c->bad[i]);
    os_free(c->bad);
    os_free(c->l1);
    os_free(c->state);
    c->bad = nullptr;
    c->l1 = nullptr;
    c->state = nullptr;
}

int smif_qcow_check_range(smif_qcow_check *c, uint64_t off, uint64_t len, uint64_t *bad_at)
{
    const smif_qcow_layout &l = c->lay;
    if (l.unchecked || len == 0 || off >= l.size) return 0;
    const uint64_t end = l.size - off < len ? l.size : off + len;
    uint64_t cl = off >> l.cluster_bits;
    const uint64_t last = (end - 1) >> l.cluster_bits;
    while (cl <= last) {
        const uint64_t i = cl >> l.l2_bits;
        const uint64_t table_end = (i + 1) << l.l2_bits;  // first cluster of the next table
        if (c->state[i] == k_state_unread && qcow_load_table(c, i) != 0) {
            *bad_at = i * l1_span(l);
            return -2;
        }
        if (c->state[i] == k_state_table_outside) {
            *bad_at = cl << l.cluster_bits;
            return 1;
        }
        const uint64_t stop = table_end - 1 < last ? table_end - 1 : last;
        if (c->state[i] == k_state_some_outside) {
            const uint8_t *bits = c->bad[i];
            for (uint64_t k = cl; k <= stop; k++) {
                const uint64_t e = k & (l2_entries(l) - 1);
                if (bits[e / 8] & (1u << (e % 8))) {
                    *bad_at = k << l.cluster_bits;
                    return 1;
                }
            }
        }
        cl = stop + 1;
    }
    return 0;
}

int64_t smif_split_number(const char *last, const char *name)
{
    const char *dot = strrchr(last, '.');
    if (!dot) return -1;
    const size_t stem = (size_t)(dot - last) + 1;
    const size_t width = strlen(dot + 1);
    // 18 digits always fit
    if (width == 0 || width > 18 || strncmp(last, name, stem) != 0 || strlen(name + stem) != width) return -1;
    int64_t n = 0;
    for (const char *p = name + stem; *p; p++) {
        if (*p < '0' || *p > '9') return -1;
        n = n * 10 + (*p - '0');
    }
    return n;
}
