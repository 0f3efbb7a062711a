// Temporary-file stream driver: an anonymous C-library file, removed when
// closed.
#include <fcntl.h>

#include <cstdio>

#include "roreri/env/os_malloc.h"
#include "roreri/vfile/drv_file.h"

namespace {

zvfile_drv g_tmp_drv;

struct tmp_file {
    FILE *fp;
    int last;  // 1 read, 2 write: a switch of direction repositions first
};

tmp_file *tf(uintptr_t h) { return reinterpret_cast<tmp_file *>(h); }

// C streams opened for update need a positioning call between reading and writing; a seek by 0
// from the current place meets that without moving. When last is 0 no transfer has happened since
// open or the last seek, so none is needed.
void turn(tmp_file *t, int dir) {
    if (t->last && t->last != dir) fseek(t->fp, 0, SEEK_CUR);
    t->last = dir;
}

uintptr_t tmp_open(uintptr_t, const char *, uint32_t) {
    auto *t = static_cast<tmp_file *>(os_malloc0(sizeof(tmp_file)));
    if (!t) return 0;
    t->fp = tmpfile();
    if (!t->fp) {
        os_free(t);
        return 0;
    }
    // tmpfile has no option for close-on-exec, so the flag is set on its descriptor afterwards.
    fcntl(fileno(t->fp), F_SETFD, FD_CLOEXEC);
    return reinterpret_cast<uintptr_t>(t);
}
int tmp_close(uintptr_t h) {
    // fclose writes out what is still buffered, so a late write error shows up here; the record is
    // freed either way.
    int r = fclose(tf(h)->fp) == 0 ? 0 : -1;
    os_free(tf(h));
    return r;
}
int64_t tmp_size(uintptr_t) { return 0; }
int64_t tmp_seek(uintptr_t h, int64_t offset, int whence) {
    if (offset < INT32_MIN || offset > INT32_MAX) return -1;
    tmp_file *t = tf(h);
    if (fseek(t->fp, (long)offset, whence) != 0) return -1;
    // The seek itself was the positioning call, so the next transfer may go in either direction.
    t->last = 0;
    return ftell(t->fp);
}
int64_t tmp_read(uintptr_t h, void *buf, uint32_t len) {
    tmp_file *t = tf(h);
    turn(t, 1);
    size_t n = fread(buf, 1, len, t->fp);
    // Bytes read before an error are still returned; -1 is given only when nothing was read, and a
    // plain end of file gives 0.
    if (n == 0 && ferror(t->fp)) return -1;
    return (int64_t)n;
}
int64_t tmp_write(uintptr_t h, const void *buf, uint32_t len) {
    tmp_file *t = tf(h);
    turn(t, 2);
    size_t n = fwrite(buf, 1, len, t->fp);
    // Writing 0 bytes also returns 0, so len is tested to keep an error flag left from earlier
    // from making it a failure.
    if (n == 0 && len && ferror(t->fp)) return -1;
    return (int64_t)n;
}
int tmp_flush(uintptr_t h) { return fflush(tf(h)->fp) == 0 ? 0 : -1; }

}  // namespace

zvfile_drv *zvfile_drv_tmp_fill() {
    g_tmp_drv.open = tmp_open;
    g_tmp_drv.close = tmp_close;
    g_tmp_drv.size = tmp_size;
    g_tmp_drv.seek = tmp_seek;
    g_tmp_drv.read = tmp_read;
    g_tmp_drv.write = tmp_write;
    g_tmp_drv.flush = tmp_flush;
    return &g_tmp_drv;
}
