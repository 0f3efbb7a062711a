// Opening by path or URL, reopening, and archive volumes.
#include <cstdio>
#include <cstring>
#include <initializer_list>

#include "roreri/basic/pl_vector.h"
#include "roreri/comm/verr.h"
#include "roreri/env/os_malloc.h"
#include "roreri/os/pal_log.h"
#include "roreri/os/pl_assert.h"
#include "roreri/string/str_atoi.h"
#include "roreri/string/str_safe.h"
#include "roreri/string/str_tool.h"
#include "roreri/string/str_url.h"
#include "roreri/vfile/drv_file.h"
#include "roreri/vfile/zvcrypt.h"
#include "roreri/vfile/zvfile.h"
#include "roreri/vfile/zvfile_imp.h"

namespace {

// Turns a path into a driver handle and builds a stream around it. "N:rest" opens inside a volume
// mounted earlier, a path that runs through a .zip or .7z archive mounts it for that one stream,
// and other paths go to the file driver. The caller may also name a driver, which skips the volume
// lookup. Volume numbers are positions in the shared volume list, so mounting needs both that list
// and a driver from zvfile_vfs_set_drv. zvreopen opens the new path as a separate stream, then
// swaps the two records' contents so that the caller's pointer stays valid.
constexpr size_t kPath = 4096;

// NULL until zvfile_vfs_set_drv; until then nothing can be mounted and plain paths fall through to
// the file driver.
zvfile_drv *g_vfs_drv;

// Does no range check: callers compare the index with the list's count first. The result is 0 for
// an emptied slot.
uintptr_t vol_at(uint32_t i) { return reinterpret_cast<uintptr_t>(zvfile_vfs_list()->ptrs[i]); }

}  // namespace

// Only mount and umount are required. The open slot may be missing, so each use of it in this
// driver is tested.
void zvfile_vfs_set_drv(zvfile_drv *drv) {
    PAL_ASSERT(drv != NULL);
    PAL_ASSERT(drv->mount != NULL);
    PAL_ASSERT(drv->umount != NULL);
    g_vfs_drv = drv;
}

int zvfile_vfs_mount(const char *path, char *out, uintptr_t a, uintptr_t b) {
    if (!g_vfs_drv || !zvfile_vfs_list()) return -1;
    pl_err err{};
    uintptr_t vol = g_vfs_drv->mount(path, &err, a, b);
    if (!vol) {
        char *shown = static_cast<char *>(os_malloc(URL_BUF_SIZE));
        if (shown) url_safe_hide_fmt(path, shown);
        // Without the buffer the message carries an empty text, not the raw path.
        PAL_ERR("mount [%s] error: %s", shown ? shown : "", errp_str(&err));
        os_free(shown);
        return -1;
    }
    if (ptr_vector_push_back(zvfile_vfs_list(), reinterpret_cast<void *>(vol)) != 0) {
        // No list entry means no number to unmount it by later, so the volume is given back at
        // once.
        g_vfs_drv->umount(vol);
        return -1;
    }
    // The number is the index of the entry just added: with two entries already there the text is
    // "2". The caller's buffer must hold kPath bytes.
    snprintf(out, kPath, "%d", (int)zvfile_vfs_list()->count - 1);
    return 0;
}

int zvfile_vfs_umount(const char *number) {
    if (!zvfile_vfs_list() || !g_vfs_drv) return -1;
    // The unsigned cast turns a negative number into a huge one, so the single range check below
    // rejects it too.
    uint32_t i = (uint32_t)str_atoi(number);
    if (i >= zvfile_vfs_list()->count) return -1;
    // A slot emptied by zvfile_vfs_umount_all has nothing left to unmount.
    if (vol_at(i)) g_vfs_drv->umount(vol_at(i));
    ptr_vector_erase(zvfile_vfs_list(), i);
    return 0;
}

int zvfile_vfs_umount_all() {
    if (!zvfile_vfs_list()) return 0;
    for (uint32_t i = 0; i < zvfile_vfs_list()->count; ++i) {
        uintptr_t v = vol_at(i);
        if (v && g_vfs_drv) g_vfs_drv->umount(v);
        // The slot is emptied but not removed, so the count stays and later mounts get new numbers
        // instead of reusing old ones.
        zvfile_vfs_list()->ptrs[i] = nullptr;
    }
    return 0;
}

// Three results: a handle, 0 for a failed open, and -1 for a path that is not a volume's, which
// the caller then opens with the file driver. drv and volume are set only along with a handle.
intptr_t zvfile_vfs_open(const char *path, uint32_t oflag, zvfile_drv **drv, uintptr_t *volume) {
    if (str_is_digit_colon(path)) {
        // One digit selects the volume and path + 2 skips "N:", so "3:dir/a.txt" opens "dir/a.txt"
        // in volume 3.
        int idx = path[0] - '0';
        int count = (int)zvfile_vfs_count();
        if (idx >= count) {
            PAL_ERR("vol_idx=%d > max_vol_count=%d", idx, count);
            return 0;
        }
        uintptr_t vol = vol_at((uint32_t)idx);
        // An unmounted slot is no volume: its driver never sees it.
        if (!vol || !g_vfs_drv || !g_vfs_drv->open) return 0;
        uintptr_t h = g_vfs_drv->open(vol, path + 2, oflag);
        if (h) {
            *drv = g_vfs_drv;
            *volume = vol;
        }
        return (intptr_t)h;
    }
    if (!g_vfs_drv || strlen(path) >= kPath) return -1;
    // streams are opened inside nested opens (a descriptor read by a write
    // cache) on small thread stacks: the texts live on the heap
    struct texts {
        char copy[kPath];
        pl_err err;
    };
    os_heap_rec<texts> t;
    if (!t.p) return 0;
    char *copy = t->copy;
    str_safecopy(copy, kPath, path);
    char *cut = nullptr;
    for (const char *ext : {".zip", ".7z"}) {
        char *p = str_istr(copy, ext);
        if (!p) continue;
        char *after = p + strlen(ext);
        // The extension counts only when a separator follows. "/d/a.zip/x.txt" is cut into
        // "/d/a.zip" and "x.txt", while "/d/a.zip" alone is opened as an ordinary file.
        if (*after == '/' || *after == '\\') {
            cut = after;
            break;
        }
    }
    if (!cut) return -1;
    *cut = 0;
    uintptr_t vol = g_vfs_drv->mount(copy, &t->err, 0, 0);
    // From here on a failure gives 0, not -1: the path names something inside an archive, so the
    // file driver is not tried.
    if (!vol) return 0;
    uintptr_t h = g_vfs_drv->open ? g_vfs_drv->open(vol, cut + 1, oflag) : 0;
    if (!h) {
        g_vfs_drv->umount(vol);
        return 0;
    }
    *drv = g_vfs_drv;
    *volume = vol;
    return (intptr_t)h;
}

namespace {

zvfile_ctx *sopen(const char *path, const char *mode, int share, zvfile_drv *given) {
    zvfile_check_api();
    uint32_t oflag = 0, flags = 0;
    // The mode is checked before anything is opened, so a bad one cannot create or truncate a
    // file.
    if (!path || zvfile_parse_mode(mode, share, &oflag, &flags) != 0) return nullptr;
    // on the heap: see zvfile_vfs_open
    struct texts {
        char part[URL_BUF_SIZE];
        char val[URL_PART_SIZE];
        char key[URL_PART_SIZE];
    };
    os_heap_rec<texts> t;
    if (!t.p) return nullptr;
    char *part = t->part;
    // No driver is called with a path that could not be taken.
    if (url_get_path(path, part, sizeof(t->part)) < 0 || !part[0]) return nullptr;
    zvfile_drv *drv = given;
    uintptr_t handle = 0, volume = 0;
    uint32_t code_page = 65001;
    if (given) {
        char *val = t->val;
        // The "type" and "cp" parameters are looked at only for a driver named by the caller;
        // other streams keep code page 65001.
        url_get_query(path, "type", "", val, sizeof(t->val));
        if (val[0]) {
            url_add_query(part, "type", val);
            oflag += 0x100000;
        }
        url_get_query(path, "cp", "", val, sizeof(t->val));
        if (val[0]) code_page = (uint32_t)str_atoi(val);
        if (!given->open) return nullptr;
        handle = given->open(given->context, part, oflag);
        if (!handle) return nullptr;
    } else {
        drv = zvfile_get_file_drv();
        zvfile_drv *vdrv = nullptr;
        // The lookup gets the whole path, while the file driver below gets only the part taken by
        // url_get_path.
        intptr_t r = zvfile_vfs_open(path, oflag, &vdrv, &volume);
        if (r == 0) return nullptr;
        if (r == -1) {
            handle = drv->open(drv->context, part, oflag);
            if (!handle) return nullptr;
        } else {
            handle = (uintptr_t)r;
            drv = vdrv;
        }
    }
    zvfile_ctx *f = zvfile_new(flags, zvfile_get_rw_bsize());
    if (!f) {
        // No stream owns these yet, so they are released by hand: first the handle, then the
        // volume it lies in, unless that is a numbered one, which stays mounted.
        if (drv->close) drv->close(handle);
        if (volume && !str_is_digit_colon(path) && drv->umount) drv->umount(volume);
        return nullptr;
    }
    f->handle = handle;
    f->drv = drv;
    f->volume = volume;
    f->code_page = code_page;
    // Tells zvclose to leave the volume alone, since it belongs to the list and other streams may
    // be using it.
    if (str_is_digit_colon(path)) f->flags |= ZVFILE_F_VOLNUM;
    if (zvfile_crypt_get_open()) {
        char *alg = t->val;
        char *key = t->key;
        url_get_query(path, "alg", "", alg, sizeof(t->val));
        url_get_query(path, "key", "", key, sizeof(t->key));
        // An empty key means no cipher. This runs before the byte-order-mark check, so that the
        // check sees deciphered bytes.
        const bool failed = key[0] && zvfile_crypt_open(f, alg, key) != 0;
        // Wipes the key on success and failure alike; unlike memset, this call is not dropped as a
        // dead store before the memory is released.
        explicit_bzero(t->key, sizeof(t->key));
        if (failed) {
            zvclose(f);
            return nullptr;
        }
    }
    // Only text streams that can be read are checked, which includes "r+" and "w+".
    if (!(flags & (ZVFILE_F_BINARY | ZVFILE_F_NOREAD))) zvfile_skip_bom(f);
    return f;
}

}  // namespace

zvfile_ctx *zvsopen(const char *path, const char *mode, int share) { return sopen(path, mode, share, nullptr); }
zvfile_ctx *zvopen(const char *path, const char *mode) { return sopen(path, mode, 32, nullptr); }
zvfile_ctx *zvopen_drv(const char *path, const char *mode, zvfile_drv *drv) { return sopen(path, mode, 32, drv); }

zvfile_ctx *zvreopen(const char *path, const char *mode, zvfile_ctx *f) {
    ZVLOCK(f);
    // Pending bytes go out before the new open, so they reach the old file even if the same path
    // is opened again.
    zvfile_flush_unlocked(f);
    zvfile_ctx *n = path ? zvopen(path, mode) : nullptr;
    if (!n) {
        // zvclose takes the lock itself and the lock is not recursive, so it must be released
        // first.
        ZVUNLOCK(f);
        zvclose(f);
        return nullptr;
    }
    // Bytes the new stream already took from a source that cannot seek back
    // (a FIFO after the byte-order-mark check) move over with its handle.
    size_t held = n->rpos ? (size_t)(n->rend - n->rpos) : 0;
    if (held > (size_t)f->buf_size + ZVFILE_UNGET_ROOM) {
        ZVUNLOCK(f);
        zvclose(n);
        zvclose(f);
        return nullptr;
    }
    // The new record takes the old handle and is closed with it.
    uintptr_t old_handle = f->handle;
    uint32_t old_own = f->own;
    zvfile_drv *old_drv = f->drv;
    uintptr_t old_volume = f->volume;
    uint32_t old_flags = f->flags;
    f->handle = n->handle == old_handle ? 0 : n->handle;
    f->volume = n->volume;
    f->flags = n->flags;
    f->drv = n->drv;
    f->rpos = f->rend = nullptr;
    if (held) {
        // The held bytes go to the end of the buffer, as far as needed down into the push-back
        // room. With a 4096-byte buffer and 3 bytes held, rpos is buf + 4093.
        f->rend = f->buf + f->buf_size;
        f->rpos = f->rend - held;
        memcpy(f->rpos, n->rpos, held);
    }
    // True only when the right to write has changed; the record then joins or leaves the list that
    // zvflush(NULL) walks.
    if ((old_flags ^ f->flags) & ZVFILE_F_NOWRITE) {
        zvfile_list_lock();
        if (pl_vector *list = zvfile_list()) {
            if (f->flags & ZVFILE_F_NOWRITE) ptr_vector_remove(list, f);
            else ptr_vector_push_back(list, f);
        }
        zvfile_list_unlock();
    }
    n->handle = old_handle;
    // With own 0 the closing of n leaves the old handle open, just as closing f would have done.
    n->own = old_own;
    n->drv = old_drv;
    n->volume = old_volume;
    // The flag has to travel with the old volume, or zvclose would unmount a numbered volume or
    // keep one mounted for a single stream.
    n->flags = (n->flags & ~ZVFILE_F_VOLNUM) | (old_flags & ZVFILE_F_VOLNUM);
    // Leaves n neutral, so that its closing flush does not move the old handle by counts that
    // belong to the new one.
    n->rpos = n->rend = nullptr;
    n->wbase = n->wpos = n->wend = nullptr;
    ZVUNLOCK(f);
    zvclose(n);
    return f;
}
