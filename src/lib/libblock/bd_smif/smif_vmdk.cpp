// The grain walk of VMDK sparse extents: each extent's header (or the
// footer of a stream-optimised one), its grain directory read once, and
// each grain table read when a read first needs it.
#include <cstdio>
#include <cstring>

#include "libblock/bd_smif/smif_bytes.h"
#include "libblock/bd_smif/smif_check.h"
#include "roreri/env/os_malloc.h"

namespace {

using smif::le32;
using smif::le64;
using smif::within;
using ull = unsigned long long;

constexpr uint32_t k_magic = 0x564d444b;  // "KDMV"
constexpr uint64_t k_sector = 512;
// In the grain directory field of the header at the front, this value means that the place is
// given by the footer instead.
constexpr uint64_t k_gd_at_end = ~0ull;
constexpr uint32_t k_flag_zeroed_grain = 1u << 2;
constexpr uint32_t k_flag_compressed = 1u << 16;
constexpr uint64_t k_max_grain = 1ull << 21;  // sectors: 1 GiB
constexpr size_t k_header = 512;
constexpr size_t k_marker = 12;  // of a compressed grain: its sector (8) and its data's size (4)

// Why the entry of a grain has its class, for the messages.
enum : int { k_ok = 0, k_grain_outside, k_marker_outside, k_data_outside };

// Goes through the owner's callback with the extent's index, so one callback serves the files of
// all the extents.
int ext_read(const smif_vmdk_extent *x, uint64_t off, void *buf, size_t len)
{
    return x->owner->read(x->owner->ctx, x->index, off, buf, len);
}

// The bytes of grain g that the disk holds.
uint64_t grain_bytes(const smif_vmdk_extent *x, uint64_t g)
{
    // The last grain may be cut by the end of the extent: with 64 KiB grains and an extent of 100
    // KiB, grain 1 has 36 KiB. Needs g to lie within the extent, or the subtraction wraps.
    const uint64_t at = g * x->grain;
    return x->size - at < x->grain ? x->size - at : x->grain;
}

// The class of grain g by its entry gte; *wrong the reason of an outside
// one; -2 when a compressed grain's marker could not be read.
int grain_class(const smif_vmdk_extent *x, uint64_t g, uint32_t gte, int *wrong)
{
    *wrong = k_ok;
    // Entry 1 means zeros only under the flag; without it, 1 is an ordinary sector number.
    if (gte == 0 || (gte == 1 && (x->flags & k_flag_zeroed_grain))) return SMIF_UNIT_ZERO;
    const uint64_t at = (uint64_t)gte * k_sector;
    if (!(x->flags & k_flag_compressed)) {
        // Only the bytes the disk holds must be in the file, so a short last grain passes. Entry
        // 128 puts a full 64 KiB grain at byte 65536, and the file must then have at least 131072
        // bytes.
        if (within(at, grain_bytes(x, g), x->file_size)) return SMIF_UNIT_LIB;
        *wrong = k_grain_outside;
        return SMIF_UNIT_OUTSIDE;
    }
    uint8_t marker[k_marker];
    if (!within(at, k_marker, x->file_size)) {
        *wrong = k_marker_outside;
        return SMIF_UNIT_OUTSIDE;
    }
    // A compressed grain has no fixed length in the file, so its marker must be read before the
    // end of its data can be checked.
    if (ext_read(x, at, marker, sizeof(marker)) != 0) return -2;
    if (within(at + k_marker, le32(marker + 8), x->file_size)) return SMIF_UNIT_LIB;
    *wrong = k_data_outside;
    return SMIF_UNIT_OUTSIDE;
}

// Widened before the multiplication: from entry 8388608 on, the byte offset no longer fits in 32
// bits.
uint64_t table_at(const smif_vmdk_extent *x, uint64_t t) { return (uint64_t)x->gd[t] * k_sector; }

bool table_within(const smif_vmdk_extent *x, uint64_t t)
{
    // Asks for the whole table, even when the extent ends partway through it and fewer entries are
    // used.
    return within(table_at(x, t), x->gtes * 4, x->file_size);
}

// Reads grain table t of an extent and classifies its first n entries; 0,
// or -2.
int load_table(void *owner, uint64_t t, uint8_t *cls, uint64_t n)
{
    auto *x = static_cast<smif_vmdk_extent *>(owner);
    // Neither case is a failure: an empty directory entry makes all its grains zeros, and a table
    // outside the file marks just its own grains, so reads elsewhere in the extent still work.
    if (x->gd[t] == 0 || !table_within(x, t)) {
        memset(cls, x->gd[t] == 0 ? SMIF_UNIT_ZERO : SMIF_UNIT_OUTSIDE, n);
        return 0;
    }
    auto *table = static_cast<uint8_t *>(os_malloc(n * 4));
    if (!table) return -2;
    int r = ext_read(x, table_at(x, t), table, n * 4);
    for (uint64_t k = 0; r == 0 && k < n; k++) {
        int wrong = 0;
        // The grain number counts across tables: with 512 entries each, entry 5 of table 2 is
        // grain 1029. grain_class needs it for the length of a short last grain.
        const int c = grain_class(x, t * x->gtes + k, le32(table + 4 * k), &wrong);
        // One unreadable marker ends the loop and fails the whole table, so the value stored for
        // this entry is not a class to be used.
        if (c < 0) r = -2;
        cls[k] = (uint8_t)c;
    }
    os_free(table);
    return r == 0 ? 0 : -2;
}

// Reads the header of a sparse extent, and its grain directory; 0, -1 or
// -2 as smif_vmdk_check_init.
int open_extent(smif_vmdk_extent *x, char *why, size_t why_size)
{
    using smif::fail;
    uint8_t h[k_header];
    if (!within(0, sizeof(h), x->file_size))
        return fail(-1, why, why_size, "VMDK extent [%s] of %llu bytes has no sparse header", x->name,
                    (ull)x->file_size);
    if (ext_read(x, 0, h, sizeof(h)) != 0)
        return fail(-2, why, why_size, "reading the header of VMDK extent [%s] failed", x->name);
    if (le32(h) != k_magic) return fail(-1, why, why_size, "VMDK extent [%s] has no sparse header", x->name);
    if (le64(h + 56) == k_gd_at_end) {
        // a stream-optimised image: the footer before the end-of-stream
        // marker holds the grain directory's place
        const uint64_t at = x->file_size - 2 * k_sector;
        // The size test must come first: in a file under 1024 bytes, at has wrapped around. On
        // success h holds the footer, and all fields below are taken from it instead of the
        // header.
        if (x->file_size < 3 * k_sector || ext_read(x, at, h, sizeof(h)) != 0 || le32(h) != k_magic)
            return fail(-1, why, why_size, "VMDK extent [%s] has no footer with its grain directory", x->name);
    }
    x->flags = le32(h + 8);
    const uint64_t grain = le64(h + 20);
    x->gtes = le32(h + 44);
    const uint64_t gd = le64(h + 56);
    // Rules out zero divisors below, and the upper limit on grain keeps its size in bytes from
    // overflowing.
    if (grain == 0 || grain > k_max_grain || x->gtes == 0 || x->gtes * 4 > x->file_size)
        return fail(-1, why, why_size, "VMDK extent [%s] has grains of %llu sectors and grain tables of %llu entries",
                    x->name, (ull)grain, (ull)x->gtes);
    x->grain = grain * k_sector;
    // Both divisions round up without adding first, which could overflow. An extent of 10 MiB and
    // 512 bytes with 64 KiB grains has 161 grains, and with 512 entries per table needs one table.
    const uint64_t grains = x->size / x->grain + (x->size % x->grain != 0);
    const uint64_t n = grains / x->gtes + (grains % x->gtes != 0);
    // The first two tests bound gd and n so that the products in the third cannot wrap.
    if (gd > x->file_size / k_sector || n > x->file_size / 4 || !within(gd * k_sector, n * 4, x->file_size))
        return fail(-1, why, why_size,
                    "VMDK extent [%s]: its grain directory at sector %llu (%llu entries) lies outside the file "
                    "(%llu bytes)",
                    x->name, (ull)gd, (ull)n, (ull)x->file_size);
    if (smif_map_init(&x->map, x->size, x->grain, x->gtes, load_table, x) != 0)
        return fail(-2, why, why_size, "no memory for the grain directory of VMDK extent [%s]", x->name);
    x->gd_offset = gd * k_sector;
    x->gd = static_cast<uint32_t *>(os_malloc(n * 4 + 4));
    if (!x->gd) return fail(-2, why, why_size, "no memory for the grain directory of VMDK extent [%s]", x->name);
    uint8_t piece[4096];
    // Read in pieces of 1024 entries and converted to host order: 1500 entries take one piece of
    // 1024 and one of 476.
    for (uint64_t i = 0; i < n; i += sizeof(piece) / 4) {
        const uint64_t k = n - i < sizeof(piece) / 4 ? n - i : sizeof(piece) / 4;
        if (ext_read(x, x->gd_offset + i * 4, piece, k * 4) != 0)
            return fail(-2, why, why_size, "reading the grain directory of VMDK extent [%s] failed", x->name);
        for (uint64_t j = 0; j < k; j++) x->gd[i + j] = le32(piece + 4 * j);
    }
    return 0;
}

// The extent that holds the byte at off, or NULL.
smif_vmdk_extent *extent_of(smif_vmdk_check *c, uint64_t off)
{
    // Binary search; needs the extents in ascending order without overlap. An extent of size 0
    // never matches, because an offset at its start moves on to the next one.
    uint32_t lo = 0, hi = c->count;
    while (lo < hi) {
        const uint32_t mid = lo + (hi - lo) / 2;
        if (off < c->ext[mid].start)
            hi = mid;
        else if (off - c->ext[mid].start >= c->ext[mid].size)
            lo = mid + 1;
        else
            return &c->ext[mid];
    }
    return nullptr;
}

}  // namespace

int smif_vmdk_check_init(smif_vmdk_check *c, const smif_vmdk_extent_info *ext, uint32_t count,
                         smif_extent_read_fn read, void *ctx, char *why, size_t why_size)
{
    // The zeroed fields let smif_vmdk_check_free run after a failure at any extent.
    memset(c, 0, sizeof(*c));
    c->read = read;
    c->ctx = ctx;
    if (count == 0) return 0;
    c->ext = static_cast<smif_vmdk_extent *>(os_malloc0(count * sizeof(smif_vmdk_extent)));
    if (!c->ext) return smif::fail(-2, why, why_size, "no memory for %u VMDK extents", count);
    c->count = count;
    for (uint32_t i = 0; i < count; i++) {
        smif_vmdk_extent *x = &c->ext[i];
        // The extents point back to c, so c must stay at its address until it is freed.
        x->owner = c;
        x->index = i;
        x->start = ext[i].start;
        x->size = ext[i].size;
        x->file_size = ext[i].file_size;
        x->sparse = ext[i].sparse;
        // Only the pointer is kept: the caller may free the ext array after this call, but the
        // names must outlive the check.
        x->name = ext[i].name;
        // An empty sparse extent keeps a grain size of 0; extent_of never returns it, so nothing
        // divides by that.
        const int r = x->sparse && x->size > 0 ? open_extent(x, why, why_size) : 0;
        if (r != 0) {
            smif_vmdk_check_free(c);
            return r;
        }
    }
    return 0;
}

void smif_vmdk_check_free(smif_vmdk_check *c)
{
    for (uint32_t i = 0; i < c->count; i++) {
        smif_map_free(&c->ext[i].map);
        os_free(c->ext[i].gd);
    }
    os_free(c->ext);
    c->ext = nullptr;
    c->count = 0;
}

int smif_vmdk_run(smif_vmdk_check *c, uint64_t off, uint64_t len, uint64_t *run)
{
    smif_vmdk_extent *x = extent_of(c, off);
    if (!x || !x->sparse) {
        // A flat extent has no tables to check, so the run goes to the library up to the extent's
        // end; an offset in no extent goes there whole.
        const uint64_t left = x ? x->size - (off - x->start) : len;
        *run = left < len ? left : len;
        return SMIF_UNIT_LIB;
    }
    return smif_map_run(&x->map, off - x->start, len, run);
}

uint64_t smif_vmdk_grain_end(smif_vmdk_check *c, uint64_t off)
{
    const smif_vmdk_extent *x = extent_of(c, off);
    if (!x) return off;
    if (!x->sparse) return x->start + x->size;
    const uint64_t g = (off - x->start) / x->grain;
    // The end is a disk offset and stops at the extent's end for a short last grain.
    return x->start + g * x->grain + grain_bytes(x, g);
}

void smif_vmdk_explain(smif_vmdk_check *c, uint64_t off, int cls, char *why, size_t why_size)
{
    // Stays empty for a flat extent or an offset in none; the caller tests for this and words its
    // message without a grain.
    why[0] = '\0';
    smif_vmdk_extent *x = extent_of(c, off);
    if (!x || !x->sparse) return;
    const uint64_t g = (off - x->start) / x->grain;
    const uint64_t t = g / x->gtes;
    // the extent's file, when the image has more than one
    char in[256] = "";
    if (c->count > 1) snprintf(in, sizeof(in), " of extent [%s]", x->name);
    const ull at = x->start + g * x->grain;
    if (x->gd[t] == 0) {
        snprintf(why, why_size, "grain %llu%s at offset %llu (its grain directory entry %llu is empty)", (ull)g, in,
                 at, (ull)t);
        return;
    }
    if (cls == -2 || !table_within(x, t)) {
        snprintf(why, why_size, "grain %llu%s at offset %llu: its grain table at file offset %llu %s (the file has %llu bytes)",
                 (ull)g, in, at, (ull)table_at(x, t),
                 cls == -2 ? "cannot be read" : "lies beyond the end of the file", (ull)x->file_size);
        return;
    }
    // The map keeps only classes, so the entry is read again from the file to show its value;
    // entry 5 of a table lies 20 bytes into it.
    const uint64_t entry_at = table_at(x, t) + (g % x->gtes) * 4;
    uint8_t raw[4];
    if (ext_read(x, entry_at, raw, sizeof(raw)) != 0) {
        snprintf(why, why_size, "grain %llu%s at offset %llu: its grain table entry at file offset %llu cannot be read",
                 (ull)g, in, at, (ull)entry_at);
        return;
    }
    const uint32_t gte = le32(raw);
    int wrong = 0;
    // Called for the reason alone. If the marker cannot be read, wrong stays k_ok and the message
    // just gives the entry.
    grain_class(x, g, gte, &wrong);
    // Indexed by the reasons k_ok to k_data_outside, so the order here must match that enum.
    static const char *const what[] = {
        "",
        ": its data lie beyond the end of the file",
        ": its grain marker lies beyond the end of the file",
        ": its compressed data run beyond the end of the file",
    };
    snprintf(why, why_size,
             "grain %llu%s at offset %llu%s (its grain table entry at file offset %llu holds sector %u; the file has "
             "%llu bytes)",
             (ull)g, in, at, what[wrong], (ull)entry_at, gte, (ull)x->file_size);
}
