// Raw-descriptor stream driver.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "roreri/vfile/drv_file.h"

namespace {

zvfile_drv g_fd_drv;

// The handle is the descriptor number itself, so there is no record to allocate or free.
int fd_close(uintptr_t h) { return close((int)h) == 0 ? 0 : -1; }
int64_t fd_size(uintptr_t h) {
    struct stat st;
    if (fstat((int)h, &st) != 0) return -1;
    return st.st_size;
}
int64_t fd_seek(uintptr_t h, int64_t offset, int whence) { return lseek((int)h, offset, whence); }
int64_t fd_read(uintptr_t h, void *buf, uint32_t len) {
    ssize_t n;
    // A signal that arrives before any byte is moved restarts the call. A short count is passed on
    // as it is, so the caller must handle partial transfers.
    do n = read((int)h, buf, len);
    while (n < 0 && errno == EINTR);
    return n;
}
int64_t fd_write(uintptr_t h, const void *buf, uint32_t len) {
    ssize_t n;
    do n = write((int)h, buf, len);
    while (n < 0 && errno == EINTR);
    return n;
}
int fd_flush(uintptr_t h) { return fsync((int)h) == 0 ? 0 : -1; }

}  // namespace

// The open slot stays NULL, so opening by driver id refuses this driver; streams over it are made
// by wrapping a descriptor.
zvfile_drv *zvfile_drv_fd_fill() {
    g_fd_drv.close = fd_close;
    g_fd_drv.size = fd_size;
    g_fd_drv.seek = fd_seek;
    g_fd_drv.read = fd_read;
    g_fd_drv.write = fd_write;
    g_fd_drv.flush = fd_flush;
    return &g_fd_drv;
}
