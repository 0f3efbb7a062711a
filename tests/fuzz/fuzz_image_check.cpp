// The checks of image files beside the format libraries, over the input as
// the image file: the VHD and VHDX checksums, the QCOW header and the
// clusters that reads of a few ranges need (against a plain walk of the
// tables), and the meeting of EWF checksum-error sector runs with reads.
#include <cstdlib>
#include <cstring>
#include <vector>

#include "fuzz_common.h"
#include "libblock/bd_smif/smif_check.h"

namespace {

struct mem_file {
    const uint8_t *bytes;
    size_t size;
};

int mem_read(void *ctx, uint64_t off, void *buf, size_t len)
{
    const auto *f = static_cast<const mem_file *>(ctx);
    if (off > f->size || len > f->size - off) return -1;
    memcpy(buf, f->bytes + off, len);
    return 0;
}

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

void check_why(const char *why, size_t size)
{
    if (memchr(why, 0, size) == nullptr || why[0] == '\0') abort();
}

// The first cluster of [off, off + len) of the virtual disk that lies
// (or whose L2 table lies) beyond the file, by walking the tables: 1 with
// its offset in *bad_at, else 0.
int walk(const smif_qcow_layout &l, const mem_file &f, uint64_t off, uint64_t len, uint64_t *bad_at)
{
    if (l.unchecked || len == 0 || off >= l.size) return 0;
    const uint64_t end = l.size - off < len ? l.size : off + len;
    const uint64_t cs = uint64_t(1) << l.cluster_bits;
    const uint64_t entries = uint64_t(1) << l.l2_bits;
    const uint64_t mask = 0x00fffffffffffe00ull;
    for (uint64_t k = off >> l.cluster_bits; k <= (end - 1) >> l.cluster_bits; k++) {
        const uint64_t l1 = be64(f.bytes + l.l1_offset + 8 * (k >> l.l2_bits));
        const uint64_t table = l.version == 1 ? l1 : l1 & mask;
        if (table == 0) continue;
        uint64_t host = 0;
        if (within(table, entries * l.l2_entry_size, f.size)) {
            const uint64_t e = be64(f.bytes + table + (k & (entries - 1)) * l.l2_entry_size);
            if (l.version == 1)
                host = (e >> 63) ? 0 : e;
            else
                host = ((e >> 62) & 1) ? 0 : e & mask;
            if (host == 0 || within(host, cs, f.size)) continue;
        }
        *bad_at = k << l.cluster_bits;
        return 1;
    }
    return 0;
}

void qcow(const mem_file &f, const uint8_t *data, size_t size)
{
    smif_qcow_check c;
    char why[96];
    const size_t head = size < 104 ? size : 104;
    const int r = smif_qcow_check_init(&c, f.bytes, head, f.size, mem_read, const_cast<mem_file *>(&f), why,
                                       sizeof(why));
    if (r != 0) {
        if (r != -1) abort();  // a file in memory always reads
        check_why(why, sizeof(why));
        return;
    }
    const smif_qcow_layout &l = c.lay;
    if (!l.unchecked && !within(l.l1_offset, l.l1_used * 8, f.size)) abort();
    // the first clusters, then ranges anywhere on the disk by the input's
    // last bytes; at most 64 clusters each, so the walk stays short
    const uint64_t span = uint64_t(64) << l.cluster_bits;
    for (int i = 0; i < 4 && l.size > 0; i++) {
        const uint64_t pick = i == 0 ? 0 : le64_at(data, size, size >= 8 * size_t(i) ? size - 8 * size_t(i) : 0);
        const uint64_t off = pick % l.size;
        const uint64_t len = 1 + (pick >> 32) % span;
        uint64_t got = 0, want = 0;
        const int found = smif_qcow_check_range(&c, off, len, &got);
        if (found != walk(l, f, off, len, &want) || (found == 1 && got != want)) abort();
    }
    smif_qcow_check_free(&c);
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
    vhd(f);
    sectors(data, size);
    return 0;
}
