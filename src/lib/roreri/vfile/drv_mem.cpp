// Memory-text stream driver: a reader over a borrowed NUL-terminated text.
#include <cstring>

#include "roreri/env/os_malloc.h"
#include "roreri/memory/mem_tool.h"
#include "roreri/vfile/drv_file.h"

namespace {

zvfile_drv g_mem_drv;

mem_reader *rd(uintptr_t h) { return reinterpret_cast<mem_reader *>(h); }

uintptr_t mem_open(uintptr_t, const char *text, uint32_t) {
    // A NULL text gives handle 0, which the opening code takes as failure.
    if (!text) return 0;
    auto *r = static_cast<mem_reader *>(os_malloc0(sizeof(mem_reader)));
    if (!r) return 0;
    // The length is measured once, at open, and leaves out the terminator.
    mem_reader_init(r, text, strlen(text));
    return reinterpret_cast<uintptr_t>(r);
}
int mem_close(uintptr_t h) {
    os_free(rd(h));  // the text stays with its owner
    return 0;
}
int64_t mem_size(uintptr_t h) { return (int64_t)rd(h)->size; }
int64_t mem_seek(uintptr_t h, int64_t offset, int whence) {
    mem_reader *r = rd(h);
    // Positions are 32-bit and wrap, which is how negative offsets work: from position 10, offset
    // -1 becomes 0xFFFFFFFF and the sum wraps to 9. An unknown whence leaves the position alone.
    uint32_t pos = (uint32_t)r->pos, off = (uint32_t)offset;
    if (whence == 0) pos = off;
    else if (whence == 1) pos += off;
    else if (whence == 2) pos = (uint32_t)r->size + off;
    r->pos = pos;
    return (int64_t)pos;
}
int64_t mem_read(uintptr_t h, void *buf, uint32_t len) { return (int64_t)mem_reader_read(rd(h), buf, len); }

}  // namespace

// The write and flush slots are left NULL, as the text is only read.
zvfile_drv *zvfile_drv_mem_fill() {
    g_mem_drv.open = mem_open;
    g_mem_drv.close = mem_close;
    g_mem_drv.size = mem_size;
    g_mem_drv.seek = mem_seek;
    g_mem_drv.read = mem_read;
    return &g_mem_drv;
}
