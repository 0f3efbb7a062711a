// The partition-table readers (SGI volume header, Amiga rigid disk block,
// Apple map, MBR with extended records, GPT) over an image file of the
// input: any image lists or is refused, and a list is well formed.
#include <cstdlib>
#include <cstring>

#include "fuzz_file.h"
#include "libblock/block/block.h"
#include "libpart/libpart.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > (1u << 20)) return 0;
    const std::string path = fuzz::file_of("disk.img", data, size);
    libpart_list l = {};
    static char err[LIBPART_ERR_SIZE];
    const int rc = libpart_get(path.c_str(), &l, err);
    if (rc != 0 && rc != -1 && rc != -2) abort();
    if (rc != 0) {
        if (l.count != 0 || l.entries != nullptr) abort();
        return 0;
    }
    if (l.count == 0 || l.entries == nullptr) abort();
    if (l.sector_size == 0 || l.sector_size > 4096 || l.disk_size < l.sector_size) abort();
    if (l.type > LIBPART_DVH || l.type_name == nullptr || strcmp(l.type_name, libpart_type_name(l.type)) != 0) abort();
    if (strnlen(l.info, sizeof(l.info)) == sizeof(l.info)) abort();
    for (uint32_t i = 0; i < l.count; i++) {
        const libpart_part *p = l.entries[i];
        if (p == nullptr || strnlen(p->name, sizeof(p->name)) == sizeof(p->name)) abort();
    }
    if (l.type == LIBPART_VOLUME &&
        (l.count != 1 || l.entries[0]->start != 0 || l.entries[0]->length != l.disk_size / l.sector_size))
        abort();
    // The window of the last partition (given when it is not empty and lies
    // within the disk, else refused) or one past it (refused), by the last
    // input byte.
    const uint32_t count = l.count;
    const bool past = size > 0 && (data[size - 1] & 1) != 0;
    const int32_t idx = int32_t(count) + (past ? 1 : 0);
    using u128 = unsigned __int128;  // sector products of 64-bit fields
    const libpart_part *last = l.entries[count - 1];
    const u128 disk = l.disk_size;
    const u128 last_start = u128{last->start} * l.sector_size;
    const u128 last_end = last_start + u128{last->length} * l.sector_size;
    bd_vol_info vol = {};
    const int r = libpart_list_vol(&l, idx, &vol, err);
    const bool table = l.type != LIBPART_VOLUME;
    libpart_free(&l);
    if (l.count != 0 || l.entries != nullptr) abort();
    if (r != (!past && last_end <= disk && last_end > last_start ? 0 : -1)) abort();
    if (r == 0 && (vol.start != last_start || vol.start + u128{vol.size} != last_end)) abort();
    // The same window by path, for a table and one input in two: it reads
    // the table again and opens the image once more, which costs more than
    // the parse, and a disk without a table adds nothing the list above
    // does not show.
    if (!table || size == 0 || (data[size - 1] & 2) == 0) return 0;
    bd_vol_info again = {};
    if (libpart_get_vol(path.c_str(), idx, &again, err) != r) abort();
    if (r == 0 && (again.start != vol.start || again.size != vol.size)) abort();
    return 0;
}
