// The walks over EWF segment files; see smif_ewf.h.
#include "libblock/bd_smif/smif_ewf.h"

#include <zlib.h>

#include <cstdio>
#include <cstring>

#include "libblock/bd_smif/smif_bytes.h"
#include "libblock/bd_smif/smif_ops.h"
#include "libblock/bd_smif/smif_walk.h"
#include "roreri/os/os_file.h"
#include "roreri/os/os_file2.h"
#include "roreri/os/os_path_log.h"

namespace {

using smif::le32;
using smif::le64;
using smif::within;

// The file header: a signature, a byte 1, the segment number (16 bits) and
// two bytes 0.  The signatures of the layouts with 76-byte section
// descriptors: EWF images, and logical evidence files.
constexpr size_t k_file_header = 13;
constexpr uint8_t k_sig_evf[8] = {'E', 'V', 'F', 0x09, 0x0d, 0x0a, 0xff, 0x00};
constexpr uint8_t k_sig_lvf[8] = {'L', 'V', 'F', 0x09, 0x0d, 0x0a, 0xff, 0x00};
// A section descriptor: its type (16 bytes, NUL-padded), the offset of the
// next descriptor and the section's size (64 bits each), 40 bytes of
// padding, and the Adler-32 of the 72 bytes before it.
constexpr size_t k_descriptor = 76;
constexpr size_t k_descriptor_sum_at = 72;
// The media values of a volume, disk or data section: the long form of the
// EnCase layouts (with the set identifier) and the short one of SMART.
constexpr size_t k_media_long = 1052;
constexpr size_t k_media_long_sum_at = 1048;
constexpr size_t k_set_id_at = 64;
constexpr size_t k_media_short = 94;
constexpr size_t k_media_short_sum_at = 90;

bool sum_holds(const uint8_t *p, size_t sum_at)
{
    return adler32(1, p, (uInt)sum_at) == le32(p + sum_at);
}

bool same_media(const smif_ewf_segment &a, const smif_ewf_segment &b)
{
    return a.media_type == b.media_type && a.chunks == b.chunks && a.sectors_per_chunk == b.sectors_per_chunk &&
           a.bytes_per_sector == b.bytes_per_sector && a.sectors == b.sectors && a.has_set_id == b.has_set_id &&
           (!a.has_set_id || memcmp(a.set_id, b.set_id, sizeof(a.set_id)) == 0);
}

// The media values of the section at off whose body has len bytes into m:
// 1, 0 when the body has neither form, or -1 with why (cut or damaged).
int read_media(uint64_t file_size, smif_read_fn read, void *ctx, uint64_t off, uint64_t len, const char *type,
               smif_ewf_segment *m, char *why, size_t why_size)
{
    const size_t form = len >= k_media_long ? k_media_long : len >= k_media_short ? k_media_short : 0;
    if (form == 0) return 0;
    const uint64_t body = off + k_descriptor;
    if (!within(body, form, file_size)) {
        snprintf(why, why_size, "is cut at %llu bytes: its %s section at offset %llu runs to %llu",
                 (unsigned long long)file_size, type, (unsigned long long)off, (unsigned long long)(body + form));
        return -1;
    }
    uint8_t v[k_media_long];
    if (read(ctx, body, v, form) != 0) {
        snprintf(why, why_size, "cannot be read at offset %llu", (unsigned long long)body);
        return -1;
    }
    if (!sum_holds(v, form == k_media_long ? k_media_long_sum_at : k_media_short_sum_at)) {
        snprintf(why, why_size, "has a damaged %s section at offset %llu (its checksum is wrong)", type,
                 (unsigned long long)off);
        return -1;
    }
    m->has_media = true;
    m->chunks = le32(v + 4);
    m->sectors_per_chunk = le32(v + 8);
    m->bytes_per_sector = le32(v + 12);
    if (form == k_media_long) {
        m->media_type = v[0];
        m->sectors = le64(v + 16);
        m->has_set_id = true;
        memcpy(m->set_id, v + k_set_id_at, sizeof(m->set_id));
    } else {
        m->media_type = 0;
        m->sectors = le32(v + 16);
        m->has_set_id = false;
    }
    return 1;
}

}  // namespace

int smif_ewf_segment_read(uint64_t file_size, smif_read_fn read, void *ctx, smif_ewf_segment *out, char *why,
                          size_t why_size)
{
    *out = smif_ewf_segment{};
    uint8_t head[k_file_header];
    if (file_size < 8 || read(ctx, 0, head, 8) != 0) return -2;
    if (memcmp(head, k_sig_evf, 8) != 0 && memcmp(head, k_sig_lvf, 8) != 0) return -2;
    if (file_size < k_file_header || read(ctx, 0, head, k_file_header) != 0) {
        snprintf(why, why_size, "is cut at %llu bytes, within its file header", (unsigned long long)file_size);
        return -1;
    }
    out->number = (uint32_t)head[9] | (uint32_t)head[10] << 8;
    // Each descriptor names the next one further on, up to the closing one
    // ("next" when a further segment follows, "done" at the end of the set),
    // so the walk ends.
    uint64_t off = k_file_header;
    // A writer puts down a sectors section's descriptor without a size
    // before its chunks, and writes it again once they are complete.
    uint64_t open_sectors = 0;
    for (;;) {
        uint8_t d[k_descriptor];
        if (!within(off, k_descriptor, file_size)) {
            snprintf(why, why_size, "is cut at %llu bytes: it ends before the section descriptor at offset %llu",
                     (unsigned long long)file_size, (unsigned long long)off);
            return -1;
        }
        if (read(ctx, off, d, sizeof(d)) != 0) {
            snprintf(why, why_size, "cannot be read at offset %llu", (unsigned long long)off);
            return -1;
        }
        if (!sum_holds(d, k_descriptor_sum_at) && open_sectors != 0) {
            snprintf(why, why_size, "has an unfinished sectors section at offset %llu (its writer did not close it)",
                     (unsigned long long)open_sectors);
            return -1;
        }
        if (!sum_holds(d, k_descriptor_sum_at)) {
            snprintf(why, why_size, "has a damaged section descriptor at offset %llu (its checksum is wrong)",
                     (unsigned long long)off);
            return -1;
        }
        char type[17];
        memcpy(type, d, 16);
        type[16] = '\0';
        for (char *c = type; *c; c++)
            if (*c < 0x20 || *c > 0x7e) *c = '?';
        if (strcmp(type, "next") == 0 || strcmp(type, "done") == 0) {
            out->ends_done = type[0] == 'd';
            return 0;
        }
        const uint64_t next = le64(d + 16);
        const uint64_t size = le64(d + 24);
        if (next <= off) {
            snprintf(why, why_size, "has a damaged %s section descriptor at offset %llu (it names offset %llu next)",
                     type, (unsigned long long)off, (unsigned long long)next);
            return -1;
        }
        if (next > file_size || !within(off, size, file_size)) {
            const uint64_t end = next > file_size ? next : off + size;
            snprintf(why, why_size, "is cut at %llu bytes: its %s section at offset %llu runs to %llu",
                     (unsigned long long)file_size, type, (unsigned long long)off, (unsigned long long)end);
            return -1;
        }
        open_sectors = strcmp(type, "sectors") == 0 && size == k_descriptor ? off : 0;
        if (strcmp(type, "volume") == 0 || strcmp(type, "disk") == 0 || strcmp(type, "data") == 0) {
            smif_ewf_segment m = {};
            const uint64_t len = size > k_descriptor ? size - k_descriptor : 0;
            const int r = read_media(file_size, read, ctx, off, len, type, &m, why, why_size);
            if (r < 0) return -1;
            if (r == 1 && !out->has_media) {
                m.number = out->number;
                *out = m;
            } else if (r == 1 && !same_media(*out, m)) {
                snprintf(why, why_size, "has a %s section at offset %llu of another set", type,
                         (unsigned long long)off);
                return -1;
            }
        }
        off = next;
    }
}

int smif_ewf_segment_fits(const smif_ewf_segment *first, const smif_ewf_segment *seg, int index, int count,
                          char *why, size_t why_size)
{
    if (seg->number != (uint32_t)index + 1) {
        snprintf(why, why_size, "is segment number %u, where the set needs segment %d (a copy of another segment?)",
                 seg->number, index + 1);
        return -1;
    }
    if (index == 0 && !seg->has_media) {
        snprintf(why, why_size, "has no volume section");
        return -1;
    }
    if (index > 0 && seg->has_media && first->has_media && !same_media(*first, *seg)) {
        snprintf(why, why_size, "belongs to another set");
        return -1;
    }
    if (index == count - 1 && !seg->ends_done) {
        snprintf(why, why_size, "ends without the closing section of its set: the segment after it is missing, "
                                "or the set was not finished");
        return -1;
    }
    return 0;
}

int smif_ewf_find_fault(char *const *names, int count, char *why, size_t why_size)
{
    smif_ewf_segment first = {};
    char fault[512];
    for (int i = 0; i < count; i++) {
        smif_ewf_segment seg = {};
        int r = -1;
        fault[0] = '\0';
        os_file_ctx *file = os_file_open(names[i], OS_FILE_RDONLY);
        const int64_t size = file ? os_file_size(file) : -1;
        if (size < 0)
            snprintf(fault, sizeof(fault), "cannot be read");
        else
            r = smif_ewf_segment_read((uint64_t)size, smif_file_read, file, &seg, fault, sizeof(fault));
        if (file) os_file_close(file);
        // a layout the walk does not know: nothing to say about the set,
        // unless its first segment had one it knows
        if (r == -2 && i == 0) return 0;
        if (r == -2) snprintf(fault, sizeof(fault), "has no EWF segment signature");
        if (r == 0 && smif_ewf_segment_fits(&first, &seg, i, count, fault, sizeof(fault)) == 0) {
            if (i == 0) first = seg;
            continue;
        }
        snprintf(why, why_size, "EWF segment [%s] %s", os_shown(names[i]).c, fault);
        return 1;
    }
    return 0;
}

int smif_ewf_explain(const smif_ops *ops, const char *path, char *why, size_t why_size)
{
    char **names = nullptr;
    int count = 0;
    void *lerr = nullptr;
    if (ops->glob_with_format(path, strlen(path), 0, &names, &count, &lerr) != 1) {
        if (lerr) ops->error_free(&lerr);
        return 0;
    }
    const int r = count > 0 ? smif_ewf_find_fault(names, count, why, why_size) : 0;
    ops->glob_free(names, count, &lerr);
    if (lerr) ops->error_free(&lerr);
    return r;
}
