// The table walks of QCOW and VMDK images in the driver.  The format
// libraries read a QCOW version 3 zero cluster and a VMDK zeroed grain as
// whatever their entry still names (the header, the descriptor, old data),
// take entries that cannot be valid as some other cluster, and say only
// "unable to read buffer." when a VMDK grain cannot be read; the walk keeps
// what every table entry says and answers each read piece by piece.
#include "libblock/bd_smif/smif_walk.h"

#include <cstdio>
#include <cstring>

#include "libblock/bd_smif/smif_check.h"
#include "libblock/block/bd_log.h"
#include "roreri/comm/verr.h"
#include "roreri/env/os_malloc.h"
#include "roreri/os/os_file.h"
#include "roreri/os/os_file2.h"
#include "roreri/os/os_path_log.h"
#include "roreri/string/str_path.h"
#include "roreri/string/str_url.h"

namespace {

constexpr const char *k_src = "src/lib/libblock/bd_smif";
constexpr int32_t k_err_head = -147;  // "Invalid file head data."
constexpr int32_t k_err_body = -148;  // "Invalid file baby data."

#define WALK_ERR(dev, code, ...) errp_set(&(dev)->err, k_src, __LINE__, __func__, (code), __VA_ARGS__)

using ull = unsigned long long;

}  // namespace

struct smif_walk {
    bool vmdk;
    // QCOW: the image file
    os_file_ctx *file;
    smif_qcow_check qcow;
    // VMDK: the files of its sparse extents (NULL for the others), one of
    // them open at a time
    smif_vmdk_check grains;
    char **paths;
    char **shown;
    uint32_t count;
    uint32_t open_at;
    os_file_ctx *open;
};

int smif_file_read(void *ctx, uint64_t off, void *buf, size_t len)
{
    auto *file = static_cast<os_file_ctx *>(ctx);
    auto *p = static_cast<uint8_t *>(buf);
    while (len > 0) {
        const uint32_t n = len > (1u << 30) ? (1u << 30) : (uint32_t)len;
        const int64_t r = os_file_pread(file, p, n, (int64_t)off);
        if (r <= 0) return -1;
        p += r;
        off += (uint64_t)r;
        len -= (size_t)r;
    }
    return 0;
}

namespace {

int extent_read(void *ctx, uint32_t e, uint64_t off, void *buf, size_t len)
{
    auto *w = static_cast<smif_walk *>(ctx);
    if (e >= w->count || !w->paths[e]) return -1;
    if (!w->open || w->open_at != e) {
        if (w->open) os_file_close(w->open);
        w->open = os_file_open(w->paths[e], OS_FILE_RDONLY);
        w->open_at = e;
        if (!w->open) return -1;
    }
    return smif_file_read(w->open, off, buf, len);
}

int walk_run(smif_walk *w, uint64_t off, uint64_t len, uint64_t *run)
{
    return w->vmdk ? smif_vmdk_run(&w->grains, off, len, run) : smif_qcow_run(&w->qcow, off, len, run);
}

void walk_explain(smif_walk *w, uint64_t off, int cls, char *why, size_t size)
{
    if (w->vmdk)
        smif_vmdk_explain(&w->grains, off, cls, why, size);
    else
        smif_qcow_explain(&w->qcow, off, cls, why, size);
}

// Reads len bytes at off through the library; the bytes read (fewer only
// at the disk's end), or -1 with lerr set.
ssize_t lib_read(const smif_ops *ops, void *lib, uint8_t *buf, uint64_t len, uint64_t off, void **lerr)
{
    uint64_t got = 0;
    while (got < len) {
        const ssize_t n = ops->read_buffer_at_offset(lib, buf + got, len - got, off + got, lerr);
        if (n < 0) return -1;
        if (n == 0) break;
        got += (uint64_t)n;
    }
    return (ssize_t)got;
}

// A library failure of the read of [off, off + len): in a VMDK image, the
// grain that fails is found by reading the run again grain by grain and
// named with what its entry says.
void read_failed(smif_walk *w, bd_dev *dev, const smif_ops *ops, void *lib, uint8_t *buf, uint64_t off,
                 uint64_t len, void **lerr)
{
    if (!w->vmdk) {
        smif_lib_fail(dev, ops, lerr, __LINE__, __func__, "");
        return;
    }
    uint64_t bad = off;
    for (uint64_t at = off; at < off + len;) {
        const uint64_t grain_end = smif_vmdk_grain_end(&w->grains, at);
        const uint64_t end = grain_end > at && grain_end < off + len ? grain_end : off + len;
        void *again = nullptr;
        if (lib_read(ops, lib, buf, end - at, at, &again) < 0) {
            bad = at;
            ops->error_free(lerr);
            *lerr = again;
            break;
        }
        at = end;
    }
    char grain[768];
    walk_explain(w, bad, SMIF_UNIT_LIB, grain, sizeof(grain));
    char prefix[1024];
    if (grain[0])
        snprintf(prefix, sizeof(prefix), "VMDK %s cannot be read: ", grain);
    else
        snprintf(prefix, sizeof(prefix), "VMDK read at offset %llu failed: ", (ull)bad);
    smif_lib_fail(dev, ops, lerr, __LINE__, __func__, prefix);
}

}  // namespace

int smif_walk_open_qcow(smif_walk **w, bd_dev *dev, const char *local)
{
    *w = nullptr;
    os_file_ctx *file = os_file_open(local, OS_FILE_RDONLY);
    if (!file) return 0;
    auto *walk = static_cast<smif_walk *>(os_malloc0(sizeof(smif_walk)));
    if (!walk) {
        os_file_close(file);
        WALK_ERR(dev, BD_E_NO_MEMORY, "Memory allocation failed.");
        return -1;
    }
    walk->file = file;
    const int64_t size = os_file_size(file);
    char why[256] = "";
    // the header up to the compression type of version 3
    uint8_t head[112] = {};
    const size_t len = size >= 0 && (uint64_t)size < sizeof(head) ? (size_t)size : sizeof(head);
    int r = -2;
    if (size < 0)
        snprintf(why, sizeof(why), "cannot get the file size");
    else if (smif_file_read(file, 0, head, len) != 0)
        snprintf(why, sizeof(why), "cannot read the header");
    else
        r = smif_qcow_check_init(&walk->qcow, head, len, (uint64_t)size, smif_file_read, file, why, sizeof(why));
    if (r == 0) {
        *w = walk;
        return 0;
    }
    if (r == -3)
        WALK_ERR(dev, k_err_head, "%s image [%s]: %s is not supported", smif_qcow_kind(walk->qcow.lay.version),
                 os_shown(local).c, why);
    else
        WALK_ERR(dev, r == -1 ? k_err_head : BD_E_FAIL, "[%s]: %s", os_shown(local).c, why);
    smif_walk_free(walk);
    return -1;
}

int smif_walk_open_vmdk(smif_walk **w, bd_dev *dev, const smif_ops *ops, void *lib, const char *local)
{
    *w = nullptr;
    void *lerr = nullptr;
    int count = 0;
    if (ops->get_number_of_extents(lib, &count, &lerr) != 1 || count < 0) {
        smif_lib_fail(dev, ops, &lerr, __LINE__, __func__, "");
        return -1;
    }
    auto *walk = static_cast<smif_walk *>(os_malloc0(sizeof(smif_walk)));
    auto *info = static_cast<smif_vmdk_extent_info *>(os_malloc0((size_t)(count + 1) * sizeof(smif_vmdk_extent_info)));
    if (walk) {
        walk->vmdk = true;
        walk->paths = static_cast<char **>(os_malloc0((size_t)(count + 1) * sizeof(char *)));
        walk->shown = static_cast<char **>(os_malloc0((size_t)(count + 1) * sizeof(char *)));
        walk->count = (uint32_t)count;
    }
    auto *name = static_cast<char *>(os_malloc(URL_BUF_SIZE));
    if (!walk || !info || !walk->paths || !walk->shown || !name) {
        os_free(info);
        os_free(name);
        smif_walk_free(walk);
        WALK_ERR(dev, BD_E_NO_MEMORY, "Memory allocation failed.");
        return -1;
    }
    // the library opens each extent's file by the last part of the name
    // the descriptor gives, in the folder of the descriptor
    const char *base = path_get_name(local);
    const int dir = (int)(base - local);
    int r = 0;
    uint64_t start = 0;
    for (int i = 0; r == 0 && i < count; i++) {
        smif_vmdk_extent_info &x = info[i];
        if (ops->get_extent(lib, i, &x.size, &x.sparse, name, URL_BUF_SIZE, &lerr) != 1) {
            smif_lib_fail(dev, ops, &lerr, __LINE__, __func__, "");
            r = -1;
            break;
        }
        x.start = start;
        start += x.size;
        if (!x.sparse) continue;
        for (char *p = name; *p; p++)
            if (*p == '\\') *p = '/';
        const char *file = path_get_name(name);
        const size_t n = (size_t)dir + strlen(file) + 1;
        walk->paths[i] = static_cast<char *>(os_malloc(n));
        walk->shown[i] = static_cast<char *>(os_malloc(8192));
        os_stat_info st = {};
        if (!walk->paths[i] || !walk->shown[i]) {
            WALK_ERR(dev, BD_E_NO_MEMORY, "Memory allocation failed.");
            r = -1;
            break;
        }
        snprintf(walk->paths[i], n, "%.*s%s", dir, local, file);
        x.name = os_path_log(file, walk->shown[i]);
        if (os_stat(walk->paths[i], &st) != 0 || st.size < 0) {
            WALK_ERR(dev, BD_E_FAIL, "[%s]: cannot read the extent file [%s] for its checks", os_shown(local).c,
                     x.name);
            r = -1;
            break;
        }
        x.file_size = (uint64_t)st.size;
    }
    os_free(name);
    if (r == 0) {
        char why[1024] = "";
        r = smif_vmdk_check_init(&walk->grains, info, walk->count, extent_read, walk, why, sizeof(why));
        if (r != 0)
            WALK_ERR(dev, r == -1 ? k_err_head : BD_E_FAIL, "VMDK image [%s]: %s", os_shown(local).c, why);
    }
    os_free(info);
    if (r != 0) {
        smif_walk_free(walk);
        return -1;
    }
    *w = walk;
    return 0;
}

void smif_walk_free(smif_walk *w)
{
    if (!w) return;
    if (w->vmdk)
        smif_vmdk_check_free(&w->grains);
    else
        smif_qcow_check_free(&w->qcow);
    // read-only: their close has nothing to lose
    if (w->file) os_file_close(w->file);
    if (w->open) os_file_close(w->open);
    for (uint32_t i = 0; i < w->count; i++) {
        if (w->paths) os_free(w->paths[i]);
        if (w->shown) os_free(w->shown[i]);
    }
    os_free(w->paths);
    os_free(w->shown);
    os_free(w);
}

int32_t smif_walk_read(smif_walk *w, bd_dev *dev, const smif_ops *ops, void *lib, uint64_t off, void *buf,
                       uint32_t len)
{
    auto *out = static_cast<uint8_t *>(buf);
    uint64_t run = 0;
    // every piece the read needs must be readable before any is read
    for (uint64_t at = 0; at < len; at += run) {
        const int cls = walk_run(w, off + at, len - at, &run);
        if (cls == SMIF_UNIT_LIB || cls == SMIF_UNIT_ZERO) continue;
        char why[1024];
        walk_explain(w, off + at, cls, why, sizeof(why));
        WALK_ERR(dev, cls == -2 ? BD_E_FAIL : k_err_body, "%s%s", w->vmdk ? "VMDK " : "", why);
        return -1;
    }
    // the tables are read now: the same runs again, each read or zeroed
    for (uint64_t at = 0; at < len; at += run) {
        if (walk_run(w, off + at, len - at, &run) == SMIF_UNIT_ZERO) {
            memset(out + at, 0, run);
            continue;
        }
        void *lerr = nullptr;
        const ssize_t n = lib_read(ops, lib, out + at, run, off + at, &lerr);
        if (n < 0) {
            read_failed(w, dev, ops, lib, out + at, off + at, run, &lerr);
            return -1;
        }
        if ((uint64_t)n < run) return (int32_t)(at + (uint64_t)n);
    }
    return (int32_t)len;
}
