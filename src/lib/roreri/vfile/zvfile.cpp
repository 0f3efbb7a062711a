// Opening by driver id and handle, the standard streams, the process-wide
// state of the stream layer.
#include "roreri/vfile/zvfile.h"

#include <atomic>

#include "roreri/basic/pl_vector.h"
#include "roreri/os/os_file5.h"
#include "roreri/os/pal_log.h"
#include "roreri/os/pl_assert.h"
#include "roreri/vfile/drv_file.h"
#include "roreri/vfile/zvfile_imp.h"

zvfile_ctx *zv_stdin;
zvfile_ctx *zv_stdout;
zvfile_ctx *zv_stderr;

namespace {

constexpr int32_t kDefaultBsize = 0x40000;
std::atomic<int32_t> g_bsize{kDefaultBsize};
// Empty until zvfile_init fills it, so opening by id fails before that.
zvfile_drv *g_drvs[5];
pl_vector *g_vfs_mount_array;

// The mode is parsed before the driver opens anything, so a bad mode leaves nothing to undo. After
// that the handle comes first and the stream is built around it.
zvfile_ctx *open_by_id(int id, const char *text, const char *mode) {
    zvfile_drv *drv = zvfile_get_drv(id);
    uint32_t oflag = 0, flags = 0;
    if (!drv || !drv->open || zvfile_parse_mode(mode, 32, &oflag, &flags) != 0) return nullptr;
    uintptr_t h = drv->open(drv->context, text, oflag);
    if (!h) return nullptr;
    zvfile_ctx *f = zvfile_new(flags, zvfile_get_rw_bsize());
    if (!f) {
        // No stream owns the handle yet, so it must be closed here or it would leak.
        if (drv->close) drv->close(h);
        return nullptr;
    }
    f->handle = h;
    f->drv = drv;
    // A byte-order mark is skipped only on text streams that can be read; binary streams must
    // deliver every byte.
    if (!(flags & (ZVFILE_F_BINARY | ZVFILE_F_NOREAD))) zvfile_skip_bom(f);
    return f;
}

zvfile_ctx *make_std(int n) {
    static const char *const modes[3] = {"r", "w", "w"};
    return zvfile_wrap(reinterpret_cast<uintptr_t>(pl_fd_get(n)), ZVFILE_DRV_FILE, 0, modes[n]);
}

// Gives the address of the global, so callers can both read and replace it; other numbers give
// nullptr.
zvfile_ctx **std_slot(int n) {
    switch (n) {
    case 0: return &zv_stdin;
    case 1: return &zv_stdout;
    case 2: return &zv_stderr;
    default: return nullptr;
    }
}

}  // namespace

void zvfile_vfs_init() {
    if (g_vfs_mount_array) return;
    g_vfs_mount_array = ptr_vector_new(8);
    PAL_ASSERT(g_vfs_mount_array!=NULL);
}

// Clearing the pointer makes the count 0 again and lets zvfile_vfs_init build a new array.
void zvfile_vfs_exit() {
    ptr_vector_free(g_vfs_mount_array);
    g_vfs_mount_array = nullptr;
}

pl_vector *zvfile_vfs_list() { return g_vfs_mount_array; }
uint32_t zvfile_vfs_count() { return g_vfs_mount_array ? g_vfs_mount_array->count : 0; }

zvfile_drv *zvfile_get_drv(int id) { return (id >= 0 && id < 5) ? g_drvs[id] : nullptr; }

uint32_t zvfile_get_rw_bsize() { return (uint32_t)g_bsize.load(); }

int zvfile_set_rw_bsize(int size) {
    // The warning does not reject the size: 4096 warns and is used, -1 warns and leaves the old
    // size. Both return 0.
    if (size < kDefaultBsize) PAL_WARN("bs=%d error: may too small", size);
    // A negative size would be a buffer of gigabytes: kept out.
    if (size >= 0) g_bsize = size;
    return 0;
}

// On failure the handle is not closed and stays with the caller.
zvfile_ctx *zvfile_wrap(uintptr_t handle, int drv_id, uint32_t own, const char *mode) {
    zvfile_drv *drv = zvfile_get_drv(drv_id);
    uint32_t oflag = 0, flags = 0;
    if (!drv || zvfile_parse_mode(mode, 32, &oflag, &flags) != 0) return nullptr;
    zvfile_ctx *f = zvfile_new(flags, zvfile_get_rw_bsize());
    if (!f) return nullptr;
    f->own = own;
    f->handle = handle;
    f->drv = drv;
    // Looking for a byte-order mark means reading at once. Standard input is wrapped during
    // zvfile_init, where a terminal or pipe without data would block the start, so it is left out.
    // A zero handle is not taken for standard input.
    bool stdin_obj = drv_id == ZVFILE_DRV_FILE && handle && handle == reinterpret_cast<uintptr_t>(pl_fd_get(0));
    if (!stdin_obj && !(flags & (ZVFILE_F_BINARY | ZVFILE_F_NOREAD))) zvfile_skip_bom(f);
    return f;
}

zvfile_ctx *zvdopen(int fd, const char *mode) { return zvfile_wrap((uintptr_t)fd, ZVFILE_DRV_FD, 1, mode); }

zvfile_ctx *zvopen_str(const char *text) { return open_by_id(ZVFILE_DRV_MEM, text, "r"); }

// Read-write: the file is written, then read back.
zvfile_ctx *zvtmpfile() { return open_by_id(ZVFILE_DRV_TMP, "", "w+b"); }

zvfile_ctx *zvpopen(const char *command, const char *mode) { return open_by_id(ZVFILE_DRV_CMD, command, mode); }

// The order matters: the standard streams come last because make_std finds its driver through the
// table filled just before. Calling it again keeps the existing list, mount array and standard
// streams.
int zvfile_init() {
    zvfile_list_lock();
    pl_vector *g_write_fp_array = zvfile_list();
    if (!g_write_fp_array) {
        g_write_fp_array = ptr_vector_new(8);
        PAL_ASSERT(g_write_fp_array!=NULL);
        zvfile_list_set(g_write_fp_array);
    }
    zvfile_list_unlock();
    zvfile_vfs_init();
    g_drvs[ZVFILE_DRV_FILE] = zvfile_get_file_drv();
    g_drvs[ZVFILE_DRV_TMP] = zvfile_drv_tmp_fill();
    g_drvs[ZVFILE_DRV_MEM] = zvfile_drv_mem_fill();
    g_drvs[ZVFILE_DRV_CMD] = zvfile_drv_cmd_fill();
    g_drvs[ZVFILE_DRV_FD] = zvfile_drv_fd_fill();
    for (int n = 0; n < 3; ++n)
        if (!*std_slot(n)) *std_slot(n) = make_std(n);
    return 0;
}

int zvfile_exit() {
    // Flushing and closing come first, while the stream list still exists.
    zvflush(nullptr);
    for (int n = 0; n < 3; ++n) {
        zvfile_ctx *f = *std_slot(n);
        if (f) zvclose(f);
        *std_slot(n) = nullptr;
    }
    zvfile_list_lock();
    ptr_vector_free(zvfile_list());
    // Cleared under the lock, so zvfile_check_api sees the layer as down and starts it again.
    zvfile_list_set(nullptr);
    zvfile_list_unlock();
    zvfile_vfs_exit();
    return 0;
}

// Needs the driver table from zvfile_init; without it make_std returns nullptr and the assertions
// fail.
zvfile_ctx *zvfile_init_std_env() {
    if (!zv_stdin) zv_stdin = make_std(0);
    PAL_ASSERT(zv_stdin!=NULL);
    if (!zv_stdout) zv_stdout = make_std(1);
    PAL_ASSERT(zv_stdout!=NULL);
    if (!zv_stderr) zv_stderr = make_std(2);
    PAL_ASSERT(zv_stderr!=NULL);
    zvseek(zv_stdin, 0, 0);
    return zv_stderr;
}

// Empties whichever standard slots hold f, so no global keeps pointing to it and a later init can
// make a new stream there.
void zvfile_std_forget(zvfile_ctx *f) {
    for (int n = 0; n < 3; ++n)
        if (*std_slot(n) == f) *std_slot(n) = nullptr;
}

int zvfile_set_std(int n, os_file_ctx *file) {
    zvfile_ctx **slot = std_slot(n);
    if (!slot) return -1;
    zvfile_ctx *f = *slot;
    if (f) {
        // The handle is swapped under the stream's lock, so it does not change in the middle of an
        // operation holding that lock. The previous file is not closed. With an empty slot nothing
        // is changed and the result is still 0.
        ZVLOCK(f);
        f->handle = reinterpret_cast<uintptr_t>(file);
        ZVUNLOCK(f);
    }
    return 0;
}
