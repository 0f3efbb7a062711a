// Checks of image files beside the format libraries; see smif_check.h.
#include "libblock/bd_smif/smif_check.h"

#include <cstdio>
#include <cstring>

#include "libblock/bd_smif/smif_bytes.h"
#include "roreri/env/os_malloc.h"

namespace {

using smif::be32;
using smif::be64;
using smif::within;

// Byte sizes and positions of the VHD records. The sizes set both how much is read and how much is
// summed, and the two checksum fields sit at different places: byte 64 of the footer, byte 36 of
// the dynamic disk header.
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
    // The sum skips its own 4 bytes, so the record can be summed as read, without clearing the
    // field first as vhdx_check must.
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
    // CRC-32C starts from all ones and ends inverted; without either step the result would not
    // match the stored value.
    uint32_t crc = 0xFFFFFFFFu;
    for (size_t i = 0; i < n; i++) {
        crc ^= p[i];
        // 0u - (crc & 1u) is all ones when the low bit is set and 0 otherwise, so the reflected
        // polynomial is applied without a branch.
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
        // A header that lies past the end of the file or cannot be read counts as a bad one, and
        // the other still gets its turn. A file shorter than 69632 bytes (64 KiB + 4096) cannot
        // hold even the first and is refused.
        if (!within(at, sizeof(h), file_size) || read(ctx, at, h, sizeof(h)) != 0) continue;
        // The stored value, little-endian, has to be taken before the memset: the CRC is defined
        // over the header with this field zero.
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
constexpr uint64_t k_qcow_reserved_high = 0x3f00000000000000ull;  // bits 56-61 of L2 entries
// The compressed flag moved between versions: bit 62 from version 2 on, bit 63 in version 1.
// Testing an entry with the wrong one would take an offset for a flag or the reverse.
constexpr uint64_t k_qcow2_compressed = 1ull << 62;
constexpr uint64_t k_qcow1_compressed = 1ull << 63;
constexpr uint64_t k_qcow_zero = 1;  // the zero flag of version 3, reserved in version 2
// incompatible feature bits
constexpr uint64_t k_qcow_dirty = 1ull << 0;
constexpr uint64_t k_qcow_corrupt = 1ull << 1;
constexpr uint64_t k_qcow_external_data = 1ull << 2;
constexpr uint64_t k_qcow_compression_type = 1ull << 3;
constexpr uint64_t k_qcow_extended_l2 = 1ull << 4;
// what a valid entry of each kind holds that no check looks at
enum : int { k_l1_unaligned = 1, k_unaligned, k_reserved_high, k_v2_bit0, k_unallocated_reserved, k_table_outside };

uint64_t cluster_size(const smif_qcow_layout &l) { return 1ull << l.cluster_bits; }
uint64_t l2_entries(const smif_qcow_layout &l) { return 1ull << l.l2_bits; }
// Bytes of virtual disk behind one L1 entry: with 16 cluster bits and 13 L2 bits, 1 << 29, or 512
// MiB. The limits in smif_qcow_parse keep the shift at 39 or less.
uint64_t l1_span(const smif_qcow_layout &l) { return 1ull << (l.cluster_bits + l.l2_bits); }

uint64_t l2_offset_of(const smif_qcow_layout &l, uint64_t entry)
{
    return l.version == 1 ? entry : entry & k_qcow_offset_mask;
}

// The class of a cluster by its L2 entry; *wrong the reason of an invalid
// one.  The library masks the offset of an entry without looking at its
// other bits: an unaligned offset reads another cluster, an unallocated
// entry with a low bit set reads the header, and bit 0 (the zero flag of
// version 3) reads the data the entry still names.
int qcow_entry_class(const smif_qcow_layout &l, uint64_t e, int *wrong)
{
    // Version 1 entries are plain offsets with one flag. This branch, like the compressed case
    // below, returns without writing *wrong, so a caller that reads it must set it to 0 first.
    if (l.version == 1) {
        if ((e & k_qcow1_compressed) || e == 0) return e == 0 ? SMIF_UNIT_ZERO : SMIF_UNIT_LIB;
        return within(e, cluster_size(l), l.file_size) ? SMIF_UNIT_LIB : SMIF_UNIT_OUTSIDE;
    }
    if (e & k_qcow2_compressed) return SMIF_UNIT_LIB;
    // The tests below run in order and the first that hits names the reason. With 64 KiB clusters
    // 0x10200 leaves 0x200 over and is unaligned. An entry of 1 is invalid in version 2 but a zero
    // cluster in version 3, and an entry of 2 is unallocated with a reserved bit set.
    const uint64_t at = e & k_qcow_offset_mask;
    const uint64_t low = e & 0x1ff;
    const bool zero = (low & k_qcow_zero) != 0;
    *wrong = (at & (cluster_size(l) - 1))     ? k_unaligned
             : (e & k_qcow_reserved_high)    ? k_reserved_high
             : l.version == 2 && zero        ? k_v2_bit0
             : at == 0 && !zero && low != 0  ? k_unallocated_reserved
                                             : 0;
    if (*wrong) return SMIF_UNIT_INVALID;
    // The zero flag wins over an offset: in version 3, 0x50001 reads as zeros although it names
    // 0x50000, and that offset is not held against the file size.
    if (zero || at == 0) return SMIF_UNIT_ZERO;
    // The whole cluster has to fit, so one that the end of the file cuts short is outside too.
    return within(at, cluster_size(l), l.file_size) ? SMIF_UNIT_LIB : SMIF_UNIT_OUTSIDE;
}

// Where the L2 table of L1 entry i lies: 0 with its offset in *at (0: no
// table), or the reason it cannot be read.
int qcow_table_at(const smif_qcow_check *c, uint64_t i, uint64_t *at)
{
    const smif_qcow_layout &l = c->lay;
    *at = l2_offset_of(l, c->l1[i]);
    // Tested before the range, since offset 0 would otherwise pass as a table and the file header
    // would be read as entries.
    if (*at == 0) return 0;
    if (l.version > 1 && (*at & (cluster_size(l) - 1))) return k_l1_unaligned;
    // The full table must lie in the file, even when the disk ends early and qcow_load_table reads
    // just its first entries.
    return within(*at, l2_entries(l) * 8, l.file_size) ? 0 : k_table_outside;
}

// Reads L2 table i and classifies its first n entries; 0, or -2.
int qcow_load_table(void *owner, uint64_t i, uint8_t *cls, uint64_t n)
{
    auto *c = static_cast<smif_qcow_check *>(owner);
    const smif_qcow_layout &l = c->lay;
    uint64_t at = 0;
    const int where = qcow_table_at(c, i, &at);
    // Without a table to read, one class holds for all n units, so map_load will store this table
    // as a single state.
    if (where != 0 || at == 0) {
        memset(cls, where == k_table_outside ? SMIF_UNIT_OUTSIDE : where ? SMIF_UNIT_INVALID : SMIF_UNIT_ZERO, n);
        return 0;
    }
    const uint64_t bytes = n * 8;
    auto *table = static_cast<uint8_t *>(os_malloc(bytes));
    if (!table) return -2;
    if (c->read(c->ctx, at, table, bytes) != 0) {
        os_free(table);
        return -2;
    }
    // The reasons are dropped here, as the map has room for classes alone; smif_qcow_explain reads
    // the entry again to find its reason.
    int wrong = 0;
    for (uint64_t k = 0; k < n; k++) cls[k] = (uint8_t)qcow_entry_class(l, be64(table + k * 8), &wrong);
    os_free(table);
    return 0;
}

// Must stay above 4, the state of a table whose units are all SMIF_UNIT_INVALID (1 + 3).
constexpr uint8_t k_state_mixed = 5;

int map_class(const smif_map *m, uint64_t t, uint64_t k)
{
    const uint8_t s = m->state[t];
    // Four units share a byte, lowest bits first: unit 6 is in byte 1, shifted by 4. The table
    // must have been loaded, as state 0 would give -1.
    return s == k_state_mixed ? (m->mixed[t][k / 4] >> (2 * (k % 4))) & 3 : s - 1;
}

// Reads table t of the map once; 0, or -2.
int map_load(smif_map *m, uint64_t t)
{
    // The state is set last, after everything that can fail, so a table whose load failed stays at
    // 0 and is tried again by the next read.
    if (m->state[t] != 0) return 0;
    const uint64_t first = t * m->per_table;
    const uint64_t units = m->size / m->unit + (m->size % m->unit != 0);
    // The last table may be partly off the disk: with 10 units and 4 per table, table 2 starts at
    // unit 8 and n is 2. t must be below m->tables, or the subtraction wraps; below it n is at
    // least 1 and cls[0] exists.
    const uint64_t n = units - first < m->per_table ? units - first : m->per_table;
    auto *cls = static_cast<uint8_t *>(os_malloc(n));
    if (!cls) return -2;
    if (m->load(m->owner, t, cls, n) != 0) {
        os_free(cls);
        return -2;
    }
    uint64_t k = 1;
    while (k < n && cls[k] == cls[0]) k++;
    if (k == n) {
        m->state[t] = (uint8_t)(cls[0] + 1);
        os_free(cls);
        return 0;
    }
    // Allocated with the first mixed table, so a disk whose tables are all uniform costs one byte
    // per table. If the next allocation fails this array stays in the map, for a later try or
    // smif_map_free.
    if (!m->mixed) m->mixed = static_cast<uint8_t **>(os_malloc0(m->tables * sizeof(uint8_t *)));
    // Zeroed memory is required, because the loop below ORs the classes in.
    uint8_t *bits = m->mixed ? static_cast<uint8_t *>(os_malloc0(n / 4 + 1)) : nullptr;
    if (!bits) {
        os_free(cls);
        return -2;
    }
    for (k = 0; k < n; k++) bits[k / 4] |= (uint8_t)(cls[k] << (2 * (k % 4)));
    os_free(cls);
    m->mixed[t] = bits;
    m->state[t] = k_state_mixed;
    return 0;
}

}  // namespace

bool smif_sectors_meet(uint64_t start, uint64_t count, uint32_t bps, uint64_t off, uint64_t len)
{
    // An empty range meets nothing. The comparison below would say otherwise for one that lies
    // inside the other range.
    if (count == 0 || len == 0) return false;
    using u128 = unsigned __int128;
    // A 64-bit sector times a 32-bit size needs up to 96 bits. Both ranges are half-open: sector 2
    // of 512 bytes is [1024, 1536), which a read at 1535 meets and one at 1536 does not.
    const u128 a = (u128)start * bps;
    const u128 b = a + (u128)count * bps;
    return (u128)off < b && a < (u128)off + len;
}

uint32_t smif_vhd_checksum(const uint8_t *rec, size_t len, size_t sum_at)
{
    // The sum wraps modulo 2^32. Bytes 1, 2 and 3 outside the field add up to 6 and give
    // 0xFFFFFFF9.
    uint32_t sum = 0;
    for (size_t i = 0; i < len; i++)
        if (i < sum_at || i >= sum_at + 4) sum += rec[i];
    return ~sum;
}

int smif_vhd_check(uint64_t file_size, smif_read_fn read, void *ctx, char *why, size_t why_size)
{
    // The signature at the start decides first: a VHDX file goes to vhdx_check and is never
    // searched for a VHD footer.
    uint8_t head[8];
    if (file_size >= sizeof(head) && read(ctx, 0, head, sizeof(head)) == 0 && memcmp(head, "vhdxfile", 8) == 0)
        return vhdx_check(file_size, read, ctx, why, why_size);
    uint8_t footer[k_vhd_footer];
    if (file_size < k_vhd_footer) return 0;
    const uint64_t at = file_size - k_vhd_footer;
    if (read(ctx, at, footer, sizeof(footer)) != 0 || memcmp(footer, "conectix", 8) != 0) return 0;
    if (vhd_record_ok(footer, sizeof(footer), k_vhd_sum_at, "footer", at, why, why_size) != 0) return -1;
    const uint32_t type = be32(footer + 60);
    // Other types, such as fixed disks, have no dynamic header to follow, so the footer alone
    // decides for them.
    if (type != k_vhd_dynamic && type != k_vhd_differencing) return 0;
    // the copy at the start is the one other readers take
    uint8_t copy[k_vhd_footer];
    // The copy is looked at when the file has room for it apart from the footer. A copy that is
    // unreadable or lacks the signature is passed over; one with the signature and a wrong
    // checksum fails the file.
    if (at >= k_vhd_footer && read(ctx, 0, copy, sizeof(copy)) == 0 && memcmp(copy, "conectix", 8) == 0 &&
        vhd_record_ok(copy, sizeof(copy), k_vhd_sum_at, "footer copy", 0, why, why_size) != 0)
        return -1;
    // A right footer checksum does not bound this offset, hence the range test before the read.
    const uint64_t dyn = be64(footer + 16);
    uint8_t header[k_vhd_dyn_header];
    if (!within(dyn, sizeof(header), file_size) || read(ctx, dyn, header, sizeof(header)) != 0) {
        snprintf(why, why_size, "VHD dynamic disk header at offset %llu lies outside the file (%llu bytes)",
                 (unsigned long long)dyn, (unsigned long long)file_size);
        return -1;
    }
    return vhd_record_ok(header, sizeof(header), k_vhd_dyn_sum_at, "dynamic disk header", dyn, why, why_size);
}

int smif_map_init(smif_map *m, uint64_t size, uint64_t unit, uint64_t per_table,
                  int (*load)(void *owner, uint64_t t, uint8_t *cls, uint64_t n), void *owner)
{
    memset(m, 0, sizeof(*m));
    m->size = size;
    m->unit = unit;
    m->per_table = per_table;
    // Rounded up by the remainder rather than by adding unit - 1, which could overflow for a size
    // near the 64-bit limit.
    const uint64_t units = size / unit + (size % unit != 0);
    m->tables = units / per_table + (units % per_table != 0);
    m->load = load;
    m->owner = owner;
    if (m->tables == 0) return 0;
    // Zeroed, because state 0 means not read yet. No table is loaded here; map_load does that on
    // demand.
    m->state = static_cast<uint8_t *>(os_malloc0(m->tables));
    return m->state ? 0 : -2;
}

void smif_map_free(smif_map *m)
{
    // The arrays of the single tables go first, as mixed holds the only pointers to them.
    if (m->mixed)
        for (uint64_t t = 0; t < m->tables; t++) os_free(m->mixed[t]);
    os_free(m->mixed);
    os_free(m->state);
    m->mixed = nullptr;
    m->state = nullptr;
}

int smif_map_run(smif_map *m, uint64_t off, uint64_t len, uint64_t *run)
{
    // Compared by subtraction so that off + len is computed only when it stays within the disk.
    // This relies on off being no larger than size.
    const uint64_t end = m->size - off < len ? m->size : off + len;
    uint64_t u = off / m->unit;
    uint64_t t = u / m->per_table;
    if (map_load(m, t) != 0) return -2;
    const int cls = map_class(m, t, u % m->per_table);
    // the first unit may begin before off; later ones begin at pos
    const uint64_t first = m->unit - off % m->unit;
    uint64_t pos = first < end - off ? off + first : end;
    while (pos < end) {
        u = pos / m->unit;
        t = u / m->per_table;
        // What was found up to pos still holds, so the run just ends here; a call that starts at
        // pos loads the table again and reports -2 if it fails again.
        if (map_load(m, t) != 0) break;
        // a table of one class is passed whole
        const bool whole = m->state[t] != k_state_mixed;
        if ((whole ? m->state[t] - 1 : map_class(m, t, u % m->per_table)) != cls) break;
        const uint64_t units = whole ? m->per_table - u % m->per_table : 1;
        // The comparison limits units to what fits before end, so the product cannot overflow. A
        // table that reaches past end moves pos straight to end.
        pos = units < (end - pos) / m->unit + 1 ? pos + units * m->unit : end;
    }
    *run = (pos < end ? pos : end) - off;
    return cls;
}

int smif_qcow_parse(const uint8_t *head, size_t len, uint64_t file_size, smif_qcow_layout *out, char *why,
                    size_t why_size)
{
    using ull = unsigned long long;
    using smif::fail;
    // Built up locally and copied to out on success alone, so after a failure out holds at most a
    // new version.
    smif_qcow_layout l = {};
    l.file_size = file_size;
    if (len < 48 || memcmp(head, k_qcow_magic, 4) != 0) return fail(-1, why, why_size, "no QCOW header");
    l.version = be32(head + 4);
    out->version = l.version;
    const bool backing = be64(head + 8) != 0;
    // An encryption method in versions 2 and 3 only. Version 1 keeps its cluster and L2 bits in
    // these bytes and the method at 36, so its branch does not use crypt.
    const uint32_t crypt = be32(head + 32);
    uint64_t head_len = 48;
    if (l.version == 1) {
        l.size = be64(head + 24);
        l.cluster_bits = head[32];
        l.l2_bits = head[33];
        l.l1_offset = be64(head + 40);
        if (l.cluster_bits < 9 || l.cluster_bits > 16 || l.l2_bits < 6 || l.l2_bits > 13)
            return fail(-1, why, why_size, "QCOW cluster bits %u or L2 bits %u out of range", l.cluster_bits,
                        l.l2_bits);
        if (backing) return fail(-3, why, why_size, "a backing file");
        if (be32(head + 36) != 0) return fail(-3, why, why_size, "encryption");
    } else if (l.version == 2 || l.version == 3) {
        head_len = 72;
        if (len < head_len) return fail(-1, why, why_size, "QCOW header cut at %zu bytes", len);
        l.cluster_bits = be32(head + 20);
        l.size = be64(head + 24);
        l.l1_size = be32(head + 36);
        l.l1_offset = be64(head + 40);
        uint64_t incompatible = 0;
        uint8_t compression = 0;
        if (l.version == 3) {
            if (len < 104) return fail(-1, why, why_size, "QCOW header cut at %zu bytes", len);
            incompatible = be64(head + 72);
            head_len = be32(head + 100);
            if (head_len < 104) return fail(-1, why, why_size, "QCOW header length %llu is too small", (ull)head_len);
            // The compression byte exists only when the header claims more than 104 bytes and the
            // caller passed that many; otherwise the type stays 0.
            if (head_len > 104 && len > 104) compression = head[104];
        }
        if (l.cluster_bits < 9 || l.cluster_bits > 21)
            return fail(-1, why, why_size, "QCOW cluster bits %u out of range", l.cluster_bits);
        // An L2 table fills one cluster with 8-byte entries: 16 cluster bits give 13 L2 bits, or
        // 8192 entries in 65536 bytes.
        l.l2_bits = l.cluster_bits - 3;
        // the features the library cannot read, by name: it would read the
        // image as if they were not there
        if (backing) return fail(-3, why, why_size, "a backing file");
        if (incompatible & k_qcow_external_data) return fail(-3, why, why_size, "an external data file");
        if (incompatible & k_qcow_extended_l2) return fail(-3, why, why_size, "extended_l2");
        if ((incompatible & k_qcow_compression_type) && compression == 1)
            return fail(-3, why, why_size, "zstd compression");
        if (incompatible & k_qcow_compression_type)
            return fail(-3, why, why_size, "compression type %u", compression);
        // These two bits do not stop the image from being read here. Any other bit left at this
        // point is refused by number, after the named features had their turn.
        const uint64_t known = k_qcow_dirty | k_qcow_corrupt;
        if (incompatible & ~known)
            return fail(-3, why, why_size, "incompatible feature 0x%llx", (ull)(incompatible & ~known));
        if (crypt != 0) return fail(-3, why, why_size, "encryption");
    } else {
        return fail(-1, why, why_size, "QCOW version %u is not supported", l.version);
    }
    if (file_size < head_len)
        return fail(-1, why, why_size, "QCOW file of %llu bytes is shorter than its header (%llu bytes)",
                    (ull)file_size, (ull)head_len);
    const uint64_t span = l1_span(l);
    l.l1_used = l.size / span + (l.size % span != 0);
    // The version 1 header has no L1 size, so the table is taken to be as long as the disk needs.
    if (l.version == 1) l.l1_size = l.l1_used;
    if (l.l1_size < l.l1_used)
        return fail(-1, why, why_size, "QCOW L1 table of %llu entries is too small for %llu", (ull)l.l1_size,
                    (ull)l.l1_used);
    // This also bounds memory: l1_used is at most l1_size, so the array smif_qcow_check_init
    // allocates is never larger than the file.
    if (l.l1_size > file_size / 8 || !within(l.l1_offset, l.l1_size * 8, file_size))
        return fail(-1, why, why_size, "QCOW L1 table at offset %llu (%llu entries) lies outside the file (%llu bytes)",
                    (ull)l.l1_offset, (ull)l.l1_size, (ull)file_size);
    *out = l;
    return 0;
}

const char *smif_qcow_kind(uint32_t version) { return version == 1 ? "QCOW" : "QCOW2"; }

int smif_qcow_check_init(smif_qcow_check *c, const uint8_t *head, size_t len, uint64_t file_size, smif_read_fn read,
                         void *ctx, char *why, size_t why_size)
{
    // Cleared before anything can fail, so that smif_qcow_check_free finds null pointers instead
    // of garbage on an early exit.
    memset(c, 0, sizeof(*c));
    if (const int r = smif_qcow_parse(head, len, file_size, &c->lay, why, why_size); r != 0) return r;
    c->read = read;
    c->ctx = ctx;
    const uint64_t n = c->lay.l1_used;
    // An empty disk needs neither table nor map: smif_qcow_run answers every offset itself when
    // size is 0.
    if (n == 0) return 0;
    c->l1 = static_cast<uint64_t *>(os_malloc(n * sizeof(uint64_t)));
    // The map keeps c as its owner and hands it to qcow_load_table, so the struct must stay at
    // this address until it is freed.
    if (!c->l1 || smif_map_init(&c->map, c->lay.size, cluster_size(c->lay), l2_entries(c->lay), qcow_load_table,
                                c) != 0) {
        smif_qcow_check_free(c);
        snprintf(why, why_size, "no memory for a QCOW L1 table of %llu entries", (unsigned long long)n);
        return -2;
    }
    uint8_t piece[4096];
    for (uint64_t i = 0; i < n; i += sizeof(piece) / 8) {
        // Entries come 512 at a time: a table of 1000 is read as 512 and then 488. They are turned
        // from big-endian here, so l1 holds native values.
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
    smif_map_free(&c->map);
    os_free(c->l1);
    c->l1 = nullptr;
}

int smif_qcow_run(smif_qcow_check *c, uint64_t off, uint64_t len, uint64_t *run)
{
    // Keeps the preconditions of smif_map_run, which needs off below size and a len above 0. Such
    // a read is left to the library whole.
    if (off >= c->lay.size || len == 0) {
        *run = len;
        return SMIF_UNIT_LIB;
    }
    return smif_map_run(&c->map, off, len, run);
}

void smif_qcow_explain(smif_qcow_check *c, uint64_t off, int cls, char *why, size_t why_size)
{
    using ull = unsigned long long;
    const smif_qcow_layout &l = c->lay;
    // With 16 cluster bits and 13 L2 bits, offset 0x20012345 is cluster 0x2001, under L1 entry 1,
    // starting at 0x20010000; its entry is number 1 of that table, 8 bytes in. off must be below
    // the disk size, or i runs past l1.
    const uint64_t cl = off >> l.cluster_bits;
    const uint64_t i = cl >> l.l2_bits;
    const uint64_t start = cl << l.cluster_bits;
    uint64_t at = 0;
    const int where = qcow_table_at(c, i, &at);
    if (cls == -2) {
        snprintf(why, why_size, "reading the QCOW L2 table of offset %llu failed", (ull)(i * l1_span(l)));
        return;
    }
    if (cls == SMIF_UNIT_OUTSIDE) {
        snprintf(why, why_size, "QCOW cluster at offset %llu lies beyond the end of the file", (ull)start);
        return;
    }
    if (where == k_l1_unaligned) {
        snprintf(why, why_size,
                 "QCOW cluster at offset %llu: L1 entry 0x%016llx at file offset %llu names an L2 table at an "
                 "offset that is not cluster-aligned",
                 (ull)start, (ull)c->l1[i], (ull)(l.l1_offset + i * 8));
        return;
    }
    const uint64_t entry_at = at + (cl & (l2_entries(l) - 1)) * 8;
    uint8_t raw[8];
    int wrong = 0;
    // A failed read leaves e at 0, which has no invalid reason, so wrong stays 0 and the text says
    // the entry cannot be read.
    const uint64_t e = c->read(c->ctx, entry_at, raw, sizeof(raw)) == 0 ? be64(raw) : 0;
    qcow_entry_class(l, e, &wrong);
    // Indexed by the reason qcow_entry_class gives, so the order must follow the enum. Slot 1 is
    // empty because an unaligned L1 entry has returned above.
    static const char *const what[] = {
        "cannot be read",
        "",
        "names an offset that is not cluster-aligned",
        "has reserved bits among bits 56-61 set",
        "has bit 0 set, reserved in version 2",
        "is unallocated but has reserved bits set",
    };
    snprintf(why, why_size, "QCOW cluster at offset %llu: L2 entry 0x%016llx at file offset %llu %s", (ull)start,
             (ull)e, (ull)entry_at, what[wrong]);
}

int64_t smif_split_number(const char *last, const char *name)
{
    const char *dot = strrchr(last, '.');
    if (!dot) return -1;
    // The stem includes the dot. For last "disk.001" it is 5 and width is 3, so "disk.012" gives
    // 12, while "disk.12" is no piece of the set.
    const size_t stem = (size_t)(dot - last) + 1;
    // The stem is compared before name + stem is used: a match proves that name is at least that
    // long.
    const size_t width = strlen(dot + 1);
    // 18 digits always fit
    if (width == 0 || width > 18 || strncmp(last, name, stem) != 0 || strlen(name + stem) != width) return -1;
    int64_t n = 0;
    // Digits are read as decimal whatever zeros lead, and any other character ends in -1, so a
    // last such as "disk.raw" gives -1 for itself.
    for (const char *p = name + stem; *p; p++) {
        if (*p < '0' || *p > '9') return -1;
        n = n * 10 + (*p - '0');
    }
    return n;
}
