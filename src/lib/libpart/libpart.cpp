// Partition-table reader: opens the device read-only, tries the table
// formats in a fixed order and keeps the first list that has entries; a disk
// without a table is one partition covering it all.  The SGI volume header
// reader lives here; the others have their own files.
#include "libpart/libpart.h"

#include <cstdio>
#include <cstring>

#include "libpart/part_imp.h"
#include "roreri/env/os_malloc.h"
#include "roreri/string/str_safe.h"
#include "roreri/string/str_url.h"

int part_add(part_state *st, uint64_t start, uint64_t length, const char *name)
{
    if (st->count == st->cap) {
        uint32_t cap = st->cap ? st->cap * 2 : 16;
        auto **grown = static_cast<libpart_part **>(os_realloc(st->entries, cap * sizeof(libpart_part *)));
        if (!grown) return -2;
        st->entries = grown;
        st->cap = cap;
    }
    auto *e = static_cast<libpart_part *>(os_malloc0(sizeof(libpart_part)));
    if (!e) return -2;
    e->start = start;
    e->length = length;
    str_safecopy(e->name, sizeof(e->name), name ? name : "");
    st->entries[st->count++] = e;
    return 0;
}

int part_read_at(part_state *st, void *buf, uint32_t len, uint64_t offset)
{
    if (offset >= st->disk_size || st->disk_size - offset < len) return 0;
    int32_t n = bd_pread_buf(st->dev, buf, len, offset);
    if (n < 0) return -2;
    return (uint32_t)n == len ? 1 : 0;
}

int part_read_sector(part_state *st, uint64_t n)
{
    if (n > UINT64_MAX / st->sector_size) return 0;
    uint64_t off = n * st->sector_size;
    if (off >= st->disk_size || st->disk_size - off < st->sector_size) return 0;
    int32_t r = bd_pread(st->dev, st->buf, st->sector_size, off);
    if (r < 0) return -2;
    return (uint32_t)r == st->sector_size ? 1 : 0;
}

// SGI disk volume header: 16 records {blocks, first, type} from byte 312.
int dvh_get_parts(part_state *st)
{
    uint8_t vh[512];
    int r = part_read_at(st, vh, sizeof(vh), 0);
    if (r < 0) return -2;
    if (r == 0) return -1;
    if (part_be32(vh) != 0x0BE5A941u) return -1;
    uint32_t sum = 0;
    for (int i = 0; i < 128; i++) sum += part_be32(vh + 4 * i);
    if (sum != 0) return -1;
    for (int i = 0; i < 16; i++) {
        const uint8_t *rec = vh + 312 + 12 * i;
        uint32_t blocks = part_be32(rec);
        if (blocks == 0 || i == 10) continue;  // record 10 is the whole volume
        if (part_add(st, part_be32(rec + 4), blocks, "") != 0) return -2;
    }
    return 0;
}

const char *libpart_type_name(uint32_t type)
{
    static const char *const k_names[] = {"volume", "MBR", "GPT", "APPLE", "AMIGA", "DVH"};
    return type < sizeof(k_names) / sizeof(k_names[0]) ? k_names[type] : "UNKOWN";
}

void libpart_free(libpart_list *list)
{
    if (!list) return;
    for (uint32_t i = 0; i < list->count; i++) os_free(list->entries[i]);
    os_free(list->entries);
    list->entries = nullptr;
    list->count = 0;
}

namespace {

void state_free(part_state *st)
{
    libpart_list l = {};
    l.entries = st->entries;
    l.count = st->count;
    libpart_free(&l);
    st->entries = nullptr;
    st->count = st->cap = 0;
}

}  // namespace

int libpart_get(const char *path, libpart_list *out, char *err)
{
    // this runs inside an open of the same path: its texts live on the heap
    // so that the nested open keeps the thread's stack small
    struct texts {
        char open_err[BD_ERR_TEXT_SIZE];
        char shown[URL_BUF_SIZE];
    };
    auto *t = static_cast<texts *>(os_malloc0(sizeof(texts)));
    if (!t) {
        if (err) str_safecopy(err, LIBPART_ERR_SIZE, "Memory allocation failed.");
        return -1;
    }
    bd_dev *dev = bd_open(path, BD_O_IMAGE | BD_O_RDONLY, t->open_err);
    if (!dev) {
        PART_DBG("open [%s] error: %s\n", url_safe_hide_fmt(path, t->shown), t->open_err);
        if (err) str_safecopy(err, LIBPART_ERR_SIZE, t->open_err);
        os_free(t);
        return -1;
    }
    os_free(t);
    bd_dev_info info = {};
    if (bd_info(dev, &info) < 0) {
        if (err) str_safecopy(err, LIBPART_ERR_SIZE, bd_errstr(dev));
        bd_close(dev);
        return -1;
    }
    auto *st = static_cast<part_state *>(os_malloc0(sizeof(part_state)));
    if (!st) {
        if (err) str_safecopy(err, LIBPART_ERR_SIZE, "Memory allocation failed.");
        bd_close(dev);
        return -1;
    }
    st->dev = dev;
    st->sector_size = info.sector_size;
    st->disk_size = info.size;
    if (st->sector_size == 0 || st->sector_size > sizeof(st->buf) || info.size < st->sector_size) {
        PART_DBG("size=%llu sector_bytes=%u\n", (unsigned long long)info.size, info.sector_size);
        if (err) str_safecopy(err, LIBPART_ERR_SIZE, "invalid image file size");
        os_free(st);
        bd_close(dev);
        return -1;
    }
    if (bd_probe_type(path) != BD_TYPE_KMEM) {
        struct reader {
            int (*fn)(part_state *);
            uint32_t type;
            const char *fail;
        };
        static const reader k_readers[] = {
            {dvh_get_parts, LIBPART_DVH, "dvh_get_parts failed"},
            {amiga_get_parts, LIBPART_AMIGA, "amiga_get_parts failed"},
            {apple_get_parts, LIBPART_APPLE, "apple_get_parts failed"},
            {dos_get_parts, LIBPART_VOLUME, "dos_get_parts failed"},  // sets the type itself
        };
        for (const reader &rd : k_readers) {
            st->type = rd.type;
            int r = rd.fn(st);
            if (r == -2) {
                PART_DBG("%s", rd.fail);
                if (err) str_safecopy(err, LIBPART_ERR_SIZE, st->err[0] ? st->err : bd_errstr(dev));
                state_free(st);
                os_free(st);
                bd_close(dev);
                libpart_free(out);
                return -2;
            }
            if (st->count > 0) break;
            st->type = LIBPART_VOLUME;
        }
    }
    if (st->count == 0) {
        st->type = LIBPART_VOLUME;
        if (part_add(st, 0, st->disk_size / st->sector_size, "disk or volume") != 0) {
            if (err) str_safecopy(err, LIBPART_ERR_SIZE, "Memory allocation failed.");
            state_free(st);
            os_free(st);
            bd_close(dev);
            return -1;
        }
    }
    out->entries = st->entries;
    out->count = st->count;
    out->disk_size = st->disk_size;
    out->sector_size = st->sector_size;
    out->type = st->type;
    out->type_name = libpart_type_name(st->type);
    str_safecopy(out->info, sizeof(out->info), info.info);
    os_free(st);
    bd_close(dev);
    return 0;
}

int libpart_get_vol(const char *path, int32_t vol_idx, bd_vol_info *out, char *err)
{
    libpart_list list = {};
    if (libpart_get(path, &list, err) != 0) return -1;
    const int r = libpart_list_vol(&list, vol_idx, out, err);
    libpart_free(&list);
    return r;
}

int libpart_list_vol(const libpart_list *list, int32_t vol_idx, bd_vol_info *out, char *err)
{
    if (vol_idx <= 0 || (uint32_t)vol_idx > list->count) {
        if (err) snprintf(err, LIBPART_ERR_SIZE, "vol_idx=%d valid values: 1-%d", vol_idx, (int)list->count);
        return -1;
    }
    const libpart_part *p = list->entries[vol_idx - 1];
    // a product past the 64-bit range saturates, so the window is refused
    // as lying beyond the device instead of wrapping onto other data
    const uint64_t ss = list->sector_size;
    const uint64_t start = p->start > UINT64_MAX / ss ? UINT64_MAX : p->start * ss;
    const uint64_t size = p->length > UINT64_MAX / ss ? UINT64_MAX : p->length * ss;
    // an empty window would be taken as no window, the whole disk
    if (size == 0) {
        if (err)
            snprintf(err, LIBPART_ERR_SIZE, "vol_idx=%d: partition from sector %llu is empty", vol_idx,
                     (unsigned long long)p->start);
        return -1;
    }
    // a window cut at the disk's end would read as a shorter partition: the
    // table does not fit the disk (a cut image or a damaged table)
    if (start > list->disk_size || size > list->disk_size - start) {
        if (err)
            snprintf(err, LIBPART_ERR_SIZE,
                     "vol_idx=%d: partition from sector %llu, %llu sectors long, runs past the end of the disk "
                     "(%llu sectors)",
                     vol_idx, (unsigned long long)p->start, (unsigned long long)p->length,
                     (unsigned long long)(list->disk_size / ss));
        return -1;
    }
    out->start = start;
    out->size = size;
    return 0;
}
