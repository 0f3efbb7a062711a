// Command-output stream driver: the whole output of a shell command, read at
// open; the stream then reads from memory.
#include <algorithm>
#include <cstdint>
#include <cstring>

#include "roreri/env/os_malloc.h"
#include "roreri/os/posix/os_popen.h"
#include "roreri/vfile/drv_file.h"

namespace {

zvfile_drv g_cmd_drv;

struct cmd_out {
    os_popen_ctx *cmd;
    char *text;
    uint32_t pos;
    uint32_t len;
};

cmd_out *co(uintptr_t h) { return reinterpret_cast<cmd_out *>(h); }

int cmd_close(uintptr_t h) {
    cmd_out *c = co(h);
    os_pclose(c->cmd);
    os_free(c->text);
    os_free(c);
    return 0;
}

uintptr_t cmd_open(uintptr_t, const char *command, uint32_t) {
    if (!command) return 0;
    os_popen_ctx *p = os_popen(command, "r");
    if (!p) return 0;
    auto *c = static_cast<cmd_out *>(os_malloc0(sizeof(cmd_out)));
    if (!c) {
        os_pclose(p);
        return 0;
    }
    c->cmd = p;
    char *out = nullptr, *err = nullptr;
    // Both pipes are read together, so a child that fills one never hangs.
    int rc = os_popen_collect(p, &out, &err);
    if (out && out[0]) {
        c->text = out;
        os_free(err);
    } else {
        os_free(out);
        if (err && err[0]) c->text = err;
        else os_free(err);
    }
    size_t len = c->text ? strlen(c->text) : 0;
    // Output cut short by a failed read, or too long for the stream's 32-bit
    // positions, would pass for the whole output: the open fails instead.
    if (rc != 0 || len > UINT32_MAX) {
        cmd_close(reinterpret_cast<uintptr_t>(c));
        return 0;
    }
    c->len = (uint32_t)len;
    return reinterpret_cast<uintptr_t>(c);
}
int64_t cmd_size(uintptr_t h) { return co(h)->len; }
int64_t cmd_seek(uintptr_t h, int64_t offset, int whence) {
    cmd_out *c = co(h);
    uint32_t off = (uint32_t)offset;
    if (whence == 0) c->pos = off;
    else if (whence == 1) c->pos += off;
    else if (whence == 2) c->pos = c->len + off;
    return c->pos;
}
int64_t cmd_read(uintptr_t h, void *buf, uint32_t len) {
    cmd_out *c = co(h);
    if (c->pos >= c->len) return 0;  // never outside the text
    uint32_t n = std::min(len, c->len - c->pos);
    memcpy(buf, c->text + c->pos, n);
    c->pos += n;
    return n;
}

}  // namespace

zvfile_drv *zvfile_drv_cmd_fill() {
    g_cmd_drv.open = cmd_open;
    g_cmd_drv.close = cmd_close;
    g_cmd_drv.size = cmd_size;
    g_cmd_drv.seek = cmd_seek;
    g_cmd_drv.read = cmd_read;
    return &g_cmd_drv;
}
