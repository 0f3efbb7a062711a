// Amiga rigid disk block: "RDSK" in one of the first 15 blocks, then a
// linked list of "PART" blocks.
#include <set>

#include "libpart/part_imp.h"

namespace {

// Sum of the first n big-endian words (n from the word at 4, at most 128) is 0.
bool amiga_checksum_ok(const uint8_t *blk)
{
    uint32_t n = part_be32(blk + 4);
    if (n >= 128) n = 128;
    uint32_t sum = 0;
    for (uint32_t i = 0; i < n; i++) sum += part_be32(blk + 4 * i);
    return sum == 0;
}

}  // namespace

int amiga_get_parts(part_state *st)
{
    PART_DBG("sizeof(rdsk)=%d, sizeof(apart)=%d\n", 512, 512);
    uint8_t blk[512];
    bool found = false;
    for (uint64_t b = 0; b < 15 && !found; b++) {
        int r = part_read_at(st, blk, sizeof(blk), b * st->sector_size);
        if (r < 0) return -2;
        if (r == 0) return -1;
        found = memcmp(blk, "RDSK", 4) == 0 && amiga_checksum_ok(blk);
    }
    if (!found) return -1;
    uint32_t next = part_be32(blk + 28);
    if (next == 0xFFFFFFFFu) return -1;
    // a list longer than the device has blocks, or one that comes back to a
    // block, is damaged: the walk stops there
    const uint64_t dev_blocks = st->disk_size / st->sector_size;
    std::set<uint32_t> seen;
    for (uint64_t steps = 0; next != 0xFFFFFFFFu; steps++) {
        if (steps >= dev_blocks || next >= dev_blocks || !seen.insert(next).second) return -1;
        int r = part_read_at(st, blk, sizeof(blk), (uint64_t)next * st->sector_size);
        if (r < 0) return -2;
        if (r == 0) return -1;
        if (memcmp(blk, "PART", 4) != 0 || !amiga_checksum_ok(blk)) return -1;
        uint64_t surfaces = part_be32(blk + 140);
        uint64_t per_track = part_be32(blk + 148);
        uint64_t low = part_be32(blk + 164);
        uint64_t high = part_be32(blk + 168);
        if (high >= low) {
            if (part_add(st, low * surfaces * per_track, (high - low + 1) * surfaces * per_track, "") != 0) return -2;
        }
        next = part_be32(blk + 16);
    }
    return 0;
}
