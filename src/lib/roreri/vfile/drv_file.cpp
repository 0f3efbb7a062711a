// The file-object stream driver and the stream layer's start check.
#include "roreri/vfile/drv_file.h"

#include "roreri/os/os_file2.h"
#include "roreri/os/pal_log.h"
#include "roreri/roreri/pl_init.h"
#include "roreri/vfile/zvfile_imp.h"

namespace {

// Starts zeroed; a NULL open slot is the sign that it has not been filled yet.
zvfile_drv g_file_drv;

os_file_ctx *fo(uintptr_t h) { return reinterpret_cast<os_file_ctx *>(h); }

uintptr_t file_open(uintptr_t, const char *path, uint32_t oflag) {
    return reinterpret_cast<uintptr_t>(os_file_open(path, oflag));
}
// os_file_close and os_file_fsync report success as 1, while the driver slots use 0 and -1, so
// both results are translated.
int file_close(uintptr_t h) { return os_file_close(fo(h)) == 1 ? 0 : -1; }
int64_t file_size(uintptr_t h) { return os_file_size(fo(h)); }
int64_t file_seek(uintptr_t h, int64_t offset, int whence) { return os_file_seek(fo(h), offset, whence); }
int64_t file_read(uintptr_t h, void *buf, uint32_t len) { return os_file_read(fo(h), buf, len); }
int64_t file_write(uintptr_t h, const void *buf, uint32_t len) { return os_file_write(fo(h), buf, len); }
int file_flush(uintptr_t h) { return os_file_fsync(fo(h)) == 1 ? 0 : -1; }

void fill_file_drv() {
    g_file_drv.open = file_open;
    g_file_drv.close = file_close;
    g_file_drv.size = file_size;
    g_file_drv.seek = file_seek;
    g_file_drv.read = file_read;
    g_file_drv.write = file_write;
    g_file_drv.flush = file_flush;
    g_file_drv.context = 0;
}

}  // namespace

// A replacement driver installed earlier has its open slot set, so it is kept and not overwritten
// here.
zvfile_drv *zvfile_get_file_drv() {
    if (!g_file_drv.open) fill_file_drv();
    return &g_file_drv;
}

// The slots are copied into the one static record, so drv need not outlive the call. The record's
// address never changes: the driver table and the streams that point to it, even those already
// open, use the new functions from then on.
zvfile_drv *zvfile_set_file_drv(const zvfile_drv *drv) {
    if (!drv) {
        fill_file_drv();
        return &g_file_drv;
    }
    g_file_drv.open = drv->open;
    g_file_drv.close = drv->close;
    g_file_drv.seek = drv->seek;
    g_file_drv.read = drv->read;
    g_file_drv.write = drv->write;
    g_file_drv.flush = drv->flush;
    g_file_drv.context = drv->context;
    return &g_file_drv;
}

void zvfile_check_api() {
    zvfile_list_lock();
    // The stream list exists from zvfile_init to zvfile_exit, so its presence tells that the layer
    // is up. The lock covers just this look and is released before pl_init runs.
    bool up = zvfile_list() != nullptr;
    zvfile_list_unlock();
    if (!up) {
        PAL_WARN("pl_init must call..");
        pl_init();
    }
    if (!g_file_drv.open) fill_file_drv();
}
