// The checks of image files beside the format libraries, over the input as
// the image file: the VHD and VHDX checksums, the QCOW header and the
// classes of the clusters that reads of a few ranges meet, the same of the
// grains of a VMDK sparse extent (each against a plain walk of the
// tables), and the meeting of EWF checksum-error sector runs with reads.
#include <cstdlib>
#include <cstring>
#include <vector>

#include "fuzz_common.h"
#include "fuzz_mem_file.h"
#include "libblock/bd_smif/smif_check.h"

namespace {

using fuzz::check_why;
using fuzz::mem_file;
using fuzz::mem_read;

uint64_t be64(const uint8_t *p)
{
    uint64_t v = 0;
    for (int i = 0; i < 8; i++) v = v << 8 | p[i];
    return v;
}

uint64_t le64_at(const uint8_t *data, size_t size, size_t at)
{
    uint64_t v = 0;
    for (size_t i = 0; i < 8 && at + i < size; i++) v |= uint64_t(data[at + i]) << (8 * i);
    return v;
}

bool within(uint64_t off, uint64_t len, uint64_t size) { return off <= size && len <= size - off; }

uint32_t le32_at(const uint8_t *p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24; }

// The class of cluster k of the virtual disk by a plain walk of the tables.
int qcow_class(const smif_qcow_layout &l, const mem_file &f, uint64_t k)
{
    const uint64_t cs = uint64_t(1) << l.cluster_bits;
    const uint64_t entries = uint64_t(1) << l.l2_bits;
    const uint64_t mask = 0x00fffffffffffe00ull;
    const uint64_t l1 = be64(f.bytes + l.l1_offset + 8 * (k >> l.l2_bits));
    const uint64_t table = l.version == 1 ? l1 : l1 & mask;
    if (table == 0) return SMIF_UNIT_ZERO;
    if (l.version > 1 && table % cs != 0) return SMIF_UNIT_INVALID;
    if (!within(table, entries * 8, f.size)) return SMIF_UNIT_OUTSIDE;
    const uint64_t e = be64(f.bytes + table + (k & (entries - 1)) * 8);
    if (l.version == 1) {
        if (e >> 63) return SMIF_UNIT_LIB;
        if (e == 0) return SMIF_UNIT_ZERO;
        return within(e, cs, f.size) ? SMIF_UNIT_LIB : SMIF_UNIT_OUTSIDE;
    }
    if ((e >> 62) & 1) return SMIF_UNIT_LIB;
    const uint64_t host = e & mask;
    if (host % cs != 0 || (e >> 56 & 0x3f) != 0) return SMIF_UNIT_INVALID;
    if (e & 1) return l.version == 3 ? SMIF_UNIT_ZERO : SMIF_UNIT_INVALID;
    if (host == 0) return (e & 0x1fe) ? SMIF_UNIT_INVALID : SMIF_UNIT_ZERO;
    return within(host, cs, f.size) ? SMIF_UNIT_LIB : SMIF_UNIT_OUTSIDE;
}

// The runs that the check gives over [off, off + len) hold units of one
// class each, as the plain walk finds them, and end where it changes.
template <typename Run, typename Class>
void compare_runs(uint64_t size, uint64_t unit, uint64_t off, uint64_t len, Run run_of, Class class_of)
{
    const uint64_t end = size - off < len ? size : off + len;
    uint64_t run = 0;
    for (uint64_t at = off; at < end; at += run) {
        const int cls = run_of(at, end - at, &run);
        if (run == 0 || run > end - at) abort();
        for (uint64_t u = at / unit; u <= (at + run - 1) / unit; u++)
            if (class_of(u) != cls) abort();
        // a run ends at the range's end or where the class changes
        if (at + run < end && class_of((at + run) / unit) == cls) abort();
    }
}

void qcow(const mem_file &f, const uint8_t *data, size_t size)
{
    smif_qcow_check c;
    char why[96];
    const size_t head = size < 112 ? size : 112;
    const int r = smif_qcow_check_init(&c, f.bytes, head, f.size, mem_read, const_cast<mem_file *>(&f), why,
                                       sizeof(why));
    if (r != 0) {
        if (r != -1 && r != -3) abort();  // a file in memory always reads
        check_why(why, sizeof(why));
        return;
    }
    const smif_qcow_layout &l = c.lay;
    if (!within(l.l1_offset, l.l1_used * 8, f.size)) abort();
    // the first clusters, then ranges anywhere on the disk by the input's
    // last bytes; at most 64 clusters each, so the walk stays short
    const uint64_t span = uint64_t(64) << l.cluster_bits;
    for (int i = 0; i < 4 && l.size > 0; i++) {
        const uint64_t pick = i == 0 ? 0 : le64_at(data, size, size >= 8 * size_t(i) ? size - 8 * size_t(i) : 0);
        const uint64_t off = pick % l.size;
        const uint64_t len = 1 + (pick >> 32) % span;
        compare_runs(
            l.size, uint64_t(1) << l.cluster_bits, off, len,
            [&](uint64_t at, uint64_t n, uint64_t *run) { return smif_qcow_run(&c, at, n, run); },
            [&](uint64_t k) { return qcow_class(l, f, k); });
        char text[96];
        smif_qcow_explain(&c, off, SMIF_UNIT_INVALID, text, sizeof(text));
        check_why(text, sizeof(text));
    }
    smif_qcow_check_free(&c);
}

// The input as the one sparse extent of a VMDK image of up to 1 GiB: the
// runs against a plain walk of its grain directory and tables.
void vmdk(const mem_file &f, const uint8_t *data, size_t size)
{
    if (f.size < 512 || le32_at(f.bytes) != 0x564d444b) return;
    const uint64_t disk = le64_at(data, size, 12) * 512 % (uint64_t(1) << 30);
    const smif_vmdk_extent_info ext = {0, disk, f.size, true, "x.vmdk"};
    smif_vmdk_check c;
    char why[160];
    const int r = smif_vmdk_check_init(&c, &ext, 1, [](void *ctx, uint32_t, uint64_t off, void *buf, size_t len) {
        return mem_read(ctx, off, buf, len);
    }, const_cast<mem_file *>(&f), why, sizeof(why));
    if (r != 0) {
        if (r != -1) abort();
        check_why(why, sizeof(why));
        return;
    }
    if (disk == 0) {
        smif_vmdk_check_free(&c);
        return;
    }
    const smif_vmdk_extent &x = c.ext[0];
    auto grain_class = [&](uint64_t g) {
        const uint64_t t = g / x.gtes;
        const uint64_t gde = le32_at(f.bytes + x.gd_offset + 4 * t);
        if (gde == 0) return int(SMIF_UNIT_ZERO);
        if (!within(gde * 512, x.gtes * 4, f.size)) return int(SMIF_UNIT_OUTSIDE);
        const uint64_t gte = le32_at(f.bytes + gde * 512 + 4 * (g % x.gtes));
        if (gte == 0 || (gte == 1 && (x.flags & 4))) return int(SMIF_UNIT_ZERO);
        const uint64_t left = disk - g * x.grain;
        if (!(x.flags & (1u << 16)))
            return within(gte * 512, left < x.grain ? left : x.grain, f.size) ? int(SMIF_UNIT_LIB)
                                                                             : int(SMIF_UNIT_OUTSIDE);
        if (!within(gte * 512, 12, f.size)) return int(SMIF_UNIT_OUTSIDE);
        return within(gte * 512 + 12, le32_at(f.bytes + gte * 512 + 8), f.size) ? int(SMIF_UNIT_LIB)
                                                                                : int(SMIF_UNIT_OUTSIDE);
    };
    const uint64_t span = 64 * x.grain;
    for (int i = 0; i < 4; i++) {
        const uint64_t pick = i == 0 ? 0 : le64_at(data, size, size >= 8 * size_t(i) ? size - 8 * size_t(i) : 0);
        const uint64_t off = pick % disk;
        const uint64_t len = 1 + (pick >> 32) % span;
        compare_runs(
            disk, x.grain, off, len,
            [&](uint64_t at, uint64_t n, uint64_t *run) { return smif_vmdk_run(&c, at, n, run); }, grain_class);
        char text[160];
        smif_vmdk_explain(&c, off, SMIF_UNIT_OUTSIDE, text, sizeof(text));
        check_why(text, sizeof(text));
        if (smif_vmdk_grain_end(&c, off) <= off) abort();
    }
    smif_vmdk_check_free(&c);
}

void vhd(const mem_file &f)
{
    char why[80];
    memset(why, 'x', sizeof(why));
    const int r = smif_vhd_check(f.size, mem_read, const_cast<mem_file *>(&f), why, sizeof(why));
    if (r == -1)
        check_why(why, sizeof(why));
    else if (r != 0)
        abort();
    // a footer whose checksum is made right is never the one refused
    if (f.size < 512 || memcmp(f.bytes + f.size - 512, "conectix", 8) != 0) return;
    std::vector<uint8_t> fixed(f.bytes, f.bytes + f.size);
    uint8_t *footer = fixed.data() + fixed.size() - 512;
    const uint32_t sum = smif_vhd_checksum(footer, 512, 64);
    for (int i = 0; i < 4; i++) footer[64 + i] = uint8_t(sum >> (24 - 8 * i));
    if (smif_vhd_checksum(footer, 512, 64) != sum) abort();  // the stored sum is not summed
    const mem_file g{fixed.data(), fixed.size()};
    if (smif_vhd_check(g.size, mem_read, const_cast<mem_file *>(&g), why, sizeof(why)) != 0 &&
        strncmp(why, "VHD footer at", 13) == 0)
        abort();
}

// A run of sectors meets a read as the two halves of the read do, and with
// one-byte sectors the run and the read may trade places.
void sectors(const uint8_t *data, size_t size)
{
    const uint64_t start = le64_at(data, size, 0), count = le64_at(data, size, 8);
    const uint64_t off = le64_at(data, size, 16), len = le64_at(data, size, 24);
    const uint32_t bps = uint32_t(le64_at(data, size, 32));
    const bool meet = smif_sectors_meet(start, count, bps, off, len);
    const uint64_t half = len / 2;
    if (len != 0 && off + len > off &&
        meet != (smif_sectors_meet(start, count, bps, off, half) ||
                 smif_sectors_meet(start, count, bps, off + half, len - half)))
        abort();
    if (smif_sectors_meet(start, count, 1, off, len) != smif_sectors_meet(off, len, 1, start, count)) abort();
    if (bps == 0 && meet) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > (1u << 20)) return 0;
    fuzz::setup();
    const mem_file f{data, size};
    qcow(f, data, size);
    vmdk(f, data, size);
    vhd(f);
    sectors(data, size);
    return 0;
}
