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
    const uint32_t count = l.count;
    libpart_free(&l);
    if (l.count != 0 || l.entries != nullptr) abort();
    // The window of the last partition (within 64 bits, or refused) or one
    // past it (refused), by the last input byte: each reads the table again
    // and opens the image once more, which costs more than the parse.
    bd_vol_info vol = {};
    const bool past = size > 0 && (data[size - 1] & 1) != 0;
    if ((libpart_get_vol(path.c_str(), int32_t(count) + (past ? 1 : 0), &vol, err) == 0) == past) abort();
    return 0;
}
