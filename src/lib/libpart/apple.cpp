// Apple partition map: a driver descriptor "ER" with the block size, then
// "PM" map entries, one per block.
#include "libpart/part_imp.h"

int apple_get_parts(part_state *st)
{
    uint8_t head[4];
    int r = part_read_at(st, head, sizeof(head), 0);
    if (r < 0) return -2;
    if (r == 0) return -1;
    if (head[0] != 'E' || head[1] != 'R') {
        PART_DBG("bad magic (found 0x%x; wanted 0x%x)\n", (unsigned)part_be16(head), 0x4552u);
        return -1;
    }
    const uint64_t bs = part_be16(head + 2);
    PART_DBG("size(grub_apple_part)=%d\n", 512);
    if (bs == 0) return -1;  // no map without a block size
    // a map cannot hold more entries than the device has blocks
    uint64_t count = 1;
    const uint64_t max_count = st->disk_size / bs;
    uint8_t ent[512];
    for (uint64_t i = 0; i < count; i++) {
        r = part_read_at(st, ent, sizeof(ent), bs * (i + 1));
        if (r < 0) return -2;
        if (r == 0) return -1;  // the device ends
        if (ent[0] != 'P' || ent[1] != 'M') {
            PART_DBG("partition %d: bad magic (found 0x%x; wanted 0x%x)\n", (int)i, (unsigned)part_be16(ent),
                     0x504Du);
            return -1;
        }
        if (i == 0) {
            count = part_be32(ent + 4);
            if (count > max_count) count = max_count;
        }
        char name[33];
        memcpy(name, ent + 16, 32);
        name[32] = '\0';
        if (part_add(st, part_be32(ent + 8) * bs / st->sector_size, part_be32(ent + 12) * bs / st->sector_size,
                     name) != 0)
            return -2;
    }
    return -1;
}
